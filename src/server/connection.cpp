// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once co_spawn is inlined
// here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/connection.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "api/response.hpp"
#include "settings/config.hpp"
#include "base/knob.hpp"
#include "base/utf8.hpp"
#include "json/record.hpp"
#include "platform/console.hpp"
#include "platform/socket.hpp"
#include "remote/peers.hpp"
#include "remote/viewers.hpp"
#include "runtime/events.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/subscription.hpp"
#include "wire/frame.hpp"
#include "wire/output.hpp"
#include "server/dispatch.hpp"
#include "server/routing.hpp"
#include "server/wire/writer.hpp"
#include "runtime/viewers/input.hpp"
#include "runtime/viewers/viewers.hpp"
#include "platform/stdio.hpp"

namespace zc::server {

namespace {

using Socket = asio::local::stream_protocol::socket;

constexpr size_t kReadChunk = 8192;
constexpr size_t kMaxReadAhead = size_t{16} << 20;
constexpr auto kLineWriteLimit = std::chrono::seconds(30);

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

class LineReader;

// What the connections of one core hold of their clients' input that is not handled yet (a line
// without its newline, a frame not whole, lines sent ahead). A core serves its connections on one
// thread, so the tally is that thread's.
struct HeldInput {
  std::vector<LineReader*> readers;
  size_t total = 0;
};
thread_local HeldInput held_input;

// Past this, the connection that holds the most is closed: clients that each stay under the line
// limit cannot add up to all of the core's memory.
constexpr size_t kMaxHeldInput = size_t{64} << 20;
// A buffer that grew for one long line gives its memory back once that line is handled.
constexpr size_t kKeepCapacity = size_t{1} << 20;

// The reading side of a connection: whole lines out of one buffer, so whatever it already holds
// when the mode changes is read in the next mode.
class LineReader {
 public:
  explicit LineReader(Socket& s) : s_(s) { held_input.readers.push_back(this); }
  ~LineReader() {
    // Found only on the thread that served the connection.
    auto& all = held_input.readers;
    if (auto it = std::find(all.begin(), all.end(), this); it != all.end()) {
      all.erase(it);
      held_input.total -= held_;
    }
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its "\n"; none at end of input, on a read error, on invalid UTF-8 or on
  // a line over the limit.
  asio::awaitable<std::optional<std::string>> next() {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > kMaxLineBytes) co_return broken();
        co_return take(nl, nl + 1);
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxLineBytes) co_return broken();
      if (at_end_) {
        // A last line without its "\n" that came in while a request ran is a request too: a client
        // that half-closed gets every request it sent answered before the connection closes.
        if (!input_ended() || buf_.empty()) co_return std::nullopt;
        co_return take(buf_.size(), buf_.size());
      }
      asio::error_code ec;
      char chunk[kReadChunk];
      size_t n = co_await s_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (broken_) co_return std::nullopt;  // closed meanwhile for holding the most
      // A read given up because another wait won (notifications-only mode) leaves the input as it
      // was; the next call reads again.
      if (ec == asio::error::operation_aborted) co_return std::nullopt;
      if (ec || n == 0) {
        // End of input is final: the reactor would not report it a second time.
        at_end_ = true;
        input_ended_ = !ec || ec == asio::error::eof;
        if (ec != asio::error::eof || buf_.empty()) co_return std::nullopt;
        co_return take(buf_.size(), buf_.size());
      }
      buf_.append(chunk, n);
      if (!hold()) co_return broken();
    }
  }

  // The next frame, read through the same buffer as the lines before it. None at the end of input
  // (between frames or inside one), on a read error, or when the header announces more than
  // MAX_FRAME: then nothing of its payload is read. The buffer grows only as bytes arrive.
  asio::awaitable<std::optional<wire::Frame>> next_frame() {
    for (;;) {
      const wire::FrameCut cut = wire::cut_frame(buf_);
      if (cut.is == wire::FrameCut::Is::TooLarge) co_return std::nullopt;
      if (cut.is == wire::FrameCut::Is::Whole) {
        wire::Frame f{cut.header.channel, cut.header.kind, std::string(cut.payload)};
        buf_.erase(0, cut.size);
        let_go();
        co_return f;
      }
      if (at_end_) co_return std::nullopt;
      asio::error_code ec;
      char chunk[kReadChunk];
      size_t n = co_await s_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (broken_ || ec || n == 0) {
        at_end_ = true;
        co_return std::nullopt;
      }
      buf_.append(chunk, n);
      if (!hold()) co_return std::nullopt;
    }
  }

  // The next frame when it is whole here already (with what the client sent meanwhile read without
  // waiting) and `take(header, payload)` wants it; otherwise none, and the frame stays for
  // next_frame.
  template <class Take>
  std::optional<wire::Frame> ready_frame(Take&& take) {
    for (;;) {
      const wire::FrameCut cut = wire::cut_frame(buf_);
      if (cut.is == wire::FrameCut::Is::Whole) {
        if (!take(cut.header, cut.payload)) return std::nullopt;
        wire::Frame f{cut.header.channel, cut.header.kind, std::string(cut.payload)};
        buf_.erase(0, cut.size);
        let_go();
        return f;
      }
      if (cut.is == wire::FrameCut::Is::TooLarge || at_end_ || broken_) return std::nullopt;
      asio::error_code ec;
      const size_t ready = s_.available(ec);
      if (ec || ready == 0) return std::nullopt;
      char chunk[kReadChunk];
      const size_t n = s_.read_some(asio::buffer(chunk, std::min(ready, kReadChunk)), ec);
      if (ec || n == 0) return std::nullopt;  // the next read meets the end or the error again
      buf_.append(chunk, n);
      if (!hold()) return std::nullopt;
    }
  }

  // The client closed its sending side and broke no rule: it may still be reading.
  bool input_ended() const { return input_ended_ && !broken_; }

  // Whether every byte the client has sent so far is handled, but for what the next read would
  // take: the buffer holds no whole frame and nothing more waits in the socket.
  bool caught_up() {
    if (wire::cut_frame(buf_).is == wire::FrameCut::Is::Whole) return false;
    asio::error_code ec;
    return at_end_ || s_.available(ec) == 0 || ec;
  }

  // Takes in whatever the client sends while a request runs, for the lines after it. True when the
  // client has gone (a read error) or the bytes held pass `limit`; false at its end of input.
  asio::awaitable<bool> read_ahead(size_t limit) {
    // Those bytes are only looked at after the request, so a bad sequence among them costs its
    // characters (U+FFFD), not the connection.
    struct Lenient {
      LineReader& r;
      ~Lenient() { r.lenient_ = r.buf_.size(); }
    } lenient{*this};
    while (!at_end_) {
      asio::error_code ec;
      char chunk[kReadChunk];
      size_t n = co_await s_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (broken_) co_return true;
      buf_.append(chunk, n);
      if (!hold() || buf_.size() > limit) co_return true;
      if (ec == asio::error::operation_aborted) continue;
      if (ec || n == 0) {
        at_end_ = true;
        input_ended_ = !ec || ec == asio::error::eof;
        co_return !input_ended_;
      }
    }
    co_return false;
  }

 private:
  std::optional<std::string> broken() {
    broken_ = true;
    return std::nullopt;
  }

  // Counts what the buffer holds now. False when that leaves this connection closed: the core's
  // connections held too much together, and this one the most.
  bool hold() {
    held_input.total += buf_.size();
    held_input.total -= held_;
    held_ = buf_.size();
    if (held_input.total <= kMaxHeldInput) return true;
    LineReader* most = this;
    for (LineReader* r : held_input.readers)
      if (r->held_ > most->held_) most = r;
    most->close_for_holding();
    return most != this;
  }

  // After bytes were taken out of the buffer.
  void let_go() {
    if (buf_.capacity() > kKeepCapacity && buf_.size() < buf_.capacity() / 4) buf_.shrink_to_fit();
    held_input.total -= held_ - buf_.size();
    held_ = buf_.size();
  }

  // Drops what the connection held and shuts its socket both ways: a read under way ends at once,
  // and so does every write after it.
  void close_for_holding() {
    std::string().swap(buf_);
    lenient_ = 0;
    scanned_ = 0;
    held_input.total -= held_;
    held_ = 0;
    broken_ = true;
    at_end_ = true;
    asio::error_code ec;
    s_.shutdown(Socket::shutdown_both, ec);
  }

  // The first `len` bytes as a line, `used` bytes taken out of the buffer. What was held while a
  // request ran is decoded leniently, what came from the pipe since must be valid UTF-8.
  std::optional<std::string> take(size_t len, size_t used) {
    const size_t loose = std::min(lenient_, len);
    std::string line = loose ? base::utf8_lossy(std::string_view(buf_).substr(0, loose)) : std::string();
    const std::string_view strict = std::string_view(buf_).substr(loose, len - loose);
    if (!base::is_valid_utf8(strict)) return broken();
    line.append(strict);
    buf_.erase(0, used);
    let_go();
    lenient_ -= std::min(lenient_, used);
    scanned_ = 0;
    return line;
  }

  Socket& s_;
  std::string buf_;
  size_t scanned_ = 0;
  bool at_end_ = false;
  bool input_ended_ = false;
  bool broken_ = false;
  // How many bytes at the front of the buffer came in while a request ran.
  size_t lenient_ = 0;
  // What this connection adds to `held_input`.
  size_t held_ = 0;
};

asio::awaitable<bool> write_all(Socket& s, std::string_view bytes) {
  asio::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> write_into(Socket& s, std::string_view bytes, bool& written) {
  written = co_await write_all(s, bytes);
}

// One line of a notification stream, given 30 s; false ends the connection.
asio::awaitable<bool> write_line_limited(Socket& s, std::string_view line) {
  bool written = false;
  const auto limit = runtime::Clock::now() + kLineWriteLimit;
  co_return co_await runtime::first_of(write_into(s, line, written), runtime::sleep_until(limit)) == 0 && written;
}

asio::awaitable<void> wait_ready(runtime::Subscription& sub, runtime::Clock::time_point until) {
  co_await sub.lines.wait_ready(until);
}

asio::awaitable<void> next_line(LineReader& reader, std::optional<std::string>& line) {
  line = co_await reader.next();
}

// Notifications-only mode: event lines, `missed` and heartbeats out; client input read and dropped.
asio::awaitable<void> serve_notifications(runtime::Runtime& rt, Socket& s, LineReader& reader,
                                          runtime::Subscription sub) {
  auto period = heartbeat_interval();
  auto next_tick = runtime::Clock::now() + period;
  // A client that only closed its sending side still reads: the stream goes on until a write
  // fails or times out.
  bool reading = true;
  for (;;) {
    if (reading) {
      // The queue is only waited on here, not taken from: when input comes at the same moment,
      // the line that was ready stays for the receive below.
      std::optional<std::string> input;
      if (co_await runtime::first_of(wait_ready(sub, next_tick), next_line(reader, input)) == 1) {
        if (input) continue;  // nothing is answered in this mode
        if (!reader.input_ended()) co_return;  // a read error, or the line rules broken
        reading = false;
        continue;
      }
    }
    auto [kind, line] = co_await sub.lines.receive(next_tick);
    std::vector<std::string> batch;
    if (kind == runtime::Got::Closed) co_return;
    if (kind == runtime::Got::Value) {
      batch.push_back(std::move(*line));
    } else {
      auto now = runtime::Clock::now();
      if (now < next_tick) continue;
      next_tick += period;
      if (next_tick <= now) next_tick = now + period;
      batch.push_back(heartbeat_notification(rt.lock()->events.event_seq));
    }
    if (sub.missed && sub.missed->exchange(false)) {
      while (sub.lines.try_receive()) {
      }
      json::Value snap = runtime::events::snapshot(*rt.lock(), sub.filter);
      batch.assign(1, runtime::events::notification_line("missed", snap));
    }
    for (const std::string& l : batch)
      if (!co_await write_line_limited(s, l)) co_return;
  }
}

// Ends when a client gone away abandons the request it waits for: a whole close or a reset, or
// more than 16 MiB sent meanwhile. A client that only closed its sending side still reads, so it
// gets its reply.
asio::awaitable<void> watch_client(Socket& s, LineReader& reader) {
  if (co_await reader.read_ahead(kMaxReadAhead)) co_return;
  for (;;) {
    if (platform::peer_hung_up(s.native_handle())) co_return;
    asio::error_code ec;
    co_await s.async_wait(Socket::wait_error, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != asio::error::operation_aborted) co_return;
  }
}

asio::awaitable<void> handle_into(Message message, api::DispatchContext& ctx, Outcome& out) {
  out = co_await handle_message(std::move(message), ctx);
}

// The method a message names, empty when it names none.
std::string_view method_of(const Message& m) {
  if (!m.parsed || !m.parsed->is_object()) return {};
  const json::Value* v = m.parsed->find("method");
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// Whether the message's method ends with its caller (a one-off command).
bool cancellable(const Message& m) {
  const api::MethodFacts* facts = method_facts(method_of(m));
  return facts && facts->cancellable;
}

// Whether the message's method may be withdrawn until it begins to type or to start a program.
bool withdrawable(const Message& m) {
  const api::MethodFacts* facts = method_facts(method_of(m));
  return facts && facts->withdrawable;
}

// ---- Framed mode ---------------------------------------------------------------------------------

// A running request of a framed connection that "$/cancelRequest" may end: a one-off command, or
// an input or run until it begins. The signal lives as long as the task can still look at it.
struct RunningExec {
  std::string id;  // the compact JSON text of the request's id, "null" without one
  std::shared_ptr<asio::cancellation_signal> cancel;
  std::shared_ptr<std::atomic<bool>> done;
  // A one-off command ends with its client; an input or a run is only ever withdrawn by a cancel
  // (a line lost meanwhile is taken up again by the core that sent it).
  bool ends_with_client = true;
};

// What a channel-0 message is, as far as the connection must know before handing it on.
struct Peek {
  enum Kind : uint8_t { Request, Cancellable, Withdrawable, Cancel } kind = Request;
  std::string id;  // Cancellable and Withdrawable: the request's id; Cancel: the id it cancels
};

// A request read but not started yet, with what was seen of it.
struct Deferred {
  Message message;
  Peek what;
};

struct Framed {
  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<wire::Wakeup> stop;
  std::shared_ptr<wire::ConnectionOutput> output;
  std::vector<RunningExec> execs;
  // Requests read behind an input or a run that waits for the frames that came with it, in their
  // order, and the frames read since the first of them.
  std::vector<Deferred> deferred;
  size_t read_since_deferred = 0;
  // A core registered on this connection at its hello: its replies go to the calls made back.
  bool dialled_in = false;

  void abort_execs(std::string_view id_text, bool all) {
    for (RunningExec& e : execs)
      if (all ? e.ends_with_client : e.id == id_text) e.cancel->emit(asio::cancellation_type::terminal);
  }
};

std::string id_text(const json::Value* id) { return id ? json::write(*id) : std::string("null"); }

Peek peek(const Message& m) {
  if (cancellable(m)) return {Peek::Cancellable, id_text(m.parsed->find("id"))};
  if (withdrawable(m)) return {Peek::Withdrawable, id_text(m.parsed->find("id"))};
  if (method_of(m) != api::kCancelRequest) return {};
  const json::Value* params = m.parsed->find("params");
  return {Peek::Cancel, id_text(params && params->is_object() ? params->find("id") : nullptr)};
}

// An input or a run only takes note of a withdrawal: nothing it awaits is cut short and nothing
// throws (which also marks it as withdrawable for `run::begin_unless_withdrawn`); it looks just
// before it begins to type or to start its program, and no longer after, so nothing it began is
// left half done.
asio::awaitable<void> withdrawable_task(Message message, std::shared_ptr<runtime::Runtime> rt,
                                        std::shared_ptr<wire::ConnectionOutput> output,
                                        std::shared_ptr<wire::Wakeup> stop, bool from_core) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(),
                                                     asio::disable_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await request_task(std::move(message), std::move(rt), std::move(output), std::move(stop), from_core);
}

void start_now(asio::any_io_executor ex, Framed& f, Message message, Peek what) {
  if (what.kind == Peek::Request) {
    asio::co_spawn(ex, request_task(std::move(message), f.rt, f.output, f.stop, f.dialled_in), asio::detached);
    return;
  }
  std::erase_if(f.execs, [](const RunningExec& e) { return e.done->load(); });
  const bool command = what.kind == Peek::Cancellable;
  RunningExec e{std::move(what.id), std::make_shared<asio::cancellation_signal>(),
                std::make_shared<std::atomic<bool>>(false), command};
  auto task = command ? request_task(std::move(message), f.rt, f.output, f.stop, f.dialled_in)
                      : withdrawable_task(std::move(message), f.rt, f.output, f.stop, f.dialled_in);
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(e.cancel->slot(), [cancel = e.cancel, done = e.done](std::exception_ptr) {
                   done->store(true);
                 }));
  f.execs.push_back(std::move(e));
}

// The most RESIZE frames folded into one size (13 bytes each).
constexpr size_t kMaxResizeRun = 8192;

// A RESIZE payload the core acts on: a size no bigger than a terminal may be.
bool usable_size(std::string_view payload) {
  const auto size = wire::read_size_payload(payload);
  return size && uint64_t{size->first} * size->second <= settings::config::kMaxCells;
}

// Starts what waited for the frames that came with it.
void start_deferred(asio::any_io_executor ex, Framed& f) {
  f.read_since_deferred = 0;
  std::vector<Deferred> ready = std::exchange(f.deferred, {});
  for (Deferred& d : ready) start_now(ex, f, std::move(d.message), std::move(d.what));
}

// An input or a run is started only once the frames that arrived with it are read: a caller that
// gave up on it while it waited to be read (this core was stopped, say) has its cancel right
// behind it, and that cancel must find it unstarted. The requests after it wait too, so that the
// order in which requests start stays the order in which they came.
void start_request(asio::any_io_executor ex, Framed& f, Message message) {
  Peek what = peek(message);
  if (what.kind == Peek::Cancel) {
    // Nothing answers a cancel, and a cancelled request writes no reply.
    std::erase_if(f.deferred, [&](const Deferred& d) {
      return d.what.kind == Peek::Withdrawable && d.what.id == what.id;
    });
    f.abort_execs(what.id, false);
    return;
  }
  if (what.kind == Peek::Withdrawable || !f.deferred.empty()) {
    f.deferred.push_back({std::move(message), std::move(what)});
    return;
  }
  start_now(ex, f, std::move(message), std::move(what));
}

void stream_frame(runtime::Runtime& rt, wire::ConnectionOutput& out, const wire::Frame& f) {
  switch (static_cast<wire::FrameKind>(f.kind)) {
    case wire::FrameKind::DATA:
    case wire::FrameKind::AUTOMATIC_INPUT:
      viewers::take_input(rt, &out, f.channel, f.payload, f.kind == uint8_t(wire::FrameKind::AUTOMATIC_INPUT));
      return;
    case wire::FrameKind::CREDIT:
      if (auto credit = wire::read_credit_payload(f.payload)) {
        std::unique_lock lk(out.mu);
        wire::add_credit(out.state, f.channel, *credit);
        out.wake(lk);
      }
      return;
    case wire::FrameKind::CLOSE: {
      viewers::detach_viewers(rt, &out, f.channel);
      std::unique_lock lk(out.mu);
      wire::close_channel_now(out.state, f.channel);
      out.wake(lk);
      return;
    }
    case wire::FrameKind::RESIZE:
      // A size bigger than a terminal may be is ignored like a payload of the wrong length.
      if (usable_size(f.payload)) {
        const auto size = wire::read_size_payload(f.payload);
        viewers::resize_viewer(rt, &out, f.channel, size->first, size->second);
      }
      return;
    case wire::FrameKind::FOCUS:
      viewers::focus_viewer(rt, &out, f.channel, !f.payload.empty() && f.payload[0] == 1);
      return;
    case wire::FrameKind::FACTS:
      if (auto display = json::read_file_record<api::Display>(f.payload))
        viewers::set_display(rt, &out, f.channel, *display);
      return;
  }
  // Kinds 7 to 255: ignored.
}

// A channel-0 message of a core that dialled in which is no request: a reply to a call this core
// made back, handed to that call. False when it is a request after all, or the core's entry has
// gone to a newer connection (the router then answers it).
bool took_reply(Framed& f, Message& m) {
  if (!f.dialled_in || !m.parsed || (m.parsed->is_object() && m.parsed->find("method"))) return false;
  return forward_to_attachment(*f.rt, f.output.get(), std::move(*m.parsed));
}

// The frames read behind a waiting input or run before it starts anyway.
constexpr size_t kMostReadBehind = 64;

// Reads and handles frames one at a time until the client ends, breaks a rule or fails. Between
// two frames the other tasks get their turn: a burst of frames in one write (resizes, say) does
// not hold every other client until the last of them is done.
asio::awaitable<void> read_frames(Framed& f, LineReader& reader) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A client that never stops sending holds its requests back only so long.
    if (!f.deferred.empty() && (reader.caught_up() || f.read_since_deferred >= kMostReadBehind))
      start_deferred(ex, f);
    std::optional<wire::Frame> frame = co_await reader.next_frame();
    if (!frame) {
      // What was read before the end still runs, as any request does whose client went away.
      start_deferred(ex, f);
      co_return;
    }
    if (!f.deferred.empty()) ++f.read_since_deferred;
    if (frame->channel != 0) {
      // Sizes a viewer sent one after another count for the last of them: the terminal reflows
      // once, not for each size in between. Any other frame ends the run, so input typed after a
      // size always meets that size; so does a bound on the run, so a client that never stops
      // sending sizes still lets the others have their turn.
      if (frame->kind == uint8_t(wire::FrameKind::RESIZE) && usable_size(frame->payload)) {
        const uint32_t channel = frame->channel;
        for (size_t taken = 0; taken < kMaxResizeRun; ++taken) {
          auto later = reader.ready_frame([channel](const wire::FrameHeader& h, std::string_view payload) {
            return h.channel == channel && h.kind == uint8_t(wire::FrameKind::RESIZE) && usable_size(payload);
          });
          if (!later) break;
          frame = std::move(later);
        }
      }
      // A relayed viewer's frames go to the other machine's core, whatever their kind.
      if (!remote::viewers::relay_client_frame(*f.rt, *f.output, *frame)) {
        stream_frame(*f.rt, *f.output, *frame);
        // Past the input bound of its terminal a viewer's keys are no longer read (nor anything
        // else of its connection) until the program has read enough of what waits for it. The
        // link of another core is not held up so: every call and viewer of that machine rides it.
        const bool typed =
            frame->kind == uint8_t(wire::FrameKind::DATA) || frame->kind == uint8_t(wire::FrameKind::AUTOMATIC_INPUT);
        if (typed && !f.dialled_in) co_await viewers::pace_viewer_input(*f.rt, f.output.get(), frame->channel);
      }
    } else if (frame->kind == uint8_t(wire::FrameKind::DATA)) {
      // Requests keep their order (a cancel never overtakes the call it cancels) while a long one
      // is parsed aside.
      Message m = co_await read_message(*f.rt, frame->payload);
      if (!took_reply(f, m)) start_request(ex, f, std::move(m));
    }
    co_await asio::post(ex, asio::use_awaitable);
  }
}

// From the `hello` reply on, the connection only reads frames; its writer task writes.
// A core that dialled in was registered on its output at the hello; any other client gets one now.
asio::awaitable<void> serve_framed(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<wire::Wakeup> stop,
                                   Socket& socket, LineReader& reader,
                                   std::shared_ptr<wire::ConnectionOutput> output) {
  if (!output) output = std::make_shared<wire::ConnectionOutput>();
  Framed f{rt, std::move(stop), std::move(output), {}};
  f.dialled_in = static_cast<bool>(remote::connection_link(*rt->lock(), f.output.get()));
  const size_t ended = co_await runtime::first_of(read_frames(f, reader), framed_writer_task(rt, f.output, socket),
                                                  f.output->overflow.wait());
  // Its client gone, a one-off command ends with it; after a writer failure or an overflow the
  // commands run on, and their replies go nowhere.
  if (ended == 0) f.abort_execs({}, true);
  if (ended == 2) platform::log_line("core: a client stopped reading its replies: disconnected");
  viewers::detach_viewers(*rt, f.output.get(), std::nullopt);
  remote::viewers::connection_ended(*rt, *f.output);
  remote::connection_closed(*rt, f.output.get());
}

}  // namespace

std::string heartbeat_notification(uint64_t seq) {
  json::Value params = json::Value::object();
  params.set("seq", seq);
  return runtime::events::notification_line("heartbeat", params);
}

asio::awaitable<void> serve_connection(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<wire::Wakeup> stop,
                                       Socket socket) {
  runtime::SubscriptionSlot slot;
  LineReader reader(socket);
  api::DispatchContext ctx{rt, nullptr, &slot};
  for (;;) {
    std::optional<std::string> line = co_await reader.next();
    if (!line) co_return;
    if (blank(*line)) continue;
    Message message = co_await read_message(*rt, *line);
    line.reset();
    Outcome out;
    // A one-off command ends with the client that waits for it.
    if (cancellable(message)) {
      if (co_await runtime::first_of(handle_into(std::move(message), ctx, out), watch_client(socket, reader)) == 1)
        co_return;
    } else {
      out = co_await handle_message(std::move(message), ctx);
    }
    bool written = true;
    if (out.reply) written = co_await write_all(socket, reply_text(out) + "\n");
    // Whoever asked for a stop or a restart reads until the core has gone, and may start the next
    // core then: its connection ends with the process, after the core lock (a lower descriptor) is
    // let go, never when the run time ends. A core started while this one still saves screens and
    // frees its terminals would find the lock held and go away without a word.
    if (out.stop && stop) {
      platform::keep_until_exit(socket.native_handle());
      stop->notify();
    }
    if (!written) {
      if (ctx.output) remote::connection_closed(*rt, ctx.output.get());
      co_return;
    }
    if (std::optional<runtime::Subscription> sub = slot.take()) {
      co_await serve_notifications(*rt, socket, reader, std::move(*sub));
      co_return;
    }
    if (out.framed) {
      co_await serve_framed(rt, stop, socket, reader, ctx.output);
      co_return;
    }
  }
}

}  // namespace zc::server
