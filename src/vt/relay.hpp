// The output relay: every chunk of a program's output goes into the terminal's emulator, and the
// same bytes go to the viewers, except the queries the emulator has answered itself (a viewer's
// terminal would answer them a second time). An escape sequence split across chunks is held back
// until it completes, so each one is judged whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vt/emulator.hpp"

namespace zc::vt {

// Per live terminal, beside its emulator.
struct RelayState {
  bool apc_open = false;   // an ESC _ has been passed and its ST not yet
  uint64_t apc_mark = 0;   // the emulator's untaken replies' length just before that ESC _
  std::string pending;     // ESC and what followed it, not yet written anywhere
  std::optional<bool> win32_change;  // last switch of mode 9001 not yet taken by the caller
};

namespace relay {

inline constexpr size_t kCsiLimit = 65;
inline constexpr size_t kStringLimit = 513;

// What the relay writes into: the emulator, or a stand-in.
class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual void write(std::string_view bytes) = 0;
  // Bytes of the replies for the program that writes have made and nobody has taken yet.
  virtual std::size_t replies_size() const = 0;
  // Forgets those replies past their first `keep` bytes.
  virtual void discard_replies(std::size_t keep) = 0;
};

// Feeds one chunk; returns what the viewers are to receive for it.
std::string feed_output(RelayState& state, Terminal& terminal, std::string_view chunk);
std::string feed_output(RelayState& state, Emulator& emulator, std::string_view chunk);

// Writes whatever is held back into the terminal (the end of a replayed tail) and returns it.
std::string flush_pending(RelayState& state, Terminal& terminal);
std::string flush_pending(RelayState& state, Emulator& emulator);

// One viewer's unbounded queue of byte buffers; push reports false once the viewer has gone.
class ViewerQueue {
 public:
  virtual ~ViewerQueue() = default;
  virtual bool push(std::string bytes) = 0;
};

// Queues a copy of `bytes` for one viewer; false when the viewer's queue is closed, after which
// the caller drops the viewer.
bool send_copy(std::string_view bytes, ViewerQueue& viewer);

}  // namespace relay
}  // namespace zc::vt
