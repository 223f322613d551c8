// A link's reader: every frame of the holder applied to the state under the lock, one row per
// frame kind, and what the end of the link means for the holder and its terminals.
#include <algorithm>

#include "platform/console.hpp"
#include "runtime/foreground.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/links.hpp"
#include "platform/stdio.hpp"
#include "runtime/live.hpp"

namespace zc::runtime {

namespace hp = holder::proto;
using Kind = hp::HolderFrameKind;

namespace {

struct FrameContext {
  Runtime& rt;
  RuntimeState& s;
  const std::string& instance;
  hp::Frame& frame;
};

// Each handler says whether the loop ends with it.
using FrameHandler = bool (*)(FrameContext&);

bool on_output(FrameContext& c) {
  handle_output(c.rt, c.s, c.frame.id, c.frame.payload);
  return false;
}

bool on_spawned(FrameContext& c) {
  auto spawned = hp::read_payload<hp::Spawned>(c.frame.payload);
  std::variant<uint32_t, std::string> outcome;
  if (spawned)
    outcome = spawned->pid;
  else
    outcome = std::move(spawned.error().message);
  // The holder counts the new program's input from nothing; what it reported before was another's.
  if (spawned) forget_input(c.s, c.frame.id);
  settle_spawn(c.rt, c.s, c.instance, c.frame.id, std::move(outcome));
  // The program's output starts now, into the emulator the start made for it.
  if (Live* live = c.s.lives.find(c.frame.id); spawned && live && live->emulator) live->output_at = 0;
  return false;
}

bool on_spawn_failed(FrameContext& c) {
  auto failed = hp::read_payload<hp::SpawnFailed>(c.frame.payload);
  std::string text = failed ? std::move(failed->error) : std::move(failed.error().message);
  settle_spawn(c.rt, c.s, c.instance, c.frame.id, std::move(text));
  return false;
}

bool on_exit(FrameContext& c) {
  // An unreadable end leaves the terminal running as far as the core knows.
  if (auto exit = hp::read_payload<hp::Exit>(c.frame.payload)) end_program(c.rt, c.s, c.frame.id, *exit);
  return false;
}

bool on_stop_ack(FrameContext& c) {
  auto& links = c.s.holders;
  auto it = std::find_if(links.begin(), links.end(), [&](const HolderLink& l) { return l.instance == c.instance; });
  if (it == links.end()) return true;
  HolderLink link = std::move(*it);
  links.erase(it);
  link.closed.send(std::monostate{});
  return true;
}

bool on_foreground(FrameContext& c) {
  auto fg = hp::read_payload<hp::Foreground>(c.frame.payload);
  foreground_answered(c.rt, c.s, c.frame.id, fg ? fg->pgid : -1);
  return false;
}

bool on_input_held(FrameContext& c) {
  // An unreadable report changes nothing: the last one stands.
  if (auto r = hp::read_payload<hp::InputHeld>(c.frame.payload))
    take_input_report(c.rt, c.s, c.instance, c.frame.id, r->received, r->held);
  return false;
}

struct FrameRow {
  Kind kind;
  FrameHandler handle;
};

// Output first: it is most of the traffic. Kinds without a row (a late Welcome or Tail, the core's
// own kinds, anything unknown) are read in full and dropped.
constexpr FrameRow kFrameTable[] = {
    {Kind::Output, on_output},   {Kind::Spawned, on_spawned}, {Kind::SpawnFailed, on_spawn_failed},
    {Kind::Exit, on_exit},       {Kind::StopAck, on_stop_ack}, {Kind::Foreground, on_foreground},
    {Kind::InputHeld, on_input_held},
};

}  // namespace

FrameLoopEnd dispatch_holder_frames(Runtime& rt, const platform::Socket& pipe, const std::string& instance) {
  for (;;) {
    auto read = hp::read_frame(pipe);
    if (!read) return FrameLoopEnd::ReadFailed;
    if (!*read) return FrameLoopEnd::PipeEnded;
    hp::Frame& frame = **read;
    auto s = rt.lock();
    for (const FrameRow& row : kFrameTable) {
      if (static_cast<uint8_t>(row.kind) != frame.kind) continue;
      FrameContext c{rt, *s, instance, frame};
      if (row.handle(c)) return FrameLoopEnd::Stopped;
      break;
    }
  }
}

void lose_holder(Runtime& rt, RuntimeState& s, const std::string& instance, bool was_current) {
  std::vector<uint32_t> ids;
  for (const auto& [id, t] : s.registry.terminals)
    if (t.live() && t.holder == instance) ids.push_back(id);
  // Taken out first: an end may remove its terminal, and the waiting start's sender with it.
  std::vector<OneshotSender<SpawnReply>> waiting;
  if (was_current)
    for (auto& [id, live] : s.lives)
      if (live->pending_spawn) waiting.push_back(*std::exchange(live->pending_spawn, std::nullopt));
  for (uint32_t id : ids) record_program_end(rt, s, id, hp::Exit{}, EndReason::HolderLost);
  for (auto& reply : waiting) reply.send(fail(RpcError::internal("the holder exited")));
  persist_registry(rt, s);
  rt.changed.notify();
}

void holder_reader_thread(std::string instance, std::string pipe_name, std::shared_ptr<Runtime> rt,
                          platform::Socket pipe) {
  const FrameLoopEnd end = dispatch_holder_frames(*rt, pipe, instance);
  if (end == FrameLoopEnd::Stopped) return;
  pipe.shutdown();

  // A closed link is not yet a holder that is gone: another connection that greeted it takes the
  // link over and the holder closes ours, its programs running on. A holder that is gone accepts
  // no connection, so only the attempt tells the two apart.
  std::unique_lock start(rt->holder_start_lock, std::defer_lock);
  bool reconnect = !is_stopping(*rt);
  if (reconnect) {
    start.lock();
    reconnect = !is_stopping(*rt);
  }

  auto s = rt->lock();
  auto it = std::find_if(s->holders.begin(), s->holders.end(),
                         [&](const HolderLink& l) { return l.instance == instance; });
  if (it == s->holders.end()) return;
  std::optional<HolderLink> link(std::move(*it));
  s->holders.erase(it);
  const bool was_current = link->current;
  if (!reconnect) {
    lose_holder(*rt, *s, instance, was_current);
    link.reset();
    return;
  }

  s.unlock();
  link.reset();  // its writer ends, and a stop waiting on it is released
  pipe = platform::Socket();
  auto reopened = platform::open_pipe(pipe_name);
  if (!reopened) {
    s.relock();
    lose_holder(*rt, *s, instance, was_current);
    return;
  }

  std::optional<Clock::time_point> previous;
  const auto now = Clock::now();
  s.relock();
  if (auto p = s->holder_losses.find(instance); p != s->holder_losses.end()) previous = p->second;
  s->holder_losses[instance] = now;
  s.unlock();

  auto [guard_tx, guard_rx] = oneshot<std::monostate>();
  std::optional<OneshotSender<std::monostate>> guard(std::move(guard_tx));
  (void)start_thread(pipe_watchdog, std::move(guard_rx), *reopened, rt->hooks.handshake_limit);
  // A holder whose link keeps breaking gets one handshake per gap, no more.
  if (!previous || now - *previous >= rt->hooks.reconnect_gap) {
    auto linked = holder_handshake(rt, *reopened, false, pipe_name, std::move(guard));
    guard.reset();
    if (linked) {
      platform::log_line("core: lost the link to holder " + instance + ", reconnected");
      return;
    }
    // A holder that closed the link and then gives no greeting either has ended: a killed one
    // still takes connections while its last threads end, and only then closes them.
    if (end == FrameLoopEnd::PipeEnded) {
      reopened->shutdown();
      reopened = platform::Socket();
      s.relock();
      lose_holder(*rt, *s, instance, was_current);
      return;
    }
  }

  platform::log_line("core: lost the link to holder " + instance + " for good; its terminals wait for the next core start");
  reopened->shutdown();
  reopened = platform::Socket();
  s.relock();
  std::erase_if(s->holders, [&](const HolderLink& l) { return l.instance == instance; });
  s->unlinked_holders[instance] = pipe_name;
  s.unlock();
  guard.reset();
}

}  // namespace zc::runtime
