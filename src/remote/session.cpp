// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The session over one connected line: the only reader of the line, it hands the other core's
// calls to the calls-back service, its replies to whoever waits for them, its events to the
// mirror and its stream output to the local viewers it relays for; it gives up a line that stays
// silent too long and, when the line ends, tells everyone who depended on it.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>


#include "api/response.hpp"
#include "settings/config.hpp"
#include "remote/feed.hpp"
#include "remote/forward.hpp"
#include "remote/mirror.hpp"
#include "remote/peers.hpp"
#include "remote/session.hpp"
#include "remote/viewers.hpp"
#include "runtime/events.hpp"
#include "runtime/persistence.hpp"
#include "runtime/race.hpp"
#include "wire/output.hpp"
#include "platform/stdio.hpp"

namespace zc::remote {

namespace {

using Clock = std::chrono::steady_clock;

// When the line last gave us a byte: milliseconds after `start`.
struct LastHeard {
  Clock::time_point start;
  uint64_t ms = 0;
};

struct Session {
  std::shared_ptr<runtime::Runtime> rt;
  api::Machine machine;
  std::shared_ptr<CoreLink> link;
  asio::any_io_executor ex;
  std::chrono::nanoseconds limit{};
  LastHeard heard;
};

// Reads exactly `size` bytes; false at the end of the line or on a read error.
asio::awaitable<bool> read_exact(machines::LineReader& in, char* out, size_t size, LastHeard& heard) {
  size_t got = 0;
  while (got < size) {
    asio::error_code ec;
    const size_t n = co_await in.read_some(out + got, size - got, ec);
    if (n == 0) co_return false;
    got += n;
    // Any byte counts as life, even one that completes no frame.
    heard.ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heard.start).count());
  }
  co_return true;
}

void relay_message(Session& c, std::string_view payload) {
  auto v = json::parse(payload);
  if (!v) return;
  if (const json::Value* method = v->find("method"); method && method->is_string()) {
    // A call of the other core, whatever else it carries: never taken for a reply.
    asio::co_spawn(c.ex, serve_peer_call(c.rt, c.machine, c.link, std::move(*v)), asio::detached);
    return;
  }
  if (const json::Value* id = v->find("id")) {
    if (auto n = id->get_u64()) {
      uint64_t subscribe_id;
      {
        std::lock_guard lk(c.link->subscription_mu);
        subscribe_id = c.link->subscription.request_id;
      }
      if (*n == subscribe_id) {
        subscription_answer(*c.rt, c.machine, *c.link, *v);
        return;
      }
    }
  }
  complete_reply(*c.link, std::move(*v));
}

void relay_stream(Session& c, uint32_t channel, wire::FrameKind kind, std::string_view payload) {
  std::lock_guard streams(c.link->streams_mu);
  auto it = c.link->streams.find(channel);
  if (it == c.link->streams.end()) return;
  switch (kind) {
    case wire::FrameKind::DATA: {
      // No credit goes back for a relayed stream: the local viewer's credit governs it.
      wire::ConnectionOutput& out = *it->second.connection;
      std::unique_lock lk(out.mu);
      (void)wire::queue_channel_output(out.state, it->second.channel, payload);
      out.wake(lk);
      return;
    }
    case wire::FrameKind::CLOSE: {
      RelayTarget target = std::move(it->second);
      c.link->streams.erase(it);
      {
        auto s = c.rt->lock();
        state(*s).viewers.erase(ViewerKey{target.connection.get(), target.channel});
      }
      std::unique_lock lk(target.connection->mu);
      wire::close_channel(target.connection->state, target.channel, payload);
      target.connection->wake(lk);
      return;
    }
    case wire::FrameKind::RESIZE: {
      if (payload.size() != 4) return;
      wire::ConnectionOutput& out = *it->second.connection;
      std::unique_lock lk(out.mu);
      queue_channel_record(out.state, it->second.channel, payload);
      out.wake(lk);
      return;
    }
    default:
      return;
  }
}

// False when the frame must end the session (an event line past its bound).
bool dispatch(Session& c, const wire::FrameHeader& h, std::string_view payload) {
  const auto kind = static_cast<wire::FrameKind>(h.kind);
  if (h.channel == 0) {
    if (kind == wire::FrameKind::DATA) relay_message(c, payload);
    return true;
  }
  std::optional<uint32_t> events;
  {
    std::lock_guard lk(c.link->subscription_mu);
    events = c.link->subscription.channel;
  }
  if (events && *events == h.channel)
    return kind != wire::FrameKind::DATA || event_frame(*c.rt, c.machine, *c.link, payload);
  relay_stream(c, h.channel, kind, payload);
  return true;
}

asio::awaitable<void> read_frames(Session& c, machines::LineReader& in) {
  for (;;) {
    // Exactly the bytes the frame needs, as they become known: nothing behind it is read.
    std::string frame;
    wire::FrameCut cut;
    while (cut.is == wire::FrameCut::Is::Short) {
      const size_t have = frame.size();
      frame.resize(cut.size);
      if (!co_await read_exact(in, frame.data() + have, cut.size - have, c.heard)) co_return;
      cut = wire::cut_frame(frame);
    }
    if (cut.is == wire::FrameCut::Is::TooLarge) co_return;
    if (!dispatch(c, cut.header, cut.payload)) co_return;
  }
}

asio::awaitable<void> watchdog(Session& c) {
  asio::steady_timer timer(c.ex);
  for (;;) {
    // Reads move the deadline while this sleeps; it is worked out again on every wake.
    const auto deadline = c.heard.start + std::chrono::milliseconds(c.heard.ms) + c.limit;
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // cancelled: the race is decided elsewhere
  }
}

std::optional<double> configured_timeout(const std::string& config_file) {
  auto loaded = settings::config::load(config_file);
  if (!loaded) return std::nullopt;
  return loaded->machine_timeout;
}

TaskHandle spawn_pump(asio::any_io_executor ex, asio::awaitable<void> pump) {
  TaskHandle handle;
  asio::co_spawn(ex, std::move(pump),
                 asio::bind_cancellation_slot(handle.signal->slot(), [signal = handle.signal](std::exception_ptr) {}));
  return handle;
}

void drop_pending(CoreLink& link) {
  std::map<uint64_t, PendingEntry> dropped;
  {
    std::lock_guard lk(link.pending_mu);
    dropped.swap(link.pending);
  }
  // Dropped outside the lock: each closed reply slot wakes its waiter.
}

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<runtime::Runtime> rt, api::Machine machine, machines::Line line) {
  auto ex = co_await asio::this_coro::executor;
  auto [frames_tx, frames_rx] = runtime::queue<std::string>();
  Session c{rt, machine, CoreLink::make(std::move(frames_tx), line.hello), ex};

  {
    auto s = rt->lock();
    state(*s).links[machine.id] = Connected{c.link};
    // What waited for this line goes before anything else, in the order it was queued.
    if (auto held = s->machine_outbox.extract(machine.id))
      for (const json::Value& message : held.mapped()) c.link->send(message);
  }
  rt->changed.notify();

  asio::co_spawn(ex, viewers::resume_viewers(rt, machine, c.link), asio::detached);

  const uint64_t subscribe_id = c.link->take_id();
  {
    std::lock_guard lk(c.link->subscription_mu);
    c.link->subscription.request_id = subscribe_id;
  }
  c.link->send(api::request(subscribe_id, "events.subscribe", json::Value::object()));

  TaskHandle writer = spawn_pump(ex, write_line(std::move(line.input), std::move(frames_rx)));
  TaskHandle drain = spawn_pump(ex, drain_stderr(std::move(line.errors)));

  c.limit = silence_limit(configured_timeout(rt->paths.config_file), runtime::events::heartbeat_interval());
  c.heard = LastHeard{Clock::now(), 0};

  const size_t ended = co_await runtime::first_of(read_frames(c, line.output), watchdog(c));

  auto cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) {
    // The supervisor was stopped (the machine removed, the core stopping): the line goes with this
    // frame, and its pipes with the pumps. Callers still waiting learn it now rather than at their
    // deadlines.
    writer.abort();
    drain.abort();
    drop_pending(*c.link);
    co_return;
  }

  if (ended == 1)
    platform::log_line("core: " + machine.name + " sent nothing for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.limit).count()) +
                        " s: line given up");

  writer.abort();
  drain.abort();

  {
    auto s = rt->lock();
    auto& links = state(*s).links;
    // A removed machine stays removed, and a newer session's link stays in place.
    if (auto it = links.find(machine.id); it != links.end())
      if (auto* connected = std::get_if<Connected>(&it->second); connected && connected->link == c.link)
        it->second = Connecting{};
  }
  rt->changed.notify();

  drop_pending(*c.link);

  const std::string lost = "\r\n[line to " + machine.name + " lost; reconnecting...]\r\n";
  {
    std::lock_guard streams(c.link->streams_mu);
    std::map<uint32_t, RelayTarget> targets;
    targets.swap(c.link->streams);
    for (auto& [remote_channel, target] : targets) {
      std::unique_lock lk(target.connection->mu);
      (void)wire::queue_channel_output(target.connection->state, target.channel, lost);
      target.connection->wake(lk);
    }
  }

  line.process.end();
}

}  // namespace zc::remote
