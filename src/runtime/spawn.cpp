// Settling a holder's answer to a Spawn, for a launch that may still wait for it and for a kept
// terminal's replacement shell alike.
#include "holder/proto.hpp"
#include "json/record.hpp"
#include "runtime/end.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"

namespace zc::runtime {

namespace {

namespace proto = holder::proto;

void started(Runtime& rt, RuntimeState& s, uint32_t id, Terminal& t, uint32_t pid) {
  bool first = !t.reason.has_value();
  t.pid = pid;
  t.program_started_ms = rt.now_ms();
  t.reason.reset();
  t.exit_code.reset();
  t.signal.reset();
  emit_terminal_event(rt, s, first ? "created" : "restarted", id, json::public_value(t));
  persist_registry(rt, s);
}

// A program the holder started for a terminal that is gone or finished must not outlive it.
void end_orphan(RuntimeState& s, std::string_view instance, uint32_t id) {
  if (HolderLink* link = find_link(s, instance)) {
    link->frames.send(proto::encode_signal(id, 9));
    link->frames.send(proto::encode_frame(proto::HolderFrameKind::Close, id));
  }
}

void failed(Runtime& rt, RuntimeState& s, uint32_t id, Terminal& t) {
  t.holder.reset();
  t.pid.reset();
  const Live* live = s.lives.find(id);
  bool retry = !(live && live->killing) && t.keep && t.reason && *t.reason != EndReason::SpawnPending;
  if (retry) {
    uint64_t now = rt.now_ms();
    uint64_t delay = restart_backoff_ms(t.program_started_ms, t.restart_delay_ms, now);
    t.restart_delay_ms = delay;
    t.restart_after_ms = now + delay;
    t.program_started_ms.reset();
  } else {
    EndReason reason = t.reason && *t.reason != EndReason::SpawnPending ? *t.reason : EndReason::HolderLost;
    record_program_end(rt, s, id, proto::Exit{}, reason);
  }
  persist_registry(rt, s);
  rt.changed.notify();
}

}  // namespace

void settle_spawn(Runtime& rt, RuntimeState& s, std::string_view instance, uint32_t id,
                  std::variant<uint32_t, std::string> outcome) {
  // Taken out first: the end of a failed start may remove the terminal, and its record with it.
  std::optional<OneshotSender<SpawnReply>> pending;
  if (Live* live = s.lives.find(id)) pending = std::exchange(live->pending_spawn, std::nullopt);
  bool waiting = pending && !pending->receiver_gone();
  auto found = s.registry.terminals.find(id);
  Terminal* t = found != s.registry.terminals.end() && found->second.live() ? &found->second : nullptr;

  SpawnReply reply;
  if (auto* pid = std::get_if<uint32_t>(&outcome)) {
    if (t) {
      started(rt, s, id, *t, *pid);
      reply = *t;
    } else {
      end_orphan(s, instance, id);
      reply = fail(RpcError::internal("removed while starting"));
    }
  } else {
    // While a launch still waits for its first spawn, the launch reports and cleans up itself.
    if (t && (!waiting || t->reason)) failed(rt, s, id, *t);
    reply = fail(RpcError::internal(std::move(std::get<std::string>(outcome))));
  }

  if (pending && !pending->receiver_gone()) pending->send(std::move(reply));
}

}  // namespace zc::runtime
