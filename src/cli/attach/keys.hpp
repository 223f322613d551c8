// What the attach client makes of the bytes of the person's terminal: where a read ends inside an
// escape sequence, the terminal's answers to the display query (kept out of the keys), the detach
// chord in its three forms, and the small texts and values of a session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/types.hpp"
#include "base/error.hpp"
#include "json/json.hpp"

namespace zc::cli::attach {

// The person's terminal's colours and cell size, as its answers tell them.
using Display = api::Display;

// Asks for the default foreground, background and cursor colours, the cell size in pixels, then
// the device attributes, whose answer ends the answers.
inline constexpr std::string_view kDisplayQuery = "\x1b]10;?\x1b\\\x1b]11;?\x1b\\\x1b]12;?\x1b\\\x1b[16t\x1b[c";
inline constexpr std::string_view kFocusOn = "\x1b[?1004h";
inline constexpr std::string_view kFocusOff = "\x1b[?1004l";
// Written at the end of an interactive session: every mode a program may have left on is undone.
extern const std::string_view kResetSequence;

// The detach chord: its control byte and its character (lower-cased) for the escape-sequence forms.
struct Chord {
  uint8_t control = 0x1c;
  char32_t character = U'\\';
};

// The `detach_key` setting (`ctrl+\` when unset) as a chord, or the `config` error.
Result<Chord> parse_detach_key(const std::optional<std::string>& setting);

// The count of leading bytes of `buffer` that hold no unfinished escape sequence.
size_t split_complete_escapes(std::string_view buffer);

// The keys of `buffer` without the terminal's answers (colours, cell size, device attributes),
// which go into `display`; `second` says whether the device-attributes answer was among them.
std::pair<std::string, bool> take_display_replies(std::string_view buffer, Display& display);

// Where the detach chord begins in `keys`: its control byte, its CSI-u form (ctrl alone, caps and
// num lock ignored, no release) or its modifyOtherKeys form.
std::optional<size_t> find_detach_key(std::string_view keys, const Chord& chord);

// The display as the FACTS payload and `terminal.attach`'s `display`: fg, bg, cursor, cell, each
// null when absent.
std::string display_to_json(const Display& display);

// "lost the core: …": the session's failures of the connection.
RpcError lost_core(std::string_view why);

// A DATA payload as it goes to the person's terminal: win32-input-mode switches taken out, and,
// on an interactive `console`, focus reporting switched back on after the program switched it off
// (into a pipe or a file nothing is added). Untouched (no copy) unless one of them is there.
void filter_output(std::string& payload, bool console);

// How a session ended, for its closing text.
struct Ending {
  std::optional<json::Value> close;  // the CLOSE payload that ended the stream, when JSON
  bool person_left = false;          // the chord, the end of the console's input, a control signal
  bool interactive = false;
};
std::string closing_text(std::string_view target, const Ending& ending);

}  // namespace zc::cli::attach
