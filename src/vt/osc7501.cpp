/*
 * Parses, answers and writes OSC 7501 program status reports, whose payload is a list of key=value
 * fields. An incoming payload is first judged as a whole and either refused or turned into a query
 * or a report. A query appends an answer to the output, while a report is read a second time into
 * a record of views, which is then copied into an owning StatusReport. Those views point into the
 * payload and the delivery buffers, so both must live until that copy is made. The writing half
 * builds sequences from stored statuses under the same limits and character rules.
 */
#include "vt/osc7501.hpp"

#include "base/split.hpp"
#include "base/utf8.hpp"

#include <cstring>

namespace zc::vt::osc7501 {

namespace {

// The order must match the State enum, because the lookups in both directions cast between index
// and enum value.
constexpr std::string_view kStateWords[] = {"idle", "working", "done", "blocked", "error", "clear"};
constexpr std::string_view kAnswerBody =
    "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth";

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Returns the error, or nullopt when the id is acceptable, so a true result means refusal. Length
// limits are tested before content, and an empty segment, as in "a//b", is an InvalidId.
std::optional<Error> check_id(std::string_view id) {
  if (id.size() > kMaxId) return Error::TooLong;
  size_t index = 0;
  for (const std::string_view seg : base::Split(id, '/')) {
    if (index >= kMaxIdSegments) return Error::TooLong;
    if (seg.size() > kMaxIdSegment) return Error::TooLong;
    if (seg.empty()) return Error::InvalidId;
    for (unsigned char c : seg) {
      if (!is_id_byte(c)) return Error::InvalidId;
    }
    ++index;
  }
  return std::nullopt;
}

// Checks every occurrence of `key` against a length limit.
std::optional<Error> check_lengths(std::string_view payload, std::string_view key, size_t limit) {
  // The cursor moves on after each hit, so repeated fields are measured too, although only the
  // last one is used later. Values that read_field skips for a bad byte are not measured.
  FieldCursor c{payload};
  while (auto v = read_field(c, key)) {
    if (v->size() > limit) return Error::TooLong;
  }
  return std::nullopt;
}

// The order of the checks decides which error is reported when several apply: key lengths, ids,
// field lengths, decoded texts, and the state last. A report without a known state is refused even
// if all else is fine.
std::expected<ProgramStatusCommand, Error> judge_report(std::string_view payload) {
  bool long_key = false;
  for (const std::string_view field : base::Split(payload, ':')) {
    const size_t eq = field.find('=');
    if (eq != std::string_view::npos && trim(field.substr(0, eq)).size() > kMaxKey) long_key = true;
  }
  if (long_key) return std::unexpected(Error::TooLong);

  FieldCursor ids{payload};
  while (auto id = read_field(ids, "id")) {
    if (auto e = check_id(*id)) return std::unexpected(*e);
  }
  if (auto e = check_lengths(payload, "app", kMaxApp)) return std::unexpected(*e);
  if (auto e = check_lengths(payload, "title", kMaxTitleField)) return std::unexpected(*e);
  if (auto e = check_lengths(payload, "msg", kMaxMsgField)) return std::unexpected(*e);

  // Both texts are decoded here only to test them, so they can share one buffer. The Report keeps
  // the raw payload, and deliver_report decodes again.
  TextBuffer buf;
  if (auto title = last_field(payload, "title")) {
    auto decoded = decode_text_field(*title, buf);
    if (!decoded) return std::unexpected(decoded.error());
    // The title has its own limit on decoded bytes; the message needs no such test because
    // decode_text_field already enforces kMaxText.
    if (decoded->size() > kMaxTitle) return std::unexpected(Error::TooLong);
  }
  if (auto msg = last_field(payload, "msg")) {
    auto decoded = decode_text_field(*msg, buf);
    if (!decoded) return std::unexpected(decoded.error());
  }

  auto word = last_field(payload, "state");
  if (!word) return std::unexpected(Error::InvalidState);
  auto state = parse_state_word(*word);
  if (!state) return std::unexpected(Error::InvalidState);
  // The report holds a view, so the payload must outlive it.
  return Report{payload, *state};
}

int b64_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// A Refusal without an error comes from parse_payload's size limit, the one case where the length
// is the useful detail.
std::string Refusal::diagnostic() const {
  if (!error) return "OSC 7501 sequence too long len=" + std::to_string(length);
  return "invalid OSC 7501 report err=error." + std::string(error_name(*error));
}

std::string_view error_name(Error e) {
  switch (e) {
    case Error::InvalidState: return "InvalidState";
    case Error::InvalidId: return "InvalidId";
    case Error::InvalidText: return "InvalidText";
    case Error::TooLong: return "TooLong";
  }
  return "TooLong";
}

std::string_view state_word(State s) {
  const auto i = static_cast<size_t>(s);
  return i < std::size(kStateWords) ? kStateWords[i] : std::string_view{};
}

// The match is exact and case-sensitive: "Working" is not a state.
std::optional<State> parse_state_word(std::string_view w) {
  for (size_t i = 0; i < std::size(kStateWords); ++i) {
    if (kStateWords[i] == w) return static_cast<State>(i);
  }
  return std::nullopt;
}

// Covers the base64 alphabet with its padding, plus the comma and the id characters. It is wider
// than is_id_byte, so ids and app names need a second check after read_field.
bool is_value_byte(unsigned char c) {
  return is_alnum(c) || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == '=' ||
         c == '_';
}

// The slash is left out because it separates id segments; check_id splits on it before testing
// bytes.
bool is_id_byte(unsigned char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns the next usable value for the key and leaves the cursor after it, so repeated calls walk
// through duplicates. A field with no "=" or with a disallowed byte in its value is passed over as
// if absent.
std::optional<std::string_view> read_field(FieldCursor& c, std::string_view key) {
  while (const auto next = c.fields.next()) {
    const std::string_view field = *next;
    // Splitting at the first "=" keeps base64 padding in the value: "msg=aGk=" gives "aGk=".
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(field.substr(0, eq)) != key) continue;
    const std::string_view value = trim(field.substr(eq + 1));
    bool ok = true;
    for (unsigned char ch : value) {
      if (!is_value_byte(ch)) {
        ok = false;
        break;
      }
    }
    if (ok) return value;
  }
  return std::nullopt;
}

// The last usable occurrence wins: "id=a:id=b" gives "b", but "id=a:id=b!" gives "a", because
// read_field skips the malformed one.
std::optional<std::string_view> last_field(std::string_view payload, std::string_view key) {
  FieldCursor c{payload};
  std::optional<std::string_view> last;
  while (auto v = read_field(c, key)) last = v;
  return last;
}

// Refuses malformed UTF-8 and the control characters U+0000 to U+001F, U+007F and U+0080 to
// U+009F, so decoded text cannot start an escape sequence. Empty text passes.
bool is_escape_safe_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const base::Utf8Step st = base::utf8_step(bytes, i);
    if (st.status != base::Utf8Step::valid) return false;
    if (st.cp < 0x20 || st.cp == 0x7F || (st.cp >= 0x80 && st.cp <= 0x9F)) return false;
    i += st.len;
  }
  return true;
}

// Decodes base64 with or without padding. The result is a view into buf, so the next decode into
// the same buffer overwrites it.
std::expected<std::string_view, Error> decode_text_field(std::string_view value, TextBuffer& buf) {
  const size_t len = value.size();
  size_t size;
  size_t data_len;  // characters before the padding
  if (!value.empty() && value.back() == '=') {
    if (len % 4 != 0) return std::unexpected(Error::InvalidText);
    size_t pads = 0;
    if (value[len - 1] == '=') ++pads;
    if (len >= 2 && value[len - 2] == '=') ++pads;
    // The decoded size is worked out before any write, so the kMaxText test comes ahead of filling
    // buf. Both "aGk=" (4 / 4 * 3 - 1) and "aGk" (0 + 2) give 2.
    size = len / 4 * 3 - pads;
    data_len = len;
    while (data_len > 0 && value[data_len - 1] == '=') --data_len;
  } else {
    // One leftover character carries only 6 bits, too few for a byte.
    if (len % 4 == 1) return std::unexpected(Error::InvalidText);
    size = len / 4 * 3 + (len % 4 == 2 ? 1 : len % 4 == 3 ? 2 : 0);
    data_len = len;
  }
  if (size > kMaxText) return std::unexpected(Error::TooLong);

  // The padding must be exactly what the leftover characters call for: 2 data characters and
  // "==", or 3 and "=".
  const size_t pads = len - data_len;
  const size_t rem = data_len % 4;
  if (pads > 0 && !((rem == 2 && pads == 2) || (rem == 3 && pads == 1))) {
    return std::unexpected(Error::InvalidText);
  }
  if (rem == 1) return std::unexpected(Error::InvalidText);

  size_t out = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int d = b64_digit(static_cast<unsigned char>(value[i]));
    if (d < 0) return std::unexpected(Error::InvalidText);  // includes a "=" inside the text
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      buf[out++] = static_cast<char>((acc >> bits) & 0xFF);
      // Keeps only the bits not yet written out, so acc never holds more than 12 bits and ends as
      // the unused tail.
      acc &= (1u << bits) - 1;
    }
  }
  // "aGk" decodes to "hi" with two zero bits left over, while "aGl" leaves a 1 there and is
  // refused. Each text thus has a single accepted spelling, apart from optional padding.
  if (acc != 0) return std::unexpected(Error::InvalidText);  // only the canonical encoding
  const std::string_view text(buf.data(), out);
  if (!is_escape_safe_utf8(text)) return std::unexpected(Error::InvalidText);
  return text;
}

std::expected<ProgramStatusCommand, Refusal> parse_payload(std::string_view payload,
                                                           Terminator terminator) {
  // The size test comes first, so an oversized payload is never scanned field by field.
  if (payload.size() > kMaxPayload) return std::unexpected(Refusal{std::nullopt, payload.size()});
  if (payload == "?") return Query{terminator};
  auto r = judge_report(payload);
  if (!r) return std::unexpected(Refusal{r.error(), payload.size()});
  return *r;
}

std::optional<ProgramStatusCommand> parse_report(bool started, std::string_view payload,
                                                 std::optional<uint8_t> terminator) {
  if (!started) return std::nullopt;
  // An absent terminator compares unequal to 0x07 and so counts as St.
  const Terminator t = terminator == 0x07 ? Terminator::Bel : Terminator::St;
  auto r = parse_payload(payload, t);
  // No log sink is installed in this system, so the refusal's diagnostic goes nowhere.
  if (!r) return std::nullopt;
  return *r;
}

std::string query_answer(Terminator terminator) {
  std::string s(kAnswerBody);
  s += terminator == Terminator::Bel ? "\x07" : "\x1b\\";
  return s;
}

// Expects a report that judge_report accepted; a field that still does not fit keeps its default.
// The title and message point into b, the id and app into the payload, so the record is valid only
// while both exist.
ProgramStatus deliver_report(const Report& report, DeliveryBuffers& b) {
  ProgramStatus rec;
  rec.state = report.state;
  const std::string_view p = report.payload;

  if (auto title = last_field(p, "title"); title && !title->empty()) {
    auto decoded = decode_text_field(*title, b.scratch);
    if (decoded && decoded->size() <= b.title.size()) {
      std::memcpy(b.title.data(), decoded->data(), decoded->size());
      rec.title = std::string_view(b.title.data(), decoded->size());
    }
  }
  if (auto msg = last_field(p, "msg"); msg && !msg->empty()) {
    auto decoded = decode_text_field(*msg, b.scratch);
    if (decoded) {
      // The length here is bounded only by decode_text_field's kMaxText, so b.message must hold at
      // least that many bytes.
      std::memcpy(b.message.data(), decoded->data(), decoded->size());
      rec.message = std::string_view(b.message.data(), decoded->size());
    }
  }

  // A kind counts only for a blocked program, and an unknown word leaves the default without
  // refusing the report.
  if (report.state == State::Blocked) {
    if (auto kind = last_field(p, "kind")) {
      if (*kind == "permission") rec.kind = Kind::Permission;
      else if (*kind == "question") rec.kind = Kind::Question;
      else if (*kind == "auth") rec.kind = Kind::Auth;
    }
  }

  if (report.state == State::Working || report.state == State::Blocked) {
    if (auto progress = last_field(p, "progress"); progress && !progress->empty()) {
      int value = 0;
      bool ok = true;
      for (char c : *progress) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        value = value * 10 + (c - '0');
        // Testing after each digit stops "1000" at its fourth digit and keeps long digit strings
        // from overflowing value. The accepted range, 0 to 100, fits int8_t.
        if (value > 100) {
          ok = false;
          break;
        }
      }
      if (ok) rec.progress = static_cast<int8_t>(value);
    }
  }

  if (auto id = last_field(p, "id")) rec.id = *id;
  // An app such as "a/b" passes read_field but not this stricter test; only the app is dropped,
  // not the report.
  if (auto app = last_field(p, "app")) {
    bool ok = true;
    for (unsigned char c : *app) {
      if (!is_id_byte(c)) {
        ok = false;
        break;
      }
    }
    if (ok) rec.app = *app;
  }
  return rec;
}

StatusReport to_status_report(const ProgramStatus& r) {
  StatusReport out;
  out.id = std::string(r.id);
  out.state = std::string(state_word(r.state));
  switch (r.kind) {
    case Kind::Permission: out.kind = "permission"; break;
    case Kind::Question: out.kind = "question"; break;
    case Kind::Auth: out.kind = "auth"; break;
    case Kind::None: break;
  }
  // A negative progress means none was given, so the output field stays unset.
  if (r.progress >= 0) out.progress = static_cast<uint8_t>(r.progress);
  // Every text of a delivered record is ASCII or escape-safe UTF-8 already.
  out.app = std::string(r.app);
  out.title = std::string(r.title);
  out.msg = std::string(r.message);
  return out;
}

void handle_sequence(bool started, std::string_view payload, std::optional<uint8_t> terminator,
                     std::string& out, std::vector<StatusReport>& reports) {
  auto cmd = parse_report(started, payload, terminator);
  if (!cmd) return;
  if (const auto* q = std::get_if<Query>(&*cmd)) {
    out += query_answer(q->terminator);
    return;
  }
  // The record's texts point into these buffers, so it is converted to owned strings before they
  // go out of scope.
  DeliveryBuffers buffers;
  reports.push_back(to_status_report(deliver_report(std::get<Report>(*cmd), buffers)));
}

void handle(std::string_view payload, std::string_view terminator, OscSink& sink) {
  // Whatever is not a lone BEL is treated as ESC, so the answer to such a query ends in ESC and a
  // backslash.
  const std::optional<uint8_t> t = terminator == "\x07" ? std::optional<uint8_t>(0x07)
                                                         : std::optional<uint8_t>(0x1B);
  handle_sequence(true, payload, t, sink.out, sink.reports);
}

namespace {

// Pads its output and leaves unused bits zero, as decode_text_field demands: "hi" becomes "aGk=".
std::string b64_encode(std::string_view bytes) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                       uint8_t(bytes[i + 2]);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += A[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += rest == 2 ? A[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// True for an empty string, so the caller tests for emptiness itself.
bool all_id_bytes(std::string_view s) {
  for (unsigned char c : s) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

}  // namespace

// An unknown state, the clear state or a bad id yields no report at all, while any other
// unsuitable field is just left out. The kind is written for every state, although deliver_report
// reads it only for blocked.
std::optional<std::string> write_report(std::string_view id, const Status& s) {
  const auto state = parse_state_word(s.state);
  if (!state || *state == State::Clear) return std::nullopt;
  std::string p = "state=" + s.state;
  if (!id.empty()) {
    if (check_id(id)) return std::nullopt;
    p += ":id=";
    p += id;
  }
  if (s.kind && (*s.kind == "permission" || *s.kind == "question" || *s.kind == "auth")) {
    p += ":kind=" + *s.kind;
  }
  if (s.progress && *s.progress <= 100) p += ":progress=" + std::to_string(*s.progress);
  if (!s.app.empty() && s.app.size() <= kMaxApp && all_id_bytes(s.app)) p += ":app=" + s.app;
  // The limits apply to the raw bytes, matching the decoded-size tests on the reading side. Base64
  // keeps colons in the text from splitting the field.
  if (!s.title.empty() && s.title.size() <= kMaxTitle && is_escape_safe_utf8(s.title)) {
    p += ":title=" + b64_encode(s.title);
  }
  if (!s.msg.empty() && s.msg.size() <= kMaxText && is_escape_safe_utf8(s.msg)) {
    p += ":msg=" + b64_encode(s.msg);
  }
  return "\x1b]7501;" + p + "\x07";
}

// The root status goes first and carries no id; a status that write_report declines adds nothing
// and does not stop the rest.
std::string write_records(const std::optional<Status>& root, const StatusRecords& records) {
  std::string out;
  if (root) {
    if (auto r = write_report("", *root)) out += *r;
  }
  for (const auto& [id, status] : records) {
    if (auto r = write_report(id, status)) out += *r;
  }
  return out;
}

}  // namespace zc::vt::osc7501
