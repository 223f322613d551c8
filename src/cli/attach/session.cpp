// The attach session's main thread: start-up, the input loop and the end. The output thread is in
// output_thread.cpp, the byte-level rules in keys.cpp.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "api/response.hpp"
#include "settings/config.hpp"
#include "base/utf8.hpp"
#include "cli/attach/attach.hpp"
#include "cli/attach/keys.hpp"
#include "cli/attach/output_thread.hpp"
#include "cli/client.hpp"
#include "cli/input/fields.hpp"
#include "cli/targets.hpp"
#include "platform/console.hpp"
#include "platform/raw_console.hpp"
#include "wire/blocking.hpp"

namespace zc::cli {

namespace attach {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sent raw, as a line of JSON, before frames are used; start reads one line back and everything
// after it is framed.
constexpr std::string_view kHello = "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"hello\",\"params\":{\"framed\":true}}\n";
constexpr auto kAnswerWindow = milliseconds(500);
constexpr int kWindowReadMs = 50;
// How long an unfinished escape sequence may wait for its rest before it is passed on as it is, as
// with Esc pressed alone.
constexpr int kCarryReadMs = 50;
constexpr int kIdleReadMs = 100;

// Raw mode from start-up until the session's last step, on every way out of it.
struct ConsoleGuard {
  platform::ConsoleModes modes;
  ConsoleGuard() = default;
  ConsoleGuard(const ConsoleGuard&) = delete;
  ConsoleGuard& operator=(const ConsoleGuard&) = delete;
  ~ConsoleGuard() { platform::restore_console(modes); }
};

// The caller's own terminal of this core, sent so that the core refuses a terminal watching itself.
json::Value caller_terminal() {
  std::string who = parent_terminal();
  if (who.starts_with("ppid:")) return nullptr;
  return who;
}

std::string attach_request(const std::string& target, bool observe, uint64_t history,
                           std::pair<uint16_t, uint16_t> size, const Display& display) {
  json::Value params = json::Value::object();
  params.set("terminal", target);
  params.set("observe", observe);
  params.set("history", history);
  params.set("cols", uint64_t{size.first});
  params.set("rows", uint64_t{size.second});
  params.set("display", json::parse(display_to_json(display)).value_or(json::Value()));
  params.set("caller", caller_terminal());
  return json::write(api::request(1, "terminal.attach", std::move(params)));
}

// One attach, used once: run calls start, which connects and gets the channel, then shares the
// connection between two threads. The output thread owns the reader, the main thread reads keys,
// and both write frames through writer_.
class Session {
 public:
  Session(const settings::paths::Paths& paths, std::string target, bool observe, uint64_t history)
      : paths_(paths), target_(std::move(target)), observe_(observe), history_(history) {}

  Result<std::string> run();

 private:
  Result<void> start();
  void answer_window();
  void input_loop();
  void send(wire::FrameKind kind, std::string_view payload) {
    // A failed write shows as the output thread's failed read soon after.
    (void)wire::write_frame(*writer_, channel_, kind, payload);
  }
  void write_query() {
    platform::write_console(kDisplayQuery);
    query_time_ = Clock::now();
  }

  const settings::paths::Paths& paths_;
  const std::string target_;
  const bool observe_;
  const uint64_t history_;

  Chord chord_;
  // Standard input is a terminal: a person types there.
  bool interactive_ = false;
  // Standard output is that terminal too: only then does the session write its queries and modes
  // to it; to a pipe or a file it writes the terminal's bytes alone.
  bool to_console_ = false;
  ConsoleGuard console_;
  Display display_;
  // The display the core was last told, first in the attach request and then by FACTS, so that
  // only a change is sent.
  Display last_sent_;
  // Set while a query from the input loop awaits its answers; FACTS is held back meanwhile.
  std::optional<Clock::time_point> query_time_;
  // Keys typed during answer_window, put in front of what the input loop reads first.
  std::string early_;
  std::string carry_;
  std::pair<uint16_t, uint16_t> last_size_{80, 24};
  uint32_t channel_ = 0;
  std::unique_ptr<wire::FrameWriter> writer_;
  std::optional<wire::FrameReader> reader_;
  std::vector<wire::Frame> pending_;
  std::atomic<bool> ended_{false};
  CloseSlot close_;
  bool person_left_ = false;
};

Result<std::string> Session::run() {
  if (auto r = start(); !r) return fail(std::move(r.error()));
  if (to_console_) {
    platform::write_console(kFocusOn);
    platform::set_console_sequences(kFocusOff, kFocusOn, kResetSequence);
  }
  // The reader and the pending frames move into the thread, so from here on only it reads the
  // connection. It also uses this session's writer_, close_ and ended_ by reference, so the
  // session must not end before the join.
  std::thread output([this, reader = std::move(*reader_), pending = std::move(pending_)]() mutable {
    platform::block_console_signals();
    output_thread(std::move(pending), std::move(reader), channel_,
                  OutputShared{*writer_, close_, ended_, [](std::string_view b) { platform::write_console(b); },
                               to_console_});
    platform::wake_console();
  });
  reader_.reset();
  last_sent_ = display_;
  query_time_.reset();

  input_loop();

  {
    // The output thread's blocked read returns once the connection is shut down.
    std::lock_guard lock(writer_->mu);
    writer_->socket.shutdown();
  }
  output.join();
  // Written after the join, so that no late output of the program can switch a mode on again
  // behind it.
  if (to_console_) platform::write_console(kResetSequence);
  Ending ending{.person_left = person_left_, .interactive = interactive_};
  {
    std::lock_guard lock(close_.mu);
    ending.close = std::move(close_.value);
  }
  std::string text = closing_text(target_, ending);
  // Done here and not left to the guard alone: attach_to prints the closing text while the session
  // still exists, and it should appear on a restored terminal.
  platform::restore_console(console_.modes);
  return text;
}

Result<void> Session::start() {
  auto settings = settings::config::load(paths_.config_file);
  if (!settings) return fail(std::move(settings.error()));
  auto chord = parse_detach_key(settings->detach_key);
  if (!chord) return fail(std::move(chord.error()));
  chord_ = *chord;

  interactive_ = platform::is_terminal(0);
  to_console_ = interactive_ && platform::is_terminal(1);
  if (!interactive_ && !observe_)
    return fail(RpcError::app("usage", "attach needs a terminal", "use --observe to watch from a pipe"));
  if (to_console_) {
    // Only the reset is registered yet: focus reporting is switched on later, in run, which then
    // adds its sequences.
    platform::set_console_sequences({}, {}, kResetSequence);
    console_.modes = platform::enable_raw_console();
  } else {
    console_.modes.state = platform::ConsoleState::no_terminal;
  }
  platform::install_console_signals();
  // Before the connection is made, as the attach request carries the display these answers fill
  // in.
  if (to_console_) answer_window();

  auto conn = client::connect_or_start(paths_, false);
  if (!conn) return fail(std::move(conn.error()));
  writer_ = std::make_unique<wire::FrameWriter>(*conn);
  reader_.emplace(*conn);

  if (auto w = wire::write_raw(*writer_, kHello); !w) return fail(lost_core(w.error().message));
  if (auto line = reader_->read_line(); !line) {
    // A core that closes before the newline leaves a short line; the frames that fail to come
    // report it.
    const std::string& why = reader_->end_reason();
    if (!why.empty() && why != "unexpected end of file") return fail(lost_core(why));
  } else if (!base::is_valid_utf8(*line)) {
    return fail(lost_core("stream did not contain valid UTF-8"));
  }

  const auto size = platform::console_size();
  (void)wire::write_frame(*writer_, 0, wire::FrameKind::DATA, attach_request(target_, observe_, history_, size, display_));
  for (;;) {
    auto f = reader_->read_frame();
    if (!f) return fail(lost_core("unexpected end of file"));
    if (f->channel != 0 || f->kind != static_cast<uint8_t>(wire::FrameKind::DATA)) {
      // The stream can start before the reply is read. Its frames are kept, not dropped, or the
      // first output would be missing and never credited.
      pending_.push_back(std::move(*f));
      continue;
    }
    auto reply = json::parse(f->payload);
    auto outcome = client::reply_outcome(reply ? std::move(*reply) : json::Value());
    if (!outcome) return fail(std::move(outcome.error()));
    if (const json::Value* ch = member<&api::AttachResult::channel>(*outcome))
      if (auto v = ch->get_u64()) channel_ = static_cast<uint32_t>(*v);
    break;
  }
  // The size sent in the request, not the present one: a window resized since then differs from
  // it, and the input loop sends RESIZE.
  last_size_ = size;
  return {};
}

// Asks the person's terminal for its colours and cell size; what is typed meanwhile is kept.
void Session::answer_window() {
  platform::write_console(kDisplayQuery);
  const auto deadline = Clock::now() + kAnswerWindow;
  while (Clock::now() < deadline) {
    auto got = platform::read_stdin_timeout(kWindowReadMs);
    if (got.end) break;
    carry_ += got.bytes;
    // Only whole sequences are searched for answers; one cut by the read stays in carry_ until its
    // rest comes.
    const size_t n = split_complete_escapes(carry_);
    auto [keys, done] = take_display_replies(std::string_view(carry_).substr(0, n), display_);
    early_ += keys;
    carry_.erase(0, n);
    if (done) break;
  }
  // When the window closes, an unfinished tail is kept as typed input; the input loop joins it
  // with the next bytes.
  early_ += carry_;
  carry_.clear();
}

void Session::input_loop() {
  bool first = true;
  bool input_ended = false;
  for (;;) {
    if (ended_.load()) return;
    const bool had_carry = !carry_.empty();
    std::string input = std::move(carry_);
    carry_.clear();
    if (first) {
      input += early_;
      early_.clear();
      first = false;
    }

    if (input_ended) {
      // Nothing more to read: wait for the stream's end (or a signal) without spinning.
      platform::wait_console_wake(kIdleReadMs);
    } else {
      // With a tail held back the wait is shorter. If it runs out, input holds that tail alone and
      // goes on unsplit, so a lone Esc is sent after about 50 ms.
      auto got = platform::read_stdin_timeout(had_carry ? kCarryReadMs : kIdleReadMs);
      if (got.end) {
        if (interactive_) {
          person_left_ = true;
          return;
        }
        // The end of a pipe does not end an observing session: output goes on until the stream
        // ends or a signal comes.
        input_ended = true;
      } else if (!got.bytes.empty()) {
        input += got.bytes;
        const size_t n = split_complete_escapes(input);
        carry_ = input.substr(n);
        input.resize(n);
      }
    }
    if (platform::console_control_seen()) {
      person_left_ = true;
      return;
    }

    auto [keys, done] = take_display_replies(input, display_);
    // Answers to a query come in pieces, so the display is sent once, when the last one is there
    // or 500 ms have passed. Colours read at 20 ms wait; the attributes answer at 60 ms releases
    // them in one FACTS. With no query waiting, a changed display goes out at once.
    if (!query_time_ || done || Clock::now() - *query_time_ > kAnswerWindow) {
      query_time_.reset();
      if (display_ != last_sent_) {
        send(wire::FrameKind::FACTS, display_to_json(display_));
        last_sent_ = display_;
      }
    }

    const auto chord_at = find_detach_key(keys, chord_);
    // Keys before the chord still go out and those after it are dropped: with the default chord,
    // "ab\x1ccd" sends "ab" and then CLOSE.
    if (chord_at) keys.resize(*chord_at);

    // Focus reports are taken out of the keys and sent as FOCUS frames of one byte, 1 for in and 0
    // for out. Gaining focus also asks for the display again, unless a query is still waiting.
    for (auto [report, value] : {std::pair<std::string_view, char>{"\x1b[I", 1}, {"\x1b[O", 0}}) {
      for (size_t at; (at = keys.find(report)) != std::string::npos;) {
        keys.erase(at, report.size());
        send(wire::FrameKind::FOCUS, std::string_view(&value, 1));
        if (value == 1 && !query_time_ && to_console_) write_query();
      }
    }

    if (!observe_ && !keys.empty()) send(wire::FrameKind::DATA, keys);
    if (chord_at) {
      send(wire::FrameKind::CLOSE, {});
      person_left_ = true;
      return;
    }

    const auto size = platform::console_size();
    if (!observe_ && size != last_size_) {
      send(wire::FrameKind::RESIZE, wire::size_payload(size.first, size.second));
      last_size_ = size;
    }
  }
}

}  // namespace

// The closing text goes to standard error, since standard output may be a pipe or a file that
// takes the terminal's bytes alone.
Answer attach_to(Context& ctx, const std::string& target, bool observe, uint64_t history) {
  Session session(ctx.paths, target, observe, history);
  auto text = session.run();
  if (!text) return fail(std::move(text.error()));
  (void)platform::write_fd_all(platform::kStderr, *text + "\n");
  return std::nullopt;
}

}  // namespace attach

Answer attach_command(Context& ctx, CliCommand& command) {
  const auto& args = std::get<AttachArgs>(command.args);
  auto target = resolve_live_target(ctx, args.terminal);
  if (!target) return fail(std::move(target.error()));
  return attach::attach_to(ctx, *target, args.observe, args.history);
}

}  // namespace zc::cli
