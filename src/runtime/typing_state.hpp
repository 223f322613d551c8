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
#include <string_view>

#include "runtime/sync.hpp"

namespace zc::runtime {

struct RuntimeState;

// A person's line as their keys build it: whether what they typed since their last Enter (CR or
// LF), Ctrl+C, Ctrl+D, Ctrl+U or lone Esc holds text, and where the reading of the keys stopped.
// Escape sequences (arrow keys, function keys) are neither text nor an end; a bracketed paste is
// text, whatever it holds.
struct PersonLine {
  bool unfinished = false;
  enum class At : uint8_t { Text, Escape, Ss3, Csi, String, StringEscape, Paste };
  At at = At::Text;
  std::string csi;         // the parameters of the sequence being read
  uint8_t paste_end = 0;   // bytes of the paste's end marker matched so far

  // Reads one frame of a person's keys. An Esc that ends the frame is a lone Esc.
  void take(std::string_view keys);
};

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
  // What a person typed into the program's current line; the core's own typing waits for its end.
  PersonLine line;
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
