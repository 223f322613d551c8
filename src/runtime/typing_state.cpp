#include "runtime/typing_state.hpp"

#include "runtime/runtime.hpp"

#include <functional>

namespace zc::runtime {

namespace {

// Leaves the line when the waiting task is dropped before it took the permit.
struct Waiting {
  std::function<void()> leave;
  ~Waiting() {
    if (leave) leave();
  }
};

}  // namespace

asio::awaitable<InputLock::Held> InputLock::acquire(std::shared_ptr<InputLock> lock) {
  auto ticket = std::make_shared<Ticket>();
  {
    std::lock_guard lk(lock->mu_);
    if (!lock->held_) {
      lock->held_ = true;
      co_return Held(std::move(lock));
    }
    lock->line_.push_back(ticket);
  }
  Waiting guard{[&] { lock->leave(ticket); }};
  for (;;) {
    uint64_t g = ticket->turn.generation();
    {
      std::lock_guard lk(lock->mu_);
      if (ticket->granted) break;
    }
    co_await ticket->turn.wait(g);
  }
  guard.leave = nullptr;
  co_return Held(std::move(lock));
}

bool InputLock::busy() const {
  std::lock_guard lk(mu_);
  return held_;
}

void InputLock::release() {
  std::shared_ptr<Ticket> next;
  {
    std::lock_guard lk(mu_);
    if (line_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(line_.front());
    line_.pop_front();
    next->granted = true;
  }
  next->turn.notify();
}

void InputLock::leave(const std::shared_ptr<Ticket>& t) {
  bool pass_on = false;
  {
    std::lock_guard lk(mu_);
    if (t->granted) {
      pass_on = true;
    } else {
      std::erase(line_, t);
    }
  }
  if (pass_on) release();
}

std::shared_ptr<InputLock> input_lock_entry(RuntimeState& s, uint32_t id) {
  auto& lock = s.input_locks[id];
  if (!lock) lock = std::make_shared<InputLock>();
  return lock;
}

}  // namespace zc::runtime
