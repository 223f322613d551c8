// What a terminal's input path keeps between the core's own typing and a person's: the per-terminal
// input lock that lines automated inputs up, and the record that holds a person's keys back while
// one of them types.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/sync.hpp"

namespace zc::runtime {

struct RuntimeState;

// A person's input through viewers, shared with everything the core types into the terminal.
struct TypingState {
  // When a person last typed (a viewer's DATA frame); automatic viewer input never sets it.
  std::optional<Clock::time_point> last_typed;
  // Viewer input kept back while `holding`; written as one frame when the automated input ends.
  std::string held;
  // An automated input is being typed: viewer input waits in `held`.
  bool holding = false;
  // A person typed (not automatic input) while `holding` was set.
  bool typed_while_holding = false;
};

// One permit, handed on strictly in the order it was asked for. A waiter whose task is dropped
// leaves the line, and passes the permit on if it had already been handed it.
class InputLock {
 public:
  class Held;
  // Waits for the permit; the returned Held gives it back when it goes.
  static asio::awaitable<Held> acquire(std::shared_ptr<InputLock> lock);
  // Whether someone holds the permit now (for tests and checks).
  bool busy() const;

 private:
  struct Ticket {
    bool granted = false;
    Notifier turn;
  };
  void release();
  // A waiter that leaves before its turn is used.
  void leave(const std::shared_ptr<Ticket>& t);

  mutable std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Ticket>> line_;
  friend class Held;
};

class InputLock::Held {
 public:
  Held() = default;
  explicit Held(std::shared_ptr<InputLock> lock) : lock_(std::move(lock)) {}
  Held(Held&& o) noexcept = default;
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::move(o.lock_);
    }
    return *this;
  }
  ~Held() { release(); }
  void release() {
    if (auto l = std::move(lock_)) l->release();
  }
  explicit operator bool() const { return static_cast<bool>(lock_); }

 private:
  std::shared_ptr<InputLock> lock_;
};

// The terminal's input lock, created on first use. State locked; take the lock after unlocking.
// Everything that types into a terminal (sends, keys, notes, the history reads of full-screen
// programs) lines up behind this one lock.
std::shared_ptr<InputLock> input_lock_entry(RuntimeState& s, uint32_t id);

}  // namespace zc::runtime
