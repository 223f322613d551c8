// OSC 7501: the escape sequence by which a program tells the terminal what it is doing.
//
//   ESC ] 7501 ; <payload> BEL|ST
//
// The payload "?" asks which words the terminal understands; any other payload is a report, a
// ":"-separated list of key=value fields. The parser judges a whole payload at once and keeps
// only the state and the payload; the other fields are read out again at delivery with the same
// field readers, so a report is either delivered whole or not at all.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/split.hpp"
#include "vt/status_report.hpp"
#include "vt/status.hpp"

namespace zc::vt::osc7501 {

enum class State : int32_t { Idle = 0, Working = 1, Done = 2, Blocked = 3, Error = 4, Clear = 5 };
enum class Kind : int32_t { None = 0, Permission = 1, Question = 2, Auth = 3 };
enum class Terminator : int32_t { St = 0, Bel = 1 };
enum class Error { InvalidState, InvalidId, InvalidText, TooLong };

inline constexpr size_t kMaxPayload = 4087;      // a payload of 4,088 bytes or more is refused
inline constexpr size_t kMaxKey = 16;
inline constexpr size_t kMaxId = 128;
inline constexpr size_t kMaxIdSegments = 8;
inline constexpr size_t kMaxIdSegment = 32;
inline constexpr size_t kMaxApp = 32;
inline constexpr size_t kMaxTitleField = 256;
inline constexpr size_t kMaxTitle = 192;
inline constexpr size_t kMaxMsgField = 2732;
inline constexpr size_t kMaxText = 2048;          // decoded message, and the decode buffer

using TextBuffer = std::array<char, kMaxText>;

struct Query {
  Terminator terminator = Terminator::St;
  friend bool operator==(const Query&, const Query&) = default;
};
struct Report {
  std::string_view payload;  // a view into the caller's buffer
  State state = State::Idle;
  friend bool operator==(const Report&, const Report&) = default;
};
using ProgramStatusCommand = std::variant<Query, Report>;

// Why a sequence was refused: a payload that is too long as a whole, or an invalid report.
struct Refusal {
  std::optional<Error> error;  // absent: the payload length was over the limit
  size_t length = 0;
  // The diagnostic text: "OSC 7501 sequence too long len=N" or "invalid OSC 7501 report err=error.X".
  std::string diagnostic() const;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

std::string_view error_name(Error e);
std::string_view state_word(State s);
std::optional<State> parse_state_word(std::string_view w);

// Bytes of the value alphabet (A-Z a-z 0-9 + , - . / = _) and of the id alphabet (without , / =).
bool is_value_byte(unsigned char c);
bool is_id_byte(unsigned char c);
// Space and the control bytes TAB, LF, VT, FF, CR.
std::string_view trim(std::string_view s);

// A position in a payload for the field readers: the ':'-separated fields not read yet.
struct FieldCursor {
  explicit FieldCursor(std::string_view payload) : fields(payload, ':') {}
  base::Split fields;
};

// The next occurrence of `key` whose trimmed value is empty or entirely of the value alphabet;
// nothing at the end of the payload.
std::optional<std::string_view> read_field(FieldCursor& cursor, std::string_view key);
inline std::optional<std::string_view> read_msg(FieldCursor& c) { return read_field(c, "msg"); }
inline std::optional<std::string_view> read_title(FieldCursor& c) { return read_field(c, "title"); }
inline std::optional<std::string_view> read_app(FieldCursor& c) { return read_field(c, "app"); }
inline std::optional<std::string_view> read_id(FieldCursor& c) { return read_field(c, "id"); }
// The last occurrence of `key` in the whole payload.
std::optional<std::string_view> last_field(std::string_view payload, std::string_view key);

// Strict base64 (standard alphabet, padded or not, canonical only) into `buf`, then checked to be
// UTF-8 without control characters (C0, DEL, C1). Returns a view into `buf`.
std::expected<std::string_view, Error> decode_text_field(std::string_view value, TextBuffer& buf);
// Well-formed UTF-8 holding no code point below U+0020, U+007F or U+0080..U+009F.
bool is_escape_safe_utf8(std::string_view bytes);

// Judges one whole payload (the bytes after "7501;"), ended by `terminator`.
std::expected<ProgramStatusCommand, Refusal> parse_payload(std::string_view payload, Terminator terminator);

// The library-facing form: `started` is false for a sequence that ended right after "7501" (no
// ";"); `terminator` is 0x07 for BEL and 0x1B for the ESC of ST. Nothing for an invalid sequence.
std::optional<ProgramStatusCommand> parse_report(bool started, std::string_view payload,
                                                 std::optional<uint8_t> terminator);

// The answer to a query: 79 bytes ending in BEL, or 80 ending in ESC "\".
std::string query_answer(Terminator terminator);

// The record a report is delivered as. Views are valid while the buffers and the payload live.
struct ProgramStatus {
  State state = State::Idle;
  Kind kind = Kind::None;
  int8_t progress = -1;
  std::string_view id;
  std::string_view app;
  std::string_view title;
  std::string_view message;
};

// Buffers of one delivery: title, message, and the scratch each text is decoded into first.
struct DeliveryBuffers {
  std::array<char, kMaxTitle> title;
  TextBuffer message;
  TextBuffer scratch;
};

// Reads the fields of a valid report again and applies the rules of which values count.
ProgramStatus deliver_report(const Report& report, DeliveryBuffers& buffers);

// The owned report the emulator queues for a delivered record.
StatusReport to_status_report(const ProgramStatus& record);

// What the emulator does with one whole OSC 7501 sequence from its output: a query is answered
// into `out` (the bytes for the program), a valid report is appended to `reports`, anything else
// leaves both untouched.
void handle_sequence(bool started, std::string_view payload, std::optional<uint8_t> terminator,
                     std::string& out, std::vector<StatusReport>& reports);

// The same, in the shape of the emulator's OSC 7501 hook: `terminator` is "\x07" or "\x1b\\".
void handle(std::string_view payload, std::string_view terminator, OscSink& sink);

// A stored record written back as a report (a viewer's first paint replays them), ended by BEL.
// Only what the parser would accept is written: nothing for a state word or id it would refuse,
// and an app, title or message that would not pass is left out, so stored text can never put
// its own escape sequences into a viewer's terminal.
std::optional<std::string> write_report(std::string_view id, const Status& status);
// The root record, then the others in id order.
std::string write_records(const std::optional<Status>& root, const StatusRecords& records);

}  // namespace zc::vt::osc7501
