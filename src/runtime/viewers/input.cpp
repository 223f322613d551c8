/*
 * Takes viewer input into a terminal and slows a client whose program isn't keeping up. Input is
 * either held back or queued for the program, and the pacing task then waits on `input_room` until
 * the amount waiting falls below the bound.
 */
#include "runtime/viewers/input.hpp"

#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "runtime/viewers/viewers.hpp"

namespace zc::viewers {

void take_terminal_input(runtime::RuntimeState& s, uint32_t id, std::string_view bytes, bool automatic) {
  // A terminal that went has no entry to make; its bytes would be dropped anyway.
  if (!s.registry.terminals.contains(id)) return;
  runtime::TypingState& t = s.lives[id].typing;
  if (!automatic) {
    // Stamped before the hold is looked at, so typing counts at the moment it arrives, even if its
    // bytes are written later.
    t.last_typed = runtime::Clock::now();
    t.line.take(bytes);
  }
  if (t.holding) {
    t.held.append(bytes);
    if (!automatic && !bytes.empty()) t.typed_while_holding = true;
    return;
  }
  if (bytes.empty()) return;
  (void)runtime::queue_input(s, id, bytes);
}

namespace {

// The terminal whose running program the viewer on this channel types into, if any.
std::optional<uint32_t> typed_terminal(runtime::RuntimeState& s, const wire::ConnectionOutput* connection,
                                       uint32_t channel) {
  for (auto& [id, live] : s.lives)
    for (const auto& v : live->viewers)
      if (v->connection.get() == connection && v->channel == channel) {
        auto t = s.registry.terminals.find(id);
        // An observer, or a viewer of a finished terminal, gives none, which ends the pacing.
        if (v->observe || t == s.registry.terminals.end() || !t->second.live()) return std::nullopt;
        return id;
      }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> pace_viewer_input(runtime::Runtime& rt, const wire::ConnectionOutput* connection,
                                        uint32_t channel) {
  for (;;) {
    // Read before the amount waiting is checked, so room made between the check and the wait isn't
    // missed.
    const uint64_t seen = rt.input_room.generation();
    {
      // The inner block drops the state lock before the wait; held across it, the lock would keep
      // others from the state.
      auto s = rt.lock();
      std::optional<uint32_t> id = typed_terminal(*s, connection, channel);
      if (!id || runtime::input_waiting(*s, *id) < runtime::kInputBound) co_return;
    }
    (void)co_await rt.input_room.wait(seen);
  }
}

}  // namespace zc::viewers
