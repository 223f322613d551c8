// Key names and the exact bytes each key sends under each keyboard mode; wheel steps in every
// mouse format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/keys.hpp"

namespace zc::vt {
namespace {

// The fields are, in order, application cursor keys, modifyOtherKeys level 2 and the kitty flags.
// Each constant below turns on at most one of them, so a changed byte can be traced to a single
// mode.
const KeyModes kLegacy{};
const KeyModes kCursorApp{true, false, 0};
const KeyModes kMok2{false, true, 0};
// The flags are bits and may be joined with |. Both older modes stay off, so the result depends on
// the kitty flags alone.
KeyModes kitty_modes(uint8_t flags) { return KeyModes{false, false, flags}; }

// Makes control bytes readable in failure output: bytes 0x21 to 0x7e stay as they are and the
// others, space included, become two hex digits in angle brackets, so ESC [ A prints as <1b>[A.
std::string hex(std::string_view s) {
  std::string out;
  // The loop variable must be unsigned. A signed char holding 0xe9 would be negative, fail the
  // range test and then print sign-extended as ffffffe9, which no longer fits the buffer below.
  for (unsigned char c : s) {
    if (c >= 0x21 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "<%02x>", c);
      out += b;
    }
  }
  return out;
}

// The expected bytes are a std::string because some keys send a NUL, which a C string could not
// hold.
struct Case {
  std::string name;
  KeyModes modes;
  std::string bytes;
};

// Runs a table through the encode_key overload that takes explicit modes, with no emulator
// involved. A refused name ends this call through ASSERT_TRUE, so the rows after it are not run,
// while wrong bytes are reported and the loop goes on.
void check(const std::vector<Case>& table) {
  for (const auto& c : table) {
    auto r = encode_key(c.name, c.modes);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    // Both sides pass through hex so that a mismatch shows ESC and NUL as text. The kitty flags
    // are cast to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(hex(*r), hex(c.bytes)) << c.name << " (ckm=" << c.modes.cursor_keys_application
                                     << " mok2=" << c.modes.modify_other_keys_2
                                     << " kitty=" << int(c.modes.kitty_flags) << ")";
  }
}

// Parsing is tested apart from encoding. KeyName lists the key code, the character, the function
// key number and the modifier bits, and the parts a key doesn't use are 0.
TEST(KeyNames, ParseTable) {
  struct P {
    std::string name;
    KeyName key;
  };
  // Names match in any letter case, and a repeated modifier counts once. opt and meta both mean
  // alt, and cmd means super. F alone is shift+f while F1 is a function key, and leading zeros in
  // the number are dropped however many there are.
  const std::vector<P> table = {
      {"a", {KeyCode::character, 'a', 0, 0}},
      // A lone capital is that letter with shift; with a modifier, case does not matter.
      {"A", {KeyCode::character, 'a', 0, mods::shift}},
      {"G", {KeyCode::character, 'g', 0, mods::shift}},
      {"Z", {KeyCode::character, 'z', 0, mods::shift}},
      {"ctrl+G", {KeyCode::character, 'g', 0, mods::ctrl}},
      {"Shift+G", {KeyCode::character, 'g', 0, mods::shift}},
      {"alt+N", {KeyCode::character, 'n', 0, mods::alt}},
      {"F", {KeyCode::character, 'f', 0, mods::shift}},
      {"F1", {KeyCode::f, 0, 1, 0}},
      {"E", {KeyCode::character, 'e', 0, mods::shift}},
      {"Esc", {KeyCode::escape, 0, 0, 0}},
      {"Ctrl+Shift+Z", {KeyCode::character, 'z', 0, mods::ctrl | mods::shift}},
      {"control+opt+meta+cmd+super+x", {KeyCode::character, 'x', 0, mods::ctrl | mods::alt | mods::super}},
      {"ctrl+ctrl+c", {KeyCode::character, 'c', 0, mods::ctrl}},
      {"7", {KeyCode::character, '7', 0, 0}},
      {"space", {KeyCode::character, ' ', 0, 0}},
      {"backslash", {KeyCode::character, '\\', 0, 0}},
      {"\\", {KeyCode::character, '\\', 0, 0}},
      {"`", {KeyCode::character, '`', 0, 0}},
      {"alt+;", {KeyCode::character, ';', 0, mods::alt}},
      {"return", {KeyCode::enter, 0, 0, 0}},
      {"ENTER", {KeyCode::enter, 0, 0, 0}},
      {"escape", {KeyCode::escape, 0, 0, 0}},
      {"del", {KeyCode::del, 0, 0, 0}},
      {"PageUp", {KeyCode::page_up, 0, 0, 0}},
      {"pgdn", {KeyCode::page_down, 0, 0, 0}},
      {"f", {KeyCode::character, 'f', 0, 0}},
      {"f1", {KeyCode::f, 0, 1, 0}},
      {"F12", {KeyCode::f, 0, 12, 0}},
      {"f05", {KeyCode::f, 0, 5, 0}},
      {"f0000000000000000000000000007", {KeyCode::f, 0, 7, 0}},
  };
  for (const auto& p : table) {
    auto k = parse_key_name(p.name);
    ASSERT_TRUE(k.has_value()) << p.name;
    EXPECT_EQ(*k, p.key) << p.name;
  }
}

// Every refusal carries the same code, kind and hint, and the message repeats the name exactly as
// typed, as with Ctrl+Nope.
TEST(KeyNames, RefusedWithOneMessage) {
  // Function keys run from 1 to 12, so f0 and f13 are refused. f4294967297 is 2^32 + 1, which
  // would wrap round to f1 in a 32-bit number. An empty part, as in ctrl++a, or a modifier with no
  // key is refused too.
  for (const std::string name :
       {"", "ctrl+", "ctrl++a", "+", "hyper+a", "f13", "f0", "f4294967297", "f1x", "ins", "kp5", "!", "\xc3\xa9",
        " ", "a b", "shift", "Ctrl+Nope", "+a", "fn"}) {
    auto r = encode_key(name, kLegacy);
    ASSERT_FALSE(r.has_value()) << name;
    // -32602 is the JSON-RPC code for invalid params.
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().kind, "invalid_params");
    EXPECT_EQ(r.error().hint, "see `zc schema`");
    EXPECT_EQ(r.error().message, "unknown key " + name + " (try enter, esc, up, ctrl+c, alt+x, f5, a)");
  }
}

// With no mode set, ctrl folds a letter into a control byte: g is 0x67, and keeping its low five
// bits gives 0x07. Shift is lost on the way, so ctrl+shift+a sends the same 0x01 as ctrl+a would.
// Alt puts an ESC in front, and super has no effect on a character.
TEST(KeyEncode, Legacy) {
  // Modified cursor and function keys carry 1 plus the modifier bits, shift 1, alt 2, ctrl 4 and
  // super 8, so all four give 16. NUL is built with std::string(1, '\0') because the literal "\0"
  // would convert to an empty string. Shift changes letters only, so shift+1 still sends 1.
  check({
      {"a", kLegacy, "a"},
      {"shift+a", kLegacy, "A"},
      {"G", kLegacy, "G"},
      {"N", kLegacy, "N"},
      {"g", kLegacy, "g"},
      {"ctrl+G", kLegacy, "\x07"},
      {"shift+1", kLegacy, "1"},
      {"enter", kLegacy, "\r"},
      {"Enter", kLegacy, "\r"},
      {"return", kLegacy, "\r"},
      {"tab", kLegacy, "\t"},
      {"shift+tab", kLegacy, "\x1b[Z"},
      {"esc", kLegacy, "\x1b"},
      {"backspace", kLegacy, "\x7f"},
      {"ctrl+backspace", kLegacy, "\x08"},
      {"alt+backspace", kLegacy, "\x1b\x7f"},
      {"alt+enter", kLegacy, "\x1b\r"},
      {"space", kLegacy, " "},
      {"backslash", kLegacy, "\\"},
      {"ctrl+c", kLegacy, "\x03"},
      {"CTRL+C", kLegacy, "\x03"},
      {"ctrl+shift+a", kLegacy, "\x01"},
      {"ctrl+space", kLegacy, std::string(1, '\0')},
      {"ctrl+2", kLegacy, std::string(1, '\0')},
      {"ctrl+[", kLegacy, "\x1b"},
      {"ctrl+backslash", kLegacy, "\x1c"},
      {"ctrl+]", kLegacy, "\x1d"},
      {"ctrl+6", kLegacy, "\x1e"},
      {"ctrl+/", kLegacy, "\x1f"},
      {"ctrl+8", kLegacy, "\x7f"},
      {"alt+x", kLegacy, "\x1bx"},
      {"alt+shift+x", kLegacy, "\x1bX"},
      {"ctrl+alt+c", kLegacy, "\x1b\x03"},
      {"super+a", kLegacy, "a"},
      {"up", kLegacy, "\x1b[A"},
      {"down", kLegacy, "\x1b[B"},
      {"right", kLegacy, "\x1b[C"},
      {"left", kLegacy, "\x1b[D"},
      {"home", kLegacy, "\x1b[H"},
      {"end", kLegacy, "\x1b[F"},
      {"insert", kLegacy, "\x1b[2~"},
      {"delete", kLegacy, "\x1b[3~"},
      {"pgup", kLegacy, "\x1b[5~"},
      {"pagedown", kLegacy, "\x1b[6~"},
      {"f1", kLegacy, "\x1bOP"},
      {"f2", kLegacy, "\x1bOQ"},
      {"f3", kLegacy, "\x1bOR"},
      {"f4", kLegacy, "\x1bOS"},
      {"f5", kLegacy, "\x1b[15~"},
      {"f05", kLegacy, "\x1b[15~"},
      {"f6", kLegacy, "\x1b[17~"},
      {"f7", kLegacy, "\x1b[18~"},
      {"f8", kLegacy, "\x1b[19~"},
      {"f9", kLegacy, "\x1b[20~"},
      {"f10", kLegacy, "\x1b[21~"},
      {"f11", kLegacy, "\x1b[23~"},
      {"f12", kLegacy, "\x1b[24~"},
      {"f", kLegacy, "f"},
      {"shift+up", kLegacy, "\x1b[1;2A"},
      {"alt+up", kLegacy, "\x1b[1;3A"},
      {"ctrl+left", kLegacy, "\x1b[1;5D"},
      {"ctrl+shift+alt+super+right", kLegacy, "\x1b[1;16C"},
      {"shift+f1", kLegacy, "\x1b[1;2P"},
      {"ctrl+f5", kLegacy, "\x1b[15;5~"},
      {"shift+delete", kLegacy, "\x1b[3;2~"},
      {"ctrl+home", kLegacy, "\x1b[1;5H"},
  });
}

// Application mode swaps ESC [ for ESC O on the arrows, home and end. A modifier brings back the
// ESC [ form, since the modifier number needs a place in the sequence.
TEST(KeyEncode, CursorKeyModeChangesOnlyUnmodifiedCursorKeys) {
  check({
      {"up", kCursorApp, "\x1bOA"},
      {"down", kCursorApp, "\x1bOB"},
      {"right", kCursorApp, "\x1bOC"},
      {"left", kCursorApp, "\x1bOD"},
      {"home", kCursorApp, "\x1bOH"},
      {"end", kCursorApp, "\x1bOF"},
      {"ctrl+up", kCursorApp, "\x1b[1;5A"},
      {"pgup", kCursorApp, "\x1b[5~"},
      {"f1", kCursorApp, "\x1bOP"},
      {"enter", kCursorApp, "\r"},
      {"a", kCursorApp, "a"},
  });
}

// The form is ESC [ 27 ; modifiers ; character ~, so ctrl+c gives 5 and 99. With shift held the
// character is the shifted one: ctrl+shift+a sends 65, where kitty mode sends 97. Shift alone on a
// letter still sends plain text, but shift+enter is encoded. Cursor keys keep their own form.
TEST(KeyEncode, ModifyOtherKeys) {
  check({
      {"a", kMok2, "a"},
      {"shift+a", kMok2, "A"},
      {"G", kMok2, "G"},
      {"ctrl+c", kMok2, "\x1b[27;5;99~"},
      {"ctrl+shift+a", kMok2, "\x1b[27;6;65~"},
      {"alt+x", kMok2, "\x1b[27;3;120~"},
      {"ctrl+1", kMok2, "\x1b[27;5;49~"},
      {"ctrl+enter", kMok2, "\x1b[27;5;13~"},
      {"shift+enter", kMok2, "\x1b[27;2;13~"},
      {"shift+tab", kMok2, "\x1b[27;2;9~"},
      {"ctrl+backspace", kMok2, "\x1b[27;5;127~"},
      {"enter", kMok2, "\r"},
      {"esc", kMok2, "\x1b"},
      {"up", kMok2, "\x1b[A"},
      {"ctrl+up", kMok2, "\x1b[1;5A"},
  });
}

// The form is ESC [ character ; modifiers u, with the unshifted character and no modifier part
// when none is held. Plain enter, tab and backspace keep their single bytes, but plain esc becomes
// 27u, because a lone ESC byte could also be the start of a sequence.
TEST(KeyEncode, KittyDisambiguate) {
  const KeyModes k = kitty_modes(kitty::disambiguate);
  check({
      {"a", k, "a"},
      {"shift+a", k, "A"},
      {"G", k, "G"},
      {"esc", k, "\x1b[27u"},
      {"alt+esc", k, "\x1b[27;3u"},
      {"ctrl+c", k, "\x1b[99;5u"},
      {"ctrl+shift+a", k, "\x1b[97;6u"},
      {"alt+x", k, "\x1b[120;3u"},
      {"super+a", k, "\x1b[97;9u"},
      {"ctrl+1", k, "\x1b[49;5u"},
      {"enter", k, "\r"},
      {"tab", k, "\t"},
      {"backspace", k, "\x7f"},
      {"shift+enter", k, "\x1b[13;2u"},
      {"ctrl+tab", k, "\x1b[9;5u"},
      {"shift+tab", k, "\x1b[9;2u"},
      {"alt+backspace", k, "\x1b[127;3u"},
      {"up", k, "\x1b[A"},
      {"ctrl+up", k, "\x1b[1;5A"},
      {"f1", k, "\x1bOP"},
      {"f5", k, "\x1b[15~"},
      // Event types alone change nothing for a press.
      {"ctrl+c", kitty_modes(kitty::event_types), "\x03"},
      // Kitty flags win over modifyOtherKeys.
      {"ctrl+c", KeyModes{false, true, kitty::disambiguate}, "\x1b[99;5u"},
  });
  // DECCKM still applies to unmodified cursor keys when only disambiguating.
  check({{"up", KeyModes{true, false, kitty::disambiguate}, "\x1bOA"}});
}

// Now plain text, enter, tab and backspace become sequences too. Cursor keys and f1 use ESC [ even
// when application cursor keys are on. f3 takes 13~ instead of R, which would look like a cursor
// position report.
TEST(KeyEncode, KittyAllKeysAsEscapes) {
  const KeyModes k = kitty_modes(kitty::disambiguate | kitty::all_as_escapes);
  // Alternate keys add the shifted character after a colon, 97:65 for shift+a. shift+1 gets none,
  // as only letters have a shifted form here.
  const KeyModes alt = kitty_modes(kitty::all_as_escapes | kitty::alternate_keys);
  // Associated text is the third field, so a plain a leaves the modifier field empty: 97;;97. Keys
  // that type no text, such as ctrl+a and enter, leave it out.
  const KeyModes text = kitty_modes(kitty::all_as_escapes | kitty::associated_text);
  // 31 is 1 + 2 + 4 + 8 + 16, all five kitty flags at once.
  const KeyModes full = kitty_modes(31);
  check({
      {"a", k, "\x1b[97u"},
      {"shift+a", k, "\x1b[97;2u"},
      {"G", k, "\x1b[103;2u"},
      {"space", k, "\x1b[32u"},
      {"enter", k, "\x1b[13u"},
      {"tab", k, "\x1b[9u"},
      {"backspace", k, "\x1b[127u"},
      {"esc", k, "\x1b[27u"},
      {"ctrl+c", k, "\x1b[99;5u"},
      {"up", k, "\x1b[A"},
      {"up", KeyModes{true, false, kitty::all_as_escapes}, "\x1b[A"},
      {"shift+up", k, "\x1b[1;2A"},
      {"home", k, "\x1b[H"},
      {"f1", k, "\x1b[P"},
      {"ctrl+f1", k, "\x1b[1;5P"},
      {"f3", k, "\x1b[13~"},
      {"shift+f3", k, "\x1b[13;2~"},
      {"f12", k, "\x1b[24~"},
      {"delete", k, "\x1b[3~"},
      {"shift+a", alt, "\x1b[97:65;2u"},
      {"shift+1", alt, "\x1b[49;2u"},
      {"ctrl+shift+a", alt, "\x1b[97:65;6u"},
      {"a", text, "\x1b[97;;97u"},
      {"shift+a", text, "\x1b[97;2;65u"},
      {"ctrl+a", text, "\x1b[97;5u"},
      {"enter", text, "\x1b[13u"},
      {"shift+a", full, "\x1b[97:65;2;65u"},
      {"G", full, "\x1b[103:71;2;71u"},
  });
}

// The last two values are the cell size in pixels, 10 wide and 20 high, and they matter only to
// the sgr_pixels row.
MouseModes mouse(MouseEvent e, MouseFormat f, int cols = 80, int rows = 24) {
  return MouseModes{e, f, cols, rows, 10, 20};
}

// Every tracking mode except none reports the wheel, and an empty string means there is nothing to
// send.
TEST(Wheel, EveryFormat) {
  struct W {
    MouseModes m;
    bool up;
    std::string bytes;
  };
  // Wheel up is button 64 and down is 65. X10 and UTF-8 add 32 to all three values, so 64, 41 and
  // 13 become 96, 73 and 45, while urxvt adds it to the button only. At 444 columns the middle is
  // 223, and 223 + 32 = 255 still fits a byte; at 446 it is 224, so nothing is sent. UTF-8 stops
  // at two-byte characters, up to 2047, which 2501 + 32 exceeds. SGR writes decimals and has no
  // such limit.
  const std::vector<W> table = {
      // Middle cell of 80x24: column 41, row 13 (1-based).
      {mouse(MouseEvent::normal, MouseFormat::sgr), true, "\x1b[<64;41;13M"},
      {mouse(MouseEvent::normal, MouseFormat::sgr), false, "\x1b[<65;41;13M"},
      {mouse(MouseEvent::any, MouseFormat::sgr), true, "\x1b[<64;41;13M"},
      {mouse(MouseEvent::button, MouseFormat::sgr), true, "\x1b[<64;41;13M"},
      {mouse(MouseEvent::x10, MouseFormat::sgr), true, "\x1b[<64;41;13M"},
      {mouse(MouseEvent::normal, MouseFormat::x10), true, std::string("\x1b[M") + char(96) + char(73) + char(45)},
      {mouse(MouseEvent::normal, MouseFormat::x10), false, std::string("\x1b[M") + char(97) + char(73) + char(45)},
      {mouse(MouseEvent::normal, MouseFormat::utf8), true, std::string("\x1b[M") + char(96) + char(73) + char(45)},
      {mouse(MouseEvent::normal, MouseFormat::urxvt), true, "\x1b[96;41;13M"},
      {mouse(MouseEvent::normal, MouseFormat::urxvt), false, "\x1b[97;41;13M"},
      {mouse(MouseEvent::normal, MouseFormat::sgr_pixels), true, "\x1b[<64;401;241M"},
      // Odd sizes round the middle down; a 1x1 terminal has its one cell.
      {mouse(MouseEvent::normal, MouseFormat::sgr, 81, 25), true, "\x1b[<64;41;13M"},
      {mouse(MouseEvent::normal, MouseFormat::sgr, 1, 1), true, "\x1b[<64;1;1M"},
      // Wide terminals: X10 can write coordinates up to 223, UTF-8 beyond as two-byte characters.
      {mouse(MouseEvent::normal, MouseFormat::x10, 400, 24), true, std::string("\x1b[M") + char(96) + char(233) + char(45)},
      {mouse(MouseEvent::normal, MouseFormat::x10, 444, 24), true, std::string("\x1b[M") + char(96) + char(255) + char(45)},
      {mouse(MouseEvent::normal, MouseFormat::x10, 446, 24), true, ""},
      {mouse(MouseEvent::normal, MouseFormat::utf8, 400, 24), true,
       std::string("\x1b[M") + char(96) + "\xc3\xa9" + char(45)},  // column 201 + 32 = U+00E9
      {mouse(MouseEvent::normal, MouseFormat::utf8, 5000, 24), true, ""},
      {mouse(MouseEvent::normal, MouseFormat::sgr, 5000, 24), true, "\x1b[<64;2501;13M"},
      // No mouse reporting: nothing to send, in any format.
      {mouse(MouseEvent::none, MouseFormat::sgr), true, ""},
      {mouse(MouseEvent::none, MouseFormat::x10), false, ""},
  };
  // Rows have no names, so a failure gives the index, counted from 0.
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(hex(wheel_bytes(table[i].up, table[i].m)), hex(table[i].bytes)) << "row " << i;
  }
}

}  // namespace
}  // namespace zc::vt
