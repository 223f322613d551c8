// The queues between the holder's threads: any number of senders, one receiver.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <iterator>
#include <optional>
#include <vector>

namespace zc::holder {

// An unbounded queue between any number of senders and one receiver. The receiver sees the end
// once the sending side is closed and the queue is empty; after the receiver has gone, pushes drop.
template <class T>
class Queue {
 public:
  bool push(T v) {
    {
      std::lock_guard lk(m_);
      if (receiver_gone_ || senders_closed_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Blocks for the next item; none at the end.
  std::optional<T> pop() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !items_.empty() || senders_closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Takes every queued item at once (blocking for the first), in one run for a vectored write;
  // empty at the end.
  std::vector<T> pop_all() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !items_.empty() || senders_closed_; });
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }
  void close_sending() {
    {
      std::lock_guard lk(m_);
      senders_closed_ = true;
    }
    cv_.notify_all();
  }
  void close_receiving() {
    std::lock_guard lk(m_);
    receiver_gone_ = true;
    items_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool senders_closed_ = false;
  bool receiver_gone_ = false;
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
  void close() {
    if (q_) q_->close_sending();
    q_.reset();
  }

 private:
  std::shared_ptr<Queue<T>> q_;
};

}  // namespace zc::holder
