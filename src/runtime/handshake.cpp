// Turning a connected holder pipe into a link: the greeting, the build check, the registration with
// the adoption of the holder's terminals, and the threads that serve the link afterwards.
#include <map>
#include <span>

#include "platform/console.hpp"
#include "runtime/adoption.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/links.hpp"

namespace zc::runtime {

namespace hp = holder::proto;
using Kind = hp::HolderFrameKind;

namespace {

using HandshakeResult = Result<std::vector<uint32_t>>;

HandshakeResult failed(std::string text) { return fail(RpcError::internal(std::move(text))); }

}  // namespace

Result<void> write_whole(const platform::Socket& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = platform::pipe_write(pipe, bytes);
    if (!n) return fail(RpcError::internal(n.error().message()));
    if (*n == 0) return fail(RpcError::internal("failed to write whole buffer"));
    bytes.remove_prefix(*n);
  }
  return {};
}

void write_through_pipe(QueueReceiver<std::string>& frames, platform::Socket pipe) {
  frames.write_through([pipe = std::move(pipe)](std::string& frame) {
    auto n = platform::pipe_try_write(pipe, frame);
    if (!n || *n == 0) return false;
    if (*n == frame.size()) return true;
    frame.erase(0, *n);
    return false;
  });
}

void holder_writer_thread(QueueReceiver<std::string> frames, platform::Socket pipe) {
  // Frames queued together go out in as few system calls as the platform's frame writer needs.
  constexpr size_t kGroup = 64;
  std::vector<std::string> batch;
  for (;;) {
    auto [got, frame] = frames.receive_blocking();
    if (got != Got::Value) break;
    batch.clear();
    batch.push_back(std::move(*frame));
    while (batch.size() < kGroup) {
      auto more = frames.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    if (!platform::pipe_write_frames(pipe, std::span<const std::string>(batch))) break;
  }
  // Returning drops the receiver (later frames are dropped by their senders) and this thread's
  // reference to the pipe; the reader notices the end of the link.
}

void pipe_watchdog(OneshotReceiver<std::monostate> guard, platform::Socket pipe, Clock::duration limit) {
  auto [got, value] = guard.receive_blocking(Clock::now() + limit);
  if (got == Got::TimedOut) pipe.shutdown();
}

HandshakeResult holder_handshake(std::shared_ptr<Runtime> rt, platform::Socket pipe, bool fresh, std::string pipe_name,
                                 std::optional<OneshotSender<std::monostate>> guard) {
  // The saved screens are read before the greeting, so the holder can leave out of each tail what
  // its screen already holds (before the watchdog: this is our own work, not the holder's).
  EarlyScreens early;
  if (!fresh && !guard) early = read_marked_screens(*rt);
  // Every handshake is bounded: a holder that is alive but silent must not hold up the caller
  // (and with it the start lock) for good.
  if (!guard) {
    auto [tx, rx] = oneshot<std::monostate>();
    if (!start_thread(pipe_watchdog, std::move(rx), pipe, rt->hooks.handshake_limit))
      return failed("cannot start the handshake's watchdog");
    guard = std::move(tx);
  }
  if (auto w = write_whole(pipe, hp::encode_hello(tail_starts(early))); !w) return fail(std::move(w.error()));

  auto first = hp::read_frame(pipe);
  if (!first) return failed(std::move(first.error().message));
  if (!*first || (*first)->kind != static_cast<uint8_t>(Kind::Welcome)) return failed("holder sent no welcome");
  auto welcome = hp::read_payload<hp::Welcome>((*first)->payload);
  if (!welcome) return failed(std::move(welcome.error().message));

  std::map<uint32_t, std::string> tails;
  for (size_t i = 0; i < welcome->terminals.size(); ++i) {
    auto tail = hp::read_frame(pipe);
    if (!tail) return failed(std::move(tail.error().message));
    if (!*tail || (*tail)->kind != static_cast<uint8_t>(Kind::Tail)) return failed("holder sent no tail");
    tails[(*tail)->id] = std::move((*tail)->payload);
  }
  guard.reset();

  const std::string& core_build = hp::build_text();
  const bool current = welcome->build == core_build;
  if (fresh && !current) {
    if (auto w = write_whole(pipe, hp::encode_frame(Kind::ExitWhenEmpty, 0)); !w) return fail(std::move(w.error()));
    return failed("holder build " + welcome->build + " differs from core build " + core_build);
  }

  auto [frames_tx, frames_rx] = queue<std::string>();
  write_through_pipe(frames_rx, pipe);
  auto [closed_tx, closed_rx] = queue<std::monostate>();
  if (!start_thread(holder_writer_thread, std::move(frames_rx), pipe)) return failed("cannot start the link's writer");
  HolderLink link;
  link.frames = std::move(frames_tx);
  link.instance = welcome->instance;
  link.pid = welcome->pid;
  link.current = current;
  link.pipe_name = pipe_name;
  link.closed = std::move(closed_tx);
  link.closed_wait = std::move(closed_rx);
  link.reports_input = welcome->version >= hp::kInputReportsVersion;
  if (link.reports_input)
    for (const hp::HeldTerminal& h : welcome->terminals)
      if (h.input_held) link.input[h.id].held = *h.input_held;
  // A holder of another build drains: it is told so before anything the adoption queues.
  if (!current) link.frames.send(hp::encode_frame(Kind::ExitWhenEmpty, 0));

  const std::string instance = welcome->instance;
  // Decoding a hundred snapshots takes a while; nobody should wait for the state lock meanwhile.
  AdoptionScreens screens = read_adoption_screens(*rt, *welcome, tails, std::move(early));
  Adoption adoption;
  {
    auto s = rt->lock();
    s->unlinked_holders.erase(instance);
    s->holders.push_back(std::move(link));
    adoption = reconcile_holder_welcome(*rt, *s, std::move(*welcome), std::move(tails), std::move(screens));
    persist_registry(*rt, *s);
  }

  if (!start_thread(holder_reader_thread, instance, std::move(pipe_name), rt, pipe)) {
    // Without a reader nothing would ever notice the link's end: take it out again at once.
    pipe.shutdown();
    auto s = rt->lock();
    std::erase_if(s->holders, [&](const HolderLink& l) { return l.instance == instance; });
    return failed("cannot start the link's reader");
  }
  if (!adoption.nudges.empty()) (void)start_thread(nudge_sizes, std::move(adoption.nudges), rt);
  return std::move(adoption.adopted);
}

}  // namespace zc::runtime
