// The few ways the core's threads and its coroutines hand each other things: a change notifier that
// wakes everyone, one-shot replies and unbounded queues. Plain threads (holder readers, the blocking
// pool) and coroutines on the core's io_context use the same objects.
//
// Coroutine waits must run on a single-threaded executor (the core's io_context): a waiter registers
// and starts its timer in one step of that executor, so a wake posted by another thread cannot fall
// between the two.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace zc::wire {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Wakes every waiter. A waiter first reads `generation()`, then looks at what it waits for, then
// waits with the generation it read: a notification that came in between ends the wait at once.
class Notifier {
 public:
  uint64_t generation() const;
  void notify();  // any thread

  // True when the generation moved past `seen`, false when the deadline came first.
  bool wait_blocking(uint64_t seen, Clock::time_point deadline = kNoDeadline);
  asio::awaitable<bool> wait(uint64_t seen, Clock::time_point deadline = kNoDeadline);

 private:
  struct Waiter {
    std::shared_ptr<asio::steady_timer> timer;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
  // Weak: a waiter whose coroutine is gone (its io_context destroyed) must not keep its timer.
  std::list<std::weak_ptr<Waiter>> waiters_;
};

// Wakes one waiter; a notification while nobody waits is kept (one at most) for the next wait.
class Wakeup {
 public:
  void notify();
  // Ends when a notification is (or was) there, consuming it.
  asio::awaitable<void> wait();
  bool wait_blocking(Clock::time_point deadline = kNoDeadline);

 private:
  std::mutex mu_;
  bool pending_ = false;
  Notifier n_;
};

// What a timed receive ends with.
enum class Got : uint8_t { Value, Closed, TimedOut };

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class U>
std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool closed = false;  // the sender went without sending
  Notifier done;
};
}  // namespace detail

// The sending end of a one-shot reply. Dropping it unsent tells the receiver the reply is gone.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) {
    auto s = std::move(s_);
    if (!s) return false;
    bool alive = s.use_count() > 1;
    {
      std::lock_guard lk(s->mu);
      s->value = std::move(value);
    }
    s->done.notify();
    return alive;
  }
  bool receiver_gone() const { return !s_ || s_.use_count() == 1; }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
    }
    s_->done.notify();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;

  // The value, or why there is none.
  std::pair<Got, std::optional<T>> receive_blocking(Clock::time_point deadline = kNoDeadline) {
    for (;;) {
      uint64_t g = s_->done.generation();
      if (auto r = look()) return *r;
      if (!s_->done.wait_blocking(g, deadline)) {
        if (auto r = look()) return *r;
        return {Got::TimedOut, std::nullopt};
      }
    }
  }
  asio::awaitable<std::pair<Got, std::optional<T>>> receive(Clock::time_point deadline = kNoDeadline) {
    for (;;) {
      uint64_t g = s_->done.generation();
      if (auto r = look()) co_return *r;
      if (!co_await s_->done.wait(g, deadline)) {
        if (auto r = look()) co_return *r;
        co_return std::pair<Got, std::optional<T>>{Got::TimedOut, std::nullopt};
      }
    }
  }

 private:
  std::optional<std::pair<Got, std::optional<T>>> look() {
    std::lock_guard lk(s_->mu);
    if (s_->value) return std::pair<Got, std::optional<T>>{Got::Value, std::move(s_->value)};
    if (s_->closed) return std::pair<Got, std::optional<T>>{Got::Closed, std::nullopt};
    return std::nullopt;
  }
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  OneshotSender<T> tx;
  OneshotReceiver<T> rx;
  tx.s_ = s;
  rx.s_ = std::move(s);
  return {std::move(tx), std::move(rx)};
}

// ---- queues ---------------------------------------------------------------------------------

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  size_t capacity = 0;  // 0: unbounded
  size_t senders = 0;
  bool receiver = true;
  // The receiver waits in receive_blocking with nothing queued, so it is writing nothing.
  bool receiver_idle = false;
  // Offered each item sent while the receiver is idle: takes what it can at once, never waiting,
  // and says whether that was all; the rest is queued.
  std::function<bool(T&)> write_through;
  Notifier arrived;
};
}  // namespace detail

enum class Sent : uint8_t { Sent, Full, Gone };

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class U>
std::pair<QueueSender<U>, QueueReceiver<U>> queue(size_t capacity = 0);

// A sending end of a many-producer queue; copies count as producers, and the queue reads as
// closed once the last of them is gone and the items are taken.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& o) : s_(o.s_) { add(); }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { drop(); }

  // Never blocks: Full when a bounded queue has no room, Gone when the receiver went.
  Sent send(T value) {
    if (!s_) return Sent::Gone;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver) return Sent::Gone;
      if (s_->capacity && s_->items.size() >= s_->capacity) return Sent::Full;
      if (s_->receiver_idle && s_->items.empty() && s_->write_through && s_->write_through(value)) return Sent::Sent;
      s_->items.push_back(std::move(value));
    }
    s_->arrived.notify();
    return Sent::Sent;
  }
  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return !s_->receiver;
  }
  explicit operator bool() const { return static_cast<bool>(s_); }
  // The same queue (for finding a sender in a list).
  bool same(const QueueSender& o) const { return s_ == o.s_; }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> queue(size_t);
  void add() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void drop() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->arrived.notify();
    s_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() { drop(); }

  std::optional<T> try_receive() {
    std::lock_guard lk(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  // Items sent while this receiver waits in receive_blocking with nothing queued go to `write`
  // first, on the sender's thread (under the queue's lock): the receiver writes only what it took,
  // so whatever writes an item, the order stays the queue's.
  void write_through(std::function<bool(T&)> write) {
    std::lock_guard lk(s_->mu);
    s_->write_through = std::move(write);
  }
  // The next item; Closed once every sender is gone and nothing is left.
  std::pair<Got, std::optional<T>> receive_blocking(Clock::time_point deadline = kNoDeadline) {
    for (;;) {
      uint64_t g = s_->arrived.generation();
      if (auto r = look(true)) return *r;
      if (!s_->arrived.wait_blocking(g, deadline)) {
        if (auto r = look()) return *r;
        return {Got::TimedOut, std::nullopt};
      }
    }
  }
  asio::awaitable<std::pair<Got, std::optional<T>>> receive(Clock::time_point deadline = kNoDeadline) {
    for (;;) {
      uint64_t g = s_->arrived.generation();
      if (auto r = look()) co_return *r;
      if (!co_await s_->arrived.wait(g, deadline)) {
        if (auto r = look()) co_return *r;
        co_return std::pair<Got, std::optional<T>>{Got::TimedOut, std::nullopt};
      }
    }
  }
  // Waits until an item (or the end) is there, without taking it: a wait that loses a race
  // against another one loses nothing. False when the deadline passed first.
  asio::awaitable<bool> wait_ready(Clock::time_point deadline = kNoDeadline) {
    for (;;) {
      uint64_t g = s_->arrived.generation();
      if (ready()) co_return true;
      if (!co_await s_->arrived.wait(g, deadline)) co_return ready();
    }
  }
  size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->items.size();
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> queue(size_t);
  bool ready() const {
    std::lock_guard lk(s_->mu);
    return !s_->items.empty() || s_->senders == 0;
  }
  std::optional<std::pair<Got, std::optional<T>>> look(bool idle_when_empty = false) {
    std::lock_guard lk(s_->mu);
    s_->receiver_idle = false;
    if (!s_->items.empty()) {
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      return std::pair<Got, std::optional<T>>{Got::Value, std::move(v)};
    }
    if (s_->senders == 0) return std::pair<Got, std::optional<T>>{Got::Closed, std::nullopt};
    s_->receiver_idle = idle_when_empty;
    return std::nullopt;
  }
  void drop() {
    if (!s_) return;
    std::function<bool(T&)> write;  // let go of outside the lock: it may hold the way out open
    std::lock_guard lk(s_->mu);
    s_->receiver = false;
    s_->receiver_idle = false;
    s_->items.clear();
    write = std::move(s_->write_through);
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

// capacity 0: unbounded.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> queue(size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>();
  s->capacity = capacity;
  s->senders = 1;
  QueueSender<T> tx;
  QueueReceiver<T> rx;
  tx.s_ = s;
  rx.s_ = std::move(s);
  return {std::move(tx), std::move(rx)};
}

}  // namespace zc::wire
