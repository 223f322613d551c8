// The bound on input waiting for a program: what the core queues on a holder link for each terminal,
// against what that holder says it received and still holds.
#include "holder/proto.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"

namespace zc::runtime {

namespace {

// The link of a terminal whose program runs.
HolderLink* link_of_terminal(RuntimeState& s, uint32_t id) {
  auto it = s.registry.terminals.find(id);
  if (it == s.registry.terminals.end() || !it->second.live() || !it->second.holder) return nullptr;
  return find_link(s, *it->second.holder);
}

}  // namespace

bool queue_input(RuntimeState& s, uint32_t id, std::string_view bytes) {
  HolderLink* link = link_of_terminal(s, id);
  if (!link) return false;
  if (link->reports_input) link->input[id].sent += bytes.size();
  (void)link->frames.send(holder::proto::encode_frame(holder::proto::HolderFrameKind::Input, id, bytes));
  return true;
}

uint64_t input_waiting(RuntimeState& s, uint32_t id) {
  uint64_t waiting = 0;
  if (const Live* live = s.lives.find(id)) waiting += live->typing.held.size();
  if (HolderLink* link = link_of_terminal(s, id); link && link->reports_input)
    if (auto c = link->input.find(id); c != link->input.end()) {
      const InputCount& n = c->second;
      // A report can only run ahead of the count when it answers frames of another link.
      waiting += (n.sent > n.received ? n.sent - n.received : 0) + n.held;
    }
  return waiting;
}

bool has_input_room(RuntimeState& s, uint32_t id, uint64_t bytes) {
  const uint64_t waiting = input_waiting(s, id);
  return waiting == 0 || (waiting <= kInputBound && bytes <= kInputBound - waiting);
}

void forget_input(RuntimeState& s, uint32_t id) {
  for (HolderLink& link : s.holders) link.input.erase(id);
}

void take_input_report(Runtime& rt, RuntimeState& s, std::string_view instance, uint32_t id, uint64_t received,
                       uint64_t held) {
  HolderLink* link = find_link(s, instance);
  if (!link || !link->reports_input) return;
  InputCount& n = link->input[id];
  n.received = received;
  n.held = held;
  rt.input_room.notify();
}

}  // namespace zc::runtime
