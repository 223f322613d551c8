/*
 * Handles the bytes that pass between a console and an attached terminal: it finds where input can
 * be cut, takes the console's replies out of the typed keys, looks for the detach chord and
 * filters output. The functions keep no state between calls, so a caller must hold back the bytes
 * after the cut that split_complete_escapes returns and put them before the next input. The scans
 * after it treat an unfinished escape as plain keys. parse_detach_key makes the Chord that
 * find_detach_key compares against.
 */
#include "cli/attach/keys.hpp"

#include <charconv>
#include <vector>

#include "settings/config.hpp"
#include "base/quote.hpp"
#include "base/split.hpp"
#include "base/utf8.hpp"

namespace zc::cli::attach {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// ESC 7 and ESC 8 save and restore the cursor around the mode changes, because resetting the
// scroll region (ESC [ r) moves it home. The 7 and 8 are separate literals since "\x1b7" would be
// read as one longer hex escape.
constexpr std::string_view kResetBytes =
    "\x1b[?2026l\x1b[?1049h\x1b[=0;1u\x1b[?1049l\x1b[?1047l\x1b[?47l\x1b[=0;1u\x1b[>4;0m\x1b" "7"
    "\x1b[4l\x1b[20l\x1b[?1l\x1b[?5l\x1b[?6l\x1b[?66l\x1b[?67l\x1b[?69l\x1b[?9l"
    "\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[?2004l\x1b[?2031l\x1b[?2033l\x1b[?2048l\x1b[?7h\x1b[?25h\x1b[?1007h\x1b[r\x1b" "8"
    "\x1b[0 q\x1b(B\x1b[0m\x1b]104\x1b\\\x1b]110\x1b\\\x1b]111\x1b\\\x1b]112\x1b\\\x1b]22;\x1b\\\r\n";
static_assert(kResetBytes.size() == 285);

bool is_final(char c) { return c >= 0x40 && c <= 0x7e; }

std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: a sign, a trailing character or a value past 32 bits gives
  // none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (const std::string_view field : base::Split(s, sep)) parts.push_back(field);
  return parts;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "rgb:R/G/B" with parts of at least two characters whose first two are hex digits → "#rrggbb".
std::optional<std::string> colour_answer(std::string_view answer) {
  if (!base::is_valid_utf8(answer) || !answer.starts_with("rgb:")) return std::nullopt;
  auto parts = split(answer.substr(4), '/');
  if (parts.size() != 3) return std::nullopt;
  std::string out = "#";
  for (std::string_view p : parts) {
    if (p.size() < 2 || !is_hex(p[0]) || !is_hex(p[1])) return std::nullopt;
    // Two digits per part keep the high byte of a 16-bit channel: "rgb:1E1E/2020/ffff" gives
    // "#1e20ff".
    for (char c : p.substr(0, 2)) out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  return out;
}

// Ctrl alone, whatever caps lock (64) and num lock (128) say.
bool ctrl_alone(std::string_view modifier) {
  auto m = parse_u32(modifier);
  // The modifier is sent as 1 plus its bits, and ctrl is bit 4. So "5" matches, "69" matches with
  // caps lock on, and "6" (shift too) does not; "0" wraps to a large value and fails.
  return m && ((*m - 1u) & ~uint32_t{64 | 128}) == 4;
}

}  // namespace

const std::string_view kResetSequence = kResetBytes;

Result<Chord> parse_detach_key(const std::optional<std::string>& setting) {
  const std::string text = setting.value_or("ctrl+\\");
  if (text.size() == 6 && text.starts_with("ctrl+")) {
    char c = text[5];
    // Letters are folded to lower case because the character is later compared as a decimal code;
    // the control byte is its low five bits, so "ctrl+\" gives 0x1c and code 92.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || std::string_view("@[\\]^_").find(c) != std::string_view::npos)
      return Chord{static_cast<uint8_t>(c & 0x1f), static_cast<char32_t>(c)};
  }
  return fail(RpcError::app("config",
                            "detach_key " + base::debug_quote(text) +
                                ": use a ctrl chord like \"ctrl+\\\\\" or \"ctrl+]\"",
                            settings::config::kConfigHint));
}

// Returns how many leading bytes hold no cut-off escape: "ab" followed by an unfinished ESC [ 1 ;
// 5 gives 2, and a lone ESC at the end is held back too.
size_t split_complete_escapes(std::string_view b) {
  size_t p = 0;
  for (;;) {
    const size_t esc = b.find(kEsc, p);
    if (esc == std::string_view::npos) return b.size();
    if (esc + 1 == b.size()) return esc;
    const char kind = b[esc + 1];
    if (kind == 'O') {
      if (esc + 2 == b.size()) return esc;
      p = esc + 3;
    } else if (kind == 'P' || kind == ']' || kind == '_') {
      if (esc + 2 == b.size()) return esc;
      const size_t bel = b.find(kBel, esc + 2);
      const size_t st = b.find("\x1b\\", esc + 2);
      if (bel == std::string_view::npos && st == std::string_view::npos) {
        // A string this long without its end is no answer being cut: let it through.
        return b.size() - esc - 1 > 512 ? b.size() : esc;
      }
      // The earlier terminator wins; a missing one is npos, the largest value, so it loses the
      // comparison.
      p = bel < st ? bel + 1 : st + 2;
    } else if (kind == '[') {
      size_t f = esc + 2;
      while (f < b.size() && !is_final(b[f])) ++f;
      if (f >= b.size()) return esc;
      p = f + 1;
    } else {
      p = esc + 2;
    }
  }
}

std::pair<std::string, bool> take_display_replies(std::string_view b, Display& display) {
  std::string keys;
  keys.reserve(b.size());
  bool seen = false;
  size_t i = 0;
  while (i < b.size()) {
    const std::string_view rest = b.substr(i);
    if (rest.size() >= 5 &&
        (rest.starts_with("\x1b]10;") || rest.starts_with("\x1b]11;") || rest.starts_with("\x1b]12;"))) {
      size_t end = rest.find("\x1b\\", 5);
      size_t term = 2;
      if (end == std::string_view::npos) {
        end = rest.find(kBel, 5);
        term = 1;
      }
      if (end != std::string_view::npos) {
        api::OptText& member = rest[3] == '0' ? display.fg : rest[3] == '1' ? display.bg : display.cursor;
        // An answer that is no readable colour still leaves the keys, and it empties the field.
        member = colour_answer(rest.substr(5, end - 5));
        i += end + term;
        continue;
      }
    }
    if (rest.size() > 4 && rest.starts_with("\x1b[6;")) {
      if (size_t t = rest.find('t', 4); t != std::string_view::npos) {
        std::vector<uint32_t> numbers;
        for (std::string_view part : split(rest.substr(4, t - 4), ';'))
          if (auto n = parse_u32(part)) numbers.push_back(*n);
        // The reply gives height before width, and cell stores width first: ESC [ 6 ; 18 ; 9 t
        // becomes {9, 18}.
        if (numbers.size() == 2) display.cell = std::array<uint32_t, 2>{numbers[1], numbers[0]};
        i += t + 1;
        continue;
      }
    }
    if (rest.size() > 3 && rest.starts_with("\x1b[?")) {
      size_t j = 3;
      while (j < rest.size() && ((rest[j] >= '0' && rest[j] <= '9') || rest[j] == ';')) ++j;
      if (j < rest.size() && rest[j] == 'c') {
        seen = true;
        i += j + 1;
        continue;
      }
    }
    // Whatever matched no reply is kept byte by byte, including a reply whose end has not arrived.
    keys += b[i++];
  }
  return {std::move(keys), seen};
}

std::optional<size_t> find_detach_key(std::string_view keys, const Chord& chord) {
  const std::string code = std::to_string(static_cast<uint32_t>(chord.character));
  for (size_t j = 0; j < keys.size(); ++j) {
    if (static_cast<uint8_t>(keys[j]) == chord.control) return j;
    if (keys[j] != kEsc || j + 2 >= keys.size() || keys[j + 1] != '[') continue;
    size_t f = j + 2;
    while (f < keys.size() && !is_final(keys[f])) ++f;
    if (f >= keys.size()) continue;
    const std::string_view params = keys.substr(j + 2, f - j - 2);
    if (!base::is_valid_utf8(params)) continue;
    const auto fields = split(params, ';');
    if (keys[f] == 'u' && fields.size() >= 2) {
      const std::string_view key = fields[0].substr(0, fields[0].find(':'));
      const size_t colon = fields[1].find(':');
      const std::string_view modifier = fields[1].substr(0, colon);
      const std::string_view event = colon == std::string_view::npos ? "1" : fields[1].substr(colon + 1);
      // Event 3 is a key release, which must not count as a press; a missing event means press.
      // Anything after a colon in the key field was cut off above.
      if (key == code && ctrl_alone(modifier) && event != "3") return j;
    } else if (keys[f] == '~' && fields.size() == 3) {
      if (fields[0] == "27" && fields[2] == code && ctrl_alone(fields[1])) return j;
    }
  }
  return std::nullopt;
}

std::string display_to_json(const Display& d) {
  json::Writer w;
  w.begin_object();
  // A colour that is not known is written as null, so each key is present in the object.
  for (auto [name, colour] : {std::pair{"fg", &d.fg}, {"bg", &d.bg}, {"cursor", &d.cursor}}) {
    w.key(name);
    if (*colour) w.string(**colour);
    else w.null();
  }
  w.key("cell");
  if (d.cell) {
    w.begin_array();
    w.u64((*d.cell)[0]);
    w.u64((*d.cell)[1]);
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

RpcError lost_core(std::string_view why) {
  return RpcError::app("unavailable", "lost the core: " + std::string(why));
}

void filter_output(std::string& payload, bool console) {
  for (std::string_view seq : {"\x1b[?9001h", "\x1b[?9001l"}) {
    // The search starts from the front after each erase, so a sequence formed by the joined halves
    // goes too.
    for (size_t at; (at = payload.find(seq)) != std::string::npos;) payload.erase(at, seq.size());
  }
  // Added at the end, so it takes effect after the switch-off inside the same payload.
  if (console && payload.find(kFocusOff) != std::string::npos) payload += kFocusOn;
}

std::string closing_text(std::string_view target, const Ending& ending) {
  const std::string t(target);
  // A close record outranks the other endings, even if the person also left; a missing or non-text
  // reason reads "ended". The lost-core text is left for an interactive session that ended neither
  // way.
  if (ending.close) {
    const json::Value* reason = ending.close->find("reason");
    const std::string why = reason && reason->is_string() ? reason->as_string() : "ended";
    return "[" + t + " finished: " + why + "]";
  }
  if (ending.person_left || !ending.interactive) return "[detached from " + t + "]";
  return "[lost the core; it keeps " + t + " running: zc attach " + t + "]";
}

}  // namespace zc::cli::attach
