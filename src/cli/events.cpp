/*
 * Sends one subscribe request over a connection to the core, then copies what comes back to
 * standard output until the stream or the output ends. The first line received is taken as the
 * reply and each later one as a notification, all drawn from one LineReader. In JSON mode
 * notification lines go out as they came; otherwise event_text renders them and drops those it
 * does not know. Failures up to the reply are returned as errors, while a later end of stream or
 * failed write ends the command without one.
 */
#include "cli/events.hpp"

#include <variant>

#include "cli/client.hpp"
#include "cli/input/fields.hpp"
#include "cli/input/params.hpp"
#include "cli/print/terminal.hpp"
#include "cli/text.hpp"
#include "platform/console.hpp"

namespace zc::cli {

namespace {

constexpr size_t kReadBuffer = 8192;

std::string text_or(const json::Value* v, std::string_view fallback) {
  return v && v->is_string() ? v->as_string() : std::string(fallback);
}

std::string json_or_null(const json::Value* v) {
  return v ? json::write(*v) : "null";
}

// Width is measured with char_count, not in bytes; text already at or over the width is left
// whole, so a long name shifts its row rather than being cut.
void pad(std::string& s, size_t width) {
  const size_t n = char_count(s);
  if (n < width) s.append(width - n, ' ');
}

// The connection's lines, each handed on as soon as it is whole; the reply of the subscribe call
// and the notifications behind it may come in one read, so one buffer serves both.
class LineReader {
 public:
  explicit LineReader(const client::Connection& conn) : conn_(conn) {}

  // The next line without its line feed (and a carriage return before it); nothing at the end of
  // data or on a read error.
  std::optional<std::string> next() {
    for (;;) {
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // What remains in the buffer has not been searched yet and may already hold another whole
        // line, so the search restarts at 0.
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Bytes already searched are not searched again: after 8192 bytes without a line feed, the
      // next search starts at offset 8192.
      scanned_ = buf_.size();
      char chunk[kReadBuffer];
      auto n = platform::pipe_read(conn_, chunk, sizeof chunk);
      // An unfinished last line, with no line feed before the end, is dropped.
      if (!n || *n == 0) return std::nullopt;
      buf_.append(chunk, *n);
    }
  }

 private:
  // Held by reference, so the connection must outlive the reader.
  const client::Connection& conn_;
  std::string buf_;
  size_t scanned_ = 0;
};

bool write_out(std::string_view text) {
  return platform::write_fd_all(platform::kStdout, std::string(text) + "\n").has_value();
}

}  // namespace

std::string events_head(const json::Value& result, bool json, size_t width) {
  if (json) return json::write(result);
  json::Value listing = json::Value::object();
  const json::Value* terminals = member<&api::SubscribeResult::terminals>(result);
  listing.set("terminals", terminals ? *terminals : json::Value::array());
  return print_ls(listing, width);
}

std::optional<std::string> event_text(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  const std::string method = text_or(v->find("method"), "");
  const json::Value* params = v->find("params");
  if (method == "missed") {
    const json::Value* terminals = params ? member<&api::SubscribeResult::terminals>(*params) : nullptr;
    const size_t n = terminals && terminals->is_array() ? terminals->as_array().size() : 0;
    return "[missed some events; " + std::to_string(n) + " terminals now]";
  }
  if (method != "event") return std::nullopt;
  const json::Value* data = params ? params->find("data") : nullptr;
  const std::string type = text_or(params ? params->find("type") : nullptr, "?");
  // What the core relays (names, labels, a program's reports) may hold control characters; they
  // show as U+FFFD, as in every other text rendering.
  if (type == "doc") {
    // Reading params unchecked is sound here: without params the type would be "?", not "doc".
    const json::Value* machine = params->find("machine");
    std::string out = machine && machine->is_string() ? shown(machine->as_string()) + "/" : "";
    out += shown(text_or(data ? data->find("name") : nullptr, "?"));
    return out + "  doc  version " + shown(json_or_null(data ? data->find("version") : nullptr));
  }
  std::string terminal = shown(text_or(params ? params->find("terminal") : nullptr, "?"));
  std::string padded_type = shown(type);
  // Padding follows shown(), so the width counts the text as printed: terminal "12" gets four
  // spaces, plus the separating one.
  pad(terminal, 6);
  pad(padded_type, 10);
  return terminal + " " + padded_type + " " + shown(json_or_null(data));
}

Answer events_command(Context& ctx, CliCommand& command) {
  const api::SubscribeParams& params = std::get<EventsArgs>(command.args);
  auto conn = client::connect_or_start(ctx.paths, false);
  if (!conn) return fail(std::move(conn.error()));
  if (auto w = platform::pipe_write_all(*conn, client::request_line("events.subscribe", to_value(params)));
      !w)
    return fail(client::unavailable("lost the core: " + w.error().message()));

  LineReader lines(*conn);
  auto reply_line = lines.next();
  if (!reply_line) return fail(client::unavailable("the core closed the connection"));
  auto reply = json::parse(*reply_line);
  if (!reply) return fail(client::unavailable(reply.error().text()));
  auto result = client::reply_outcome(std::move(*reply));
  if (!result) return fail(std::move(result.error()));

  if (!write_out(events_head(*result, ctx.json, list_width()))) return std::nullopt;
  while (auto line = lines.next()) {
    if (ctx.json) {
      // The line is not parsed, so methods that event_text skips still come through here.
      if (!write_out(*line)) break;
    } else if (auto text = event_text(*line)) {
      if (!write_out(*text)) break;
    }
  }
  return std::nullopt;
}

}  // namespace zc::cli
