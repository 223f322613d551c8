// The queues between the holder's threads: any number of senders, one receiver.
#pragma once

#include <algorithm>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace zc::holder {

// A queue between any number of senders and one receiver. The receiver sees the end once the
// sending side is closed and the queue is empty; after the receiver has gone, pushes drop. It keeps
// the count of the bytes it holds, for buffers; a push may be bounded by that count.
template <class T>
class Queue {
 public:
  bool push(T v) { return push_within(std::move(v), UINT64_MAX); }
  // Like push, but drops `v` when the bytes held would then be more than `limit`.
  bool push_within(T v, uint64_t limit) {
    {
      std::lock_guard lk(m_);
      if (receiver_gone_ || senders_closed_) return false;
      const uint64_t size = size_of(v);
      if (size > limit || bytes_ > limit - size) return false;
      bytes_ += size;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Like push_within, but while the receiver waits with nothing queued the item is first offered
  // to `write` on the caller's thread, which takes what the way out takes at once, never waiting,
  // and leaves the rest in the item: the rest (or the whole item) is queued as usual. No hand-over
  // to the receiver's thread when the way out is free; the order stays the queue's, as the receiver
  // writes nothing while it waits and nothing is queued before the item.
  template <class W>
  bool push_or_write(T v, uint64_t limit, W&& write) {
    {
      std::lock_guard lk(m_);
      if (receiver_gone_ || senders_closed_) return false;
      const uint64_t whole = size_of(v);
      if (whole > limit || bytes_ > limit - whole) return false;
      if (waiting_ && items_.empty() && write(v)) return true;
      bytes_ += size_of(v);
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Blocks for the next item; none at the end.
  std::optional<T> pop() { return next(false); }
  // Like pop, but the item's bytes stay counted until `taken` gives them back: what the receiver
  // has in hand and not yet passed on is still held.
  std::optional<T> take() { return next(true); }
  void taken(uint64_t size) {
    std::lock_guard lk(m_);
    bytes_ -= std::min(bytes_, size);
  }
  // The bytes the queue holds now.
  uint64_t bytes() {
    std::lock_guard lk(m_);
    return bytes_;
  }
  // Takes every queued item at once (blocking for the first), in one run for a vectored write;
  // empty at the end.
  std::vector<T> pop_all() {
    std::unique_lock lk(m_);
    wait_for_items(lk);
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    bytes_ = 0;
    return out;
  }
  void close_sending() {
    {
      std::lock_guard lk(m_);
      senders_closed_ = true;
    }
    cv_.notify_all();
  }
  // Drops what is queued; the bytes it held.
  uint64_t close_receiving() {
    std::lock_guard lk(m_);
    receiver_gone_ = true;
    items_.clear();
    return std::exchange(bytes_, 0);
  }

 private:
  std::optional<T> next(bool keep_counted) {
    std::unique_lock lk(m_);
    wait_for_items(lk);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    if (!keep_counted) bytes_ -= size_of(v);
    return v;
  }
  void wait_for_items(std::unique_lock<std::mutex>& lk) {
    waiting_ = true;
    cv_.wait(lk, [&] { return !items_.empty() || senders_closed_; });
    waiting_ = false;
  }
  static uint64_t size_of(const T& v) {
    if constexpr (requires { { v.size() } -> std::convertible_to<uint64_t>; })
      return v.size();
    else
      return 0;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool senders_closed_ = false;
  bool receiver_gone_ = false;
  bool waiting_ = false;  // the receiver waits for items, so it writes nothing now
  uint64_t bytes_ = 0;
};

// The sending end of a Queue: closing it (or dropping it) ends the receiver once drained.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Queue<T>> q) : q_(std::move(q)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~Sender() { close(); }
  bool send(T v) const { return q_ && q_->push(std::move(v)); }
  bool send_within(T v, uint64_t limit) const { return q_ && q_->push_within(std::move(v), limit); }
  template <class W>
  bool send_or_write(T v, uint64_t limit, W&& write) const {
    return q_ && q_->push_or_write(std::move(v), limit, std::forward<W>(write));
  }
  // The bytes the queue holds now (none without one).
  uint64_t bytes() const { return q_ ? q_->bytes() : 0; }
  void close() {
    if (q_) q_->close_sending();
    q_.reset();
  }

 private:
  std::shared_ptr<Queue<T>> q_;
};

}  // namespace zc::holder
