#include "runtime/viewers/input.hpp"

#include "holder/proto.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"

namespace zc::viewers {

void take_terminal_input(runtime::RuntimeState& s, uint32_t id, std::string_view bytes, bool automatic) {
  // A terminal that went has no entry to make; its bytes would be dropped anyway.
  if (!s.registry.terminals.contains(id)) return;
  runtime::TypingState& t = s.lives[id].typing;
  if (!automatic) {
    t.last_typed = runtime::Clock::now();
    t.line.take(bytes);
  }
  if (t.holding) {
    t.held.append(bytes);
    if (!automatic && !bytes.empty()) t.typed_while_holding = true;
    return;
  }
  if (bytes.empty()) return;
  (void)runtime::queue_to_holder(s, id,
                                 holder::proto::encode_frame(holder::proto::HolderFrameKind::Input, id, bytes));
}

}  // namespace zc::viewers
