/*
 * Turns a key name or a wheel step into the byte string a program would read, using nothing but
 * the arguments, so no state lives between calls. A name is first parsed into a key code plus a
 * modifier mask. When the kitty flags ask for it the key then goes to the kitty encoder, whose
 * empty result means "no special form here" and hands the key on to the legacy encoder. An empty
 * result from the legacy encoder is final, and the overload taking a name reports it as an unknown
 * key. Wheel steps take a separate path that works out the middle cell and writes it in the chosen
 * mouse format.
 */
#include "vt/keys.hpp"

#include <optional>

namespace zc::vt {

namespace {

constexpr std::string_view kEsc = "\x1b";

RpcError unknown_key(std::string_view name) {
  return RpcError::invalid_params("unknown key " + std::string(name) +
                                  " (try enter, esc, up, ctrl+c, alt+x, f5, a)");
}

// Expects a lower-cased word, which parse_key_name supplies. An empty word matches nothing, so a
// leading or doubled '+' makes the name fail.
std::optional<uint16_t> modifier_bit(std::string_view w) {
  if (w == "shift") return mods::shift;
  if (w == "ctrl" || w == "control") return mods::ctrl;
  if (w == "alt" || w == "opt" || w == "meta") return mods::alt;
  if (w == "super" || w == "cmd") return mods::super;
  return std::nullopt;
}

struct Word {
  std::string_view name;
  KeyCode code;
  char ch;
};
// Names must be lower-case, since they are compared whole with lower-cased input. Space can be
// named only by its word, as a literal blank is not in kPunctuation.
constexpr Word kWords[] = {
    {"space", KeyCode::character, ' '},   {"backslash", KeyCode::character, '\\'},
    {"enter", KeyCode::enter, 0},         {"return", KeyCode::enter, 0},
    {"tab", KeyCode::tab, 0},             {"esc", KeyCode::escape, 0},
    {"escape", KeyCode::escape, 0},       {"backspace", KeyCode::backspace, 0},
    {"del", KeyCode::del, 0},             {"delete", KeyCode::del, 0},
    {"insert", KeyCode::insert, 0},       {"home", KeyCode::home, 0},
    {"end", KeyCode::end, 0},             {"pgup", KeyCode::page_up, 0},
    {"pageup", KeyCode::page_up, 0},      {"pgdn", KeyCode::page_down, 0},
    {"pagedown", KeyCode::page_down, 0},  {"up", KeyCode::up, 0},
    {"down", KeyCode::down, 0},           {"left", KeyCode::left, 0},
    {"right", KeyCode::right, 0},
};
// '+' is absent because parse_key_name splits on it.
constexpr std::string_view kPunctuation = "',-./;=[\\]`";

// The xterm modifier parameter: 1 + shift 1 + alt 2 + ctrl 4 + super 8.
int mod_param(uint16_t m) {
  // The weights differ from the mods bits (ctrl is 2 there but 4 here), so the mask cannot simply
  // be added to 1. Ctrl+shift gives 1 + 1 + 4 = 6.
  return 1 + ((m & mods::shift) ? 1 : 0) + ((m & mods::alt) ? 2 : 0) + ((m & mods::ctrl) ? 4 : 0) +
         ((m & mods::super) ? 8 : 0);
}

// The control byte of ctrl+character in the classic table, if the character has one.
std::optional<char> ctrl_byte(char c) {
  // The optional keeps "no control byte" apart from a real NUL, which ctrl+space produces. Letters
  // count from 1, so 'c' gives 3.
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 1);
  switch (c) {
    case ' ': case '2': case '`': return '\x00';
    case '3': case '[': return '\x1b';
    case '4': case '\\': return '\x1c';
    case '5': case ']': return '\x1d';
    case '6': return '\x1e';
    case '7': case '-': case '/': return '\x1f';
    case '8': return '\x7f';
    default: return std::nullopt;
  }
}

// Unmodified legacy bytes, and the CSI form of function keys (number and final byte).
struct Functional {
  int number;    // 1 for the letter forms (CSI 1 ; m X), else the "~" number
  char final;    // 'A'.., 'H', 'F', 'P'.., or '~'
  bool ss3;      // unmodified form is SS3 X (F1-F4), or SS3 under DECCKM (arrows, home, end)
  bool cursor;   // follows DECCKM
};

// Returns nullopt for characters, enter, tab, escape and backspace, which the encoders then handle
// themselves. For KeyCode::f, fn must be 1..12, because it indexes the tables below;
// parse_key_name enforces that.
std::optional<Functional> functional(const KeyName& k) {
  switch (k.code) {
    case KeyCode::up: return Functional{1, 'A', false, true};
    case KeyCode::down: return Functional{1, 'B', false, true};
    case KeyCode::right: return Functional{1, 'C', false, true};
    case KeyCode::left: return Functional{1, 'D', false, true};
    case KeyCode::home: return Functional{1, 'H', false, true};
    case KeyCode::end: return Functional{1, 'F', false, true};
    case KeyCode::insert: return Functional{2, '~', false, false};
    case KeyCode::del: return Functional{3, '~', false, false};
    case KeyCode::page_up: return Functional{5, '~', false, false};
    case KeyCode::page_down: return Functional{6, '~', false, false};
    case KeyCode::f: {
      // Indexed by fn; the numbering skips 16 and 22, so F5 is 15, F6 is 17 and F11 is 23. Entries
      // 1 to 4 are not read, as those keys return their letter form first.
      static constexpr int numbers[] = {0, 1, 1, 1, 1, 15, 17, 18, 19, 20, 21, 23, 24};
      static constexpr char finals[] = {0, 'P', 'Q', 'R', 'S'};
      if (k.fn >= 1 && k.fn <= 4) return Functional{1, finals[k.fn], true, false};
      return Functional{numbers[k.fn], '~', false, false};
    }
    default: return std::nullopt;
  }
}

std::string csi_functional(const Functional& f, uint16_t m) {
  std::string s = "\x1b[";
  // A modifier is the second parameter, so the number must be written before it even when it is 1:
  // ctrl+up is CSI 1;5A, plain up is CSI A. Delete keeps its number either way: CSI 3~, or CSI
  // 3;2~ with shift.
  if (m != 0) {
    s += std::to_string(f.number) + ";" + std::to_string(mod_param(m));
  } else if (f.final == '~') {
    s += std::to_string(f.number);
  }
  s += f.final;
  return s;
}

// The code a key has in the CSI u forms: its unshifted codepoint.
int key_codepoint(const KeyName& k) {
  switch (k.code) {
    case KeyCode::character: return static_cast<unsigned char>(k.ch);
    case KeyCode::enter: return 13;
    case KeyCode::tab: return 9;
    case KeyCode::escape: return 27;
    case KeyCode::backspace: return 127;
    default: return 0;
  }
}

// The text a key types: its character, a letter upper-cased under shift; none with ctrl or alt.
std::string key_text(const KeyName& k) {
  // Super does not suppress the text; only ctrl and alt do.
  if (k.code != KeyCode::character || (k.mods & (mods::ctrl | mods::alt))) return {};
  char c = k.ch;
  if ((k.mods & mods::shift) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::string(1, c);
}

// With all the relevant flags set, shift+a becomes CSI 97:65;2;65u: the codepoint and its shifted
// form, the modifiers, then the text.
std::string kitty_csi_u(const KeyName& k, uint8_t flags) {
  const int cp = key_codepoint(k);
  std::string s = "\x1b[" + std::to_string(cp);
  if ((flags & kitty::alternate_keys) && (k.mods & mods::shift) && k.code == KeyCode::character &&
      k.ch >= 'a' && k.ch <= 'z') {
    s += ':';
    s += std::to_string(k.ch - 'a' + 'A');
  }
  const std::string text = (flags & kitty::associated_text) && (flags & kitty::all_as_escapes)
                               ? key_text(k)
                               : std::string();
  const int m = mod_param(k.mods);
  if (!text.empty()) {
    s += ";";
    // The modifier field may stay empty but its semicolon must remain, or the text would be read
    // as modifiers. Plain a gives CSI 97;;97u.
    if (m != 1) s += std::to_string(m);
    s += ';';
    s += std::to_string(static_cast<unsigned char>(text[0]));
  } else if (m != 1) {
    s += ';';
    s += std::to_string(m);
  }
  s += "u";
  return s;
}

std::string encode_kitty(const KeyName& k, const KeyModes& modes) {
  const uint8_t flags = modes.kitty_flags;
  const bool all = flags & kitty::all_as_escapes;
  if (auto f = functional(k)) {
    if (!all) return {};  // the caller falls back to the legacy form
    // F3's letter form would read as a cursor position report.
    if (k.code == KeyCode::f && k.fn == 3) return csi_functional(Functional{13, '~', false, false}, k.mods);
    // Cursor key mode is not consulted here, so an unmodified arrow is CSI A rather than SS3 A.
    return csi_functional(*f, k.mods);
  }
  if (all) return kitty_csi_u(k, flags);
  const uint16_t m = k.mods;
  switch (k.code) {
    case KeyCode::escape:
      // Even unmodified, escape is sent as CSI 27u, because a bare ESC byte could also be the
      // start of a sequence.
      return kitty_csi_u(k, flags);
    case KeyCode::enter:
    case KeyCode::tab:
    case KeyCode::backspace:
      // Unmodified they keep their legacy bytes, so a shell stays usable after a crash.
      return m == 0 ? std::string() : kitty_csi_u(k, flags);
    default:
      // Text keys: plain and shifted ones type their text; other modifiers get CSI u.
      return (m & ~mods::shift) == 0 ? std::string() : kitty_csi_u(k, flags);
  }
}

std::string encode_legacy(const KeyName& k, const KeyModes& modes) {
  const uint16_t m = k.mods;
  if (auto f = functional(k)) {
    // SS3 has no room for modifiers, so a modified key takes the CSI form: F1 is SS3 P, shift+F1
    // is CSI 1;2P.
    if (m == 0 && (f->ss3 || (f->cursor && modes.cursor_keys_application))) {
      return std::string("\x1bO") + f->final;
    }
    return csi_functional(*f, m);
  }
  const bool ctrl = m & mods::ctrl;
  const bool alt = m & mods::alt;
  // Shift alone on a character is left out, so it still types its text below. Ctrl+shift+a gives
  // CSI 27;6;65~, with the upper-case codepoint.
  if (modes.modify_other_keys_2 && (ctrl || alt || ((m & mods::shift) && k.code != KeyCode::character))) {
    int cp = key_codepoint(k);
    if (k.code == KeyCode::character && (m & mods::shift) && k.ch >= 'a' && k.ch <= 'z') cp = k.ch - 'a' + 'A';
    return "\x1b[27;" + std::to_string(mod_param(m)) + ";" + std::to_string(cp) + "~";
  }
  // Alt is sent as an ESC before the key's own bytes, so alt+x is ESC x.
  const std::string prefix = alt ? std::string(kEsc) : std::string();
  switch (k.code) {
    case KeyCode::enter: return prefix + "\r";
    case KeyCode::tab: return prefix + ((m & mods::shift) ? "\x1b[Z" : "\t");
    case KeyCode::escape: return prefix + "\x1b";
    case KeyCode::backspace: return prefix + (ctrl ? "\x08" : "\x7f");
    default: break;
  }
  // A character key.
  if (ctrl) {
    // Shift plays no part here: ctrl+shift+c and ctrl+c both give 0x03.
    const auto b = ctrl_byte(k.ch);
    if (!b) return {};  // no control byte exists for it
    // Built by count, so the NUL of ctrl+space makes a string of length one, which callers do not
    // mistake for the empty "no encoding" result.
    return prefix + std::string(1, *b);
  }
  char c = k.ch;
  if ((m & mods::shift) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return prefix + std::string(1, c);
}

}  // namespace

Result<KeyName> parse_key_name(std::string_view name) {
  // Names are read without regard to case, but a lone capital means the shifted letter: `G` in vim
  // is not `g`.
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z')
    return KeyName{KeyCode::character, static_cast<char>(name[0] - 'A' + 'a'), 0, mods::shift};
  // Case is lost from here on, so "ctrl+C" is ctrl+c without shift.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  KeyName key;
  std::string_view rest = lower;
  // Peels off one modifier per '+'. Order does not matter and repeats are harmless, since the bits
  // are or-ed together.
  while (true) {
    const size_t plus = rest.find('+');
    if (plus == std::string_view::npos) break;
    const auto bit = modifier_bit(rest.substr(0, plus));
    if (!bit) return fail(unknown_key(name));
    key.mods |= *bit;
    rest.remove_prefix(plus + 1);
  }
  const std::string_view piece = rest;
  // Catches an empty name and one ending in '+', and makes reading piece[0] below valid.
  if (piece.empty()) return fail(unknown_key(name));
  if (piece.size() == 1 && ((piece[0] >= 'a' && piece[0] <= 'z') || (piece[0] >= '0' && piece[0] <= '9'))) {
    key.ch = piece[0];
    return key;
  }
  if (piece.size() == 1 && kPunctuation.find(piece[0]) != std::string_view::npos) {
    key.ch = piece[0];
    return key;
  }
  for (const auto& w : kWords) {
    if (w.name == piece) {
      key.code = w.code;
      key.ch = w.ch;
      return key;
    }
  }
  // A lone "f" was already taken as a letter above.
  if (piece[0] == 'f' && piece.size() > 1) {
    uint64_t n = 0;
    for (char c : piece.substr(1)) {
      if (c < '0' || c > '9') return fail(unknown_key(name));
      n = n * 10 + static_cast<uint64_t>(c - '0');
      // Checked per digit so a long run of digits cannot wrap n around into 1..12.
      if (n > 0xFFFFFFFFull) return fail(unknown_key(name));
    }
    if (n < 1 || n > 12) return fail(unknown_key(name));
    key.code = KeyCode::f;
    key.fn = static_cast<uint8_t>(n);
    return key;
  }
  return fail(unknown_key(name));
}

std::string encode_key(const KeyName& key, const KeyModes& modes) {
  // The other kitty flags do not select this path by themselves; they only refine its output.
  if (modes.kitty_flags & (kitty::disambiguate | kitty::all_as_escapes)) {
    std::string s = encode_kitty(key, modes);
    if (!s.empty()) return s;
  }
  return encode_legacy(key, modes);
}

Result<std::string> encode_key(std::string_view name, const KeyModes& modes) {
  auto key = parse_key_name(name);
  if (!key) return fail(key.error());
  std::string bytes = encode_key(*key, modes);
  // For example, ctrl+9 parses but has no control byte, so in plain legacy mode it ends here.
  if (bytes.empty()) return fail(unknown_key(name));
  return bytes;
}

namespace {

// One coordinate or button value in the X10 (one byte) and UTF-8 (up to two bytes) formats.
bool put_coded(std::string& s, int value, bool utf8) {
  // The offset of 32 limits a value to 223 in one byte and to 2015 in UTF-8 form. There, 200
  // becomes 232 and is written as C3 A8. On failure s may already hold earlier values, so the
  // caller must discard it.
  const int v = value + 32;
  if (!utf8) {
    if (v > 255) return false;
    s += static_cast<char>(v);
    return true;
  }
  if (v < 0x80) {
    s += static_cast<char>(v);
  } else if (v < 0x800) {
    s += static_cast<char>(0xC0 | (v >> 6));
    s += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string wheel_bytes(bool up, const MouseModes& m) {
  if (m.event == MouseEvent::none) return {};
  // Sizes are raised to at least 1, which keeps the divisions below from dividing by zero and the
  // last column and row from going negative.
  const int cols = m.cols < 1 ? 1 : m.cols;
  const int rows = m.rows < 1 ? 1 : m.rows;
  const uint32_t w = m.cell_width == 0 ? 1 : m.cell_width;
  const uint32_t h = m.cell_height == 0 ? 1 : m.cell_height;
  // One pixel inside the top-left corner of the middle cell.
  const uint64_t px = uint64_t(w) * uint64_t(cols / 2) + 1;
  const uint64_t py = uint64_t(h) * uint64_t(rows / 2) + 1;
  uint64_t col = px / w;
  uint64_t row = py / h;
  // With cells one pixel wide, the extra pixel lands in the next column, which on a one-column
  // screen would lie outside it. At 80x24 with 10x20 cells, px is 401 and py 241, giving cell
  // 41;13.
  if (col > uint64_t(cols - 1)) col = uint64_t(cols - 1);
  if (row > uint64_t(rows - 1)) row = uint64_t(rows - 1);
  const int x = static_cast<int>(col) + 1;  // 1-based cell
  const int y = static_cast<int>(row) + 1;
  const int button = up ? 64 : 65;

  std::string s;
  switch (m.format) {
    case MouseFormat::sgr:
      return "\x1b[<" + std::to_string(button) + ";" + std::to_string(x) + ";" + std::to_string(y) + "M";
    case MouseFormat::sgr_pixels:
      return "\x1b[<" + std::to_string(button) + ";" + std::to_string(px) + ";" + std::to_string(py) + "M";
    case MouseFormat::urxvt:
      // This format adds 32 to the button only, so wheel up is 96 while the coordinates stay plain
      // decimal.
      return "\x1b[" + std::to_string(button + 32) + ";" + std::to_string(x) + ";" + std::to_string(y) + "M";
    case MouseFormat::x10:
    case MouseFormat::utf8: {
      const bool utf8 = m.format == MouseFormat::utf8;
      s = "\x1b[M";
      // One value out of range drops the whole report, so a partial sequence is not sent. In X10
      // format this happens when the middle column or row is past 223.
      if (!put_coded(s, button, utf8) || !put_coded(s, x, utf8) || !put_coded(s, y, utf8)) return {};
      return s;
    }
  }
  return {};
}

}  // namespace zc::vt
