#include "wire/sync.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zc::wire {

uint64_t Notifier::generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

void Notifier::notify() {
  {
    // The posts happen under the lock: a waiter's coroutine that is being destroyed with its
    // io_context takes the same lock to leave the list, so nothing is ever posted to an executor
    // whose context has gone.
    std::lock_guard lk(mu_);
    ++gen_;
    for (auto& weak : waiters_) {
      auto w = weak.lock();
      if (!w) continue;
      auto t = w->timer;
      // A timer belongs to its executor's thread: cancel it there.
      asio::post(t->get_executor(), [t] { t->cancel(); });
    }
    waiters_.clear();
  }
  cv_.notify_all();
}

bool Notifier::wait_blocking(uint64_t seen, Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (deadline == kNoDeadline) {
    cv_.wait(lk, [&] { return gen_ != seen; });
    return true;
  }
  return cv_.wait_until(lk, deadline, [&] { return gen_ != seen; });
}

asio::awaitable<bool> Notifier::wait(uint64_t seen, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>();
  w->timer = std::make_shared<asio::steady_timer>(ex);
  w->timer->expires_at(deadline);
  {
    std::lock_guard lk(mu_);
    if (gen_ != seen) co_return true;
    waiters_.push_back(w);
  }
  // Leaves the list however the frame ends: resumed, or destroyed with its io_context.
  struct Leave {
    Notifier* n;
    Waiter* w;
    ~Leave() {
      std::lock_guard lk(n->mu_);
      n->waiters_.remove_if([&](const std::weak_ptr<Waiter>& x) {
        auto p = x.lock();
        return !p || p.get() == w;
      });
    }
  } leave{this, w.get()};
  asio::error_code ec;
  co_await w->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lk(mu_);
  co_return gen_ != seen;
}

void Wakeup::notify() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  n_.notify();
}

asio::awaitable<void> Wakeup::wait() {
  for (;;) {
    uint64_t g = n_.generation();
    {
      std::lock_guard lk(mu_);
      if (pending_) {
        pending_ = false;
        co_return;
      }
    }
    co_await n_.wait(g);
  }
}

bool Wakeup::wait_blocking(Clock::time_point deadline) {
  for (;;) {
    uint64_t g = n_.generation();
    {
      std::lock_guard lk(mu_);
      if (pending_) {
        pending_ = false;
        return true;
      }
    }
    if (!n_.wait_blocking(g, deadline)) {
      std::lock_guard lk(mu_);
      bool was = pending_;
      pending_ = false;
      return was;
    }
  }
}

}  // namespace zc::wire
