/*
 * Waiting rests on a generation count: a waiter reads it, checks its own condition, then sleeps
 * until the count differs from what it read, so a notify between check and sleep is not lost.
 * Threads sleep on the condition variable, coroutines on a timer that notify cancels. Wakeup adds
 * a flag which one wait consumes, so several notifies before a wait count as one.
 */
#include "runtime/sync.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zc::runtime {

uint64_t Notifier::generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

void Notifier::notify() {
  std::list<std::weak_ptr<Waiter>> woken;
  {
    std::lock_guard lk(mu_);
    ++gen_;
    woken.swap(waiters_);
  }
  cv_.notify_all();
  // A timer belongs to its executor's thread: cancel it there.
  for (auto& weak : woken) {
    auto w = weak.lock();
    if (!w) continue;
    auto t = w->timer;
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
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
    // Tested under the lock that also registers the waiter: a notify either came before and shows
    // here, or comes later and finds the waiter listed.
    if (gen_ != seen) co_return true;
    waiters_.push_back(w);
  }
  asio::error_code ec;
  co_await w->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lk(mu_);
  waiters_.remove_if([&](const std::weak_ptr<Waiter>& x) { return x.expired() || x.lock() == w; });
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
    // Read before the flag; the other way round, a notify between the two would be slept through.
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
      // A notify may land just after the timeout, so the flag has the last word.
      std::lock_guard lk(mu_);
      bool was = pending_;
      pending_ = false;
      return was;
    }
  }
}

}  // namespace zc::runtime
