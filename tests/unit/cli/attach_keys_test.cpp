// The attach client's reading of the person's terminal: cuts inside escape sequences, the
// terminal's answers kept out of the keys, the detach chord and its setting, and the session's texts.
#include <gtest/gtest.h>

#include <string>

#include "cli/attach/keys.hpp"

namespace zc::cli::attach {
namespace {

// `complete` is the number of leading bytes that can be handled now. What follows is the start of
// an unfinished sequence, to be kept until more input arrives.
struct SplitCase {
  std::string name;
  std::string buffer;
  size_t complete;
};

// In "ab" followed by ESC [1;5 the final byte is missing, so the cut falls at 2, before the ESC.
// The cut is always at the start of the unfinished sequence, not inside it, and finished sequences
// before it still count.
TEST(AttachSplit, CutsBeforeAnUnfinishedSequence) {
  // 604 bytes without a terminator are passed on whole, while the 104 bytes of the shorter title
  // are held back. The limit lies between the two, and it keeps a sequence that never ends from
  // holding up the input forever.
  const std::string title600 = "\x1b]0;" + std::string(600, 'x');
  const std::string title100 = "\x1b]0;" + std::string(100, 'x');
  const SplitCase cases[] = {
      {"plain text", "abc", 3},
      {"empty", "", 0},
      {"lone ESC at the end", "ab\x1b", 2},
      {"CSI without its final byte", "ab\x1b[1;5", 2},
      {"CSI introducer only", "a\x1b[", 1},
      {"complete CSI then text", "\x1b[1;5Ax", 7},
      {"SS3 without its key", "x\x1bO", 1},
      {"SS3 complete", "\x1bOPz", 4},
      {"OSC ended by BEL", "\x1b]11;rgb:0/0/0\x07k", 16},
      {"OSC ended by ST", "\x1b]11;x\x1b\\k", 9},
      {"OSC introducer only", "k\x1b]", 1},
      {"long OSC without end counts as complete", title600, title600.size()},
      {"short OSC without end is cut", "k" + title100, 1},
      {"DCS without end", "\x1bPq", 0},
      {"APC ended", "\x1b_a\x07", 4},
      {"ESC and any other byte", "\x1b" "7z", 3},
      {"second sequence unfinished", "\x1b[A\x1b[B\x1b[", 6},
      // ESC ESC: the first pair is ESC and a byte, then the remaining [ is plain text.
      {"escape then CSI start", "\x1b\x1b[", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(split_complete_escapes(c.buffer), c.complete) << c.name;
}

// The function removes the terminal's answers from the input, stores them in the Display it is
// given and returns the remaining keys. `done` turns true with the device attributes answer, the
// one with `?` and a final `c`. A colour answer that is complete but unreadable clears its field,
// while one without a terminator stays in the keys untouched.
TEST(AttachReplies, ColoursCellAndDeviceAttributesLeaveTheKeys) {
  struct Case {
    std::string name;
    std::string buffer;
    std::string keys;
    bool done;
    Display before;
    Display after;
  };
  // All four fields are set, so a case shows clearly whether an answer replaced a field, cleared
  // it or left it alone.
  const Display dark{.fg = "#eeeeee", .bg = "#000000", .cursor = "#ffffff", .cell = std::array<uint32_t, 2>{8, 16}};
  Display white_bg = dark;
  white_bg.bg = "#ffffff";
  Display no_bg = dark;
  no_bg.bg.reset();
  Display cell10x20 = dark;
  // The answer gives height before width, so ESC [6;20;10t is stored as width 10, height 20.
  cell10x20.cell = std::array<uint32_t, 2>{10, 20};
  Display mixed_fg = dark;
  // Two of the four digits are kept for each part: 1e1e/1e1e/2e2e becomes #1e1e2e.
  mixed_fg.fg = "#1e1e2e";
  Display cursor_ab = dark;
  cursor_ab.cursor = "#abcdef";
  const Case cases[] = {
      {"bg with ST", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\", "", false, dark, white_bg},
      {"one-digit parts clear bg", "\x1b]11;rgb:f/f/f\x07", "", false, dark, no_bg},
      {"hash form clears bg", "\x1b]11;#000000\x07", "", false, dark, no_bg},
      {"fg takes the first two digits", "a\x1b]10;rgb:1e1e/1e1e/2e2e\x07" "b", "ab", false, dark, mixed_fg},
      {"cursor in upper case", "\x1b]12;rgb:AB/CD/EF\x1b\\", "", false, dark, cursor_ab},
      {"four parts clear", "\x1b]11;rgb:00/00/00/00\x07", "", false, dark, no_bg},
      {"not hex clears", "\x1b]11;rgb:0g/00/00\x07", "", false, dark, no_bg},
      {"colour without terminator stays in the keys", "\x1b]11;rgb:00/00/00", "\x1b]11;rgb:00/00/00", false, dark,
       dark},
      {"cell size", "\x1b[6;20;10t", "", false, dark, cell10x20},
      {"cell size with one number is dropped", "x\x1b[6;20t", "x", false, dark, dark},
      {"cell size with a bad part skips it", "\x1b[6;20;zz;10t", "", false, dark, cell10x20},
      {"device attributes", "\x1b[?62;22c", "", true, dark, dark},
      {"device attributes without parameters", "q\x1b[?c", "q", true, dark, dark},
      {"other private CSI stays", "\x1b[?1;2x", "\x1b[?1;2x", false, dark, dark},
      {"everything in one read, keys between", "\x1b]10;rgb:1e1e/1e1e/2e2e\x1b\\k\x1b[6;20;10t\x1b[?1c", "k", true,
       dark, [&] {
         Display d = cell10x20;
         d.fg = "#1e1e2e";
         return d;
       }()},
      {"plain keys", "ls\r", "ls\r", false, dark, dark},
  };
  for (const auto& c : cases) {
    // The call changes the Display in place, so each case works on a copy of its starting state.
    Display d = c.before;
    auto [keys, done] = take_display_replies(c.buffer, d);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_EQ(d, c.after) << c.name;
  }
}

// Finds the byte offset where the chord begins, whichever way the terminal encodes it. The
// modifier is 1 plus a bit for each key: 5 is ctrl alone, 69 adds caps lock (64) and 133 num lock
// (128), and these match. Shift gives 6 and alt gives 7, which do not. Press and repeat events
// count, a release does not, and with two chords in the input the earlier one wins.
TEST(AttachDetach, TheDefaultChordInEachForm) {
  const Chord chord;  // ctrl+backslash
  struct Case {
    std::string name;
    std::string keys;
    std::optional<size_t> at;
  };
  const Case cases[] = {
      {"control byte", "ab\x1c" "cd", 2},
      {"CSI u", "x\x1b[92;5u", 1},
      {"CSI u with press event", "\x1b[92;5:1u", 0},
      {"CSI u with repeat event", "\x1b[92;5:2u", 0},
      {"CSI u with caps lock", "\x1b[92;69u", 0},
      {"CSI u with num lock", "\x1b[92;133u", 0},
      {"CSI u with alternate key", "\x1b[92:124;5u", 0},
      {"modifyOtherKeys", "\x1b[27;5;92~", 0},
      {"CSI u release", "\x1b[92;5:3u", std::nullopt},
      {"CSI u shift and ctrl", "\x1b[92;6u", std::nullopt},
      {"CSI u another key", "\x1b[97;5u", std::nullopt},
      {"CSI u without modifier", "\x1b[92u", std::nullopt},
      {"CSI u modifier 0", "\x1b[92;0u", std::nullopt},
      {"modifyOtherKeys with four fields", "\x1b[27;5;92;1~", std::nullopt},
      {"modifyOtherKeys with alt", "\x1b[27;7;92~", std::nullopt},
      {"unfinished CSI", "\x1b[92;5", std::nullopt},
      {"plain text", "hello", std::nullopt},
      {"first of two", "a\x1b[27;5;92~\x1c", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(find_detach_key(c.keys, chord), c.at) << c.name;
}

// The letter is folded to lower case, so ctrl+A matches code 97 as well as the control byte 0x01.
TEST(AttachDetach, ALetterChordUsesItsCodeAndControlByte) {
  auto chord = parse_detach_key(std::string("ctrl+A"));
  ASSERT_TRUE(chord);
  EXPECT_EQ(chord->control, 0x01);
  EXPECT_EQ(chord->character, U'a');
  EXPECT_EQ(find_detach_key("\x01", *chord), 0u);
  EXPECT_EQ(find_detach_key("\x1b[97;5u", *chord), 0u);
  EXPECT_EQ(find_detach_key("\x1b[27;5;97~", *chord), 0u);
  // A configured chord replaces the default one; neither form of ctrl+backslash matches now.
  EXPECT_EQ(find_detach_key("\x1c\x1b[92;5u", *chord), std::nullopt);
}

// The control byte is the low five bits of the character: `]` is 0x5d, which gives 0x1d, and `@`
// is 0x40, which gives 0x00. An unset value yields the default chord.
TEST(AttachDetach, TheSettingsThatParse) {
  struct Case {
    std::optional<std::string> setting;
    uint8_t control;
    char32_t character;
  };
  const Case cases[] = {
      {std::nullopt, 0x1c, U'\\'}, {"ctrl+\\", 0x1c, U'\\'}, {"ctrl+]", 0x1d, U']'}, {"ctrl+@", 0x00, U'@'},
      {"ctrl+[", 0x1b, U'['},      {"ctrl+^", 0x1e, U'^'},   {"ctrl+_", 0x1f, U'_'}, {"ctrl+z", 0x1a, U'z'},
  };
  for (const auto& c : cases) {
    auto chord = parse_detach_key(c.setting);
    ASSERT_TRUE(chord) << c.setting.value_or("(unset)");
    EXPECT_EQ(chord->control, c.control) << *c.setting;
    EXPECT_EQ(chord->character, c.character) << *c.setting;
  }
}

// The prefix must be exactly `ctrl+` in lower case, followed by one letter or one of the accepted
// signs. An empty setting is an error, unlike an unset one.
TEST(AttachDetach, BadSettingsAreConfigErrors) {
  for (std::string bad : {"Ctrl+a", "ctrl+1", "ctrl+shift+a", "ctrl+", "ctrl+ab", "alt+a", "ctrl+é", ""}) {
    auto chord = parse_detach_key(bad);
    ASSERT_FALSE(chord) << bad;
    EXPECT_EQ(chord.error().kind, "config");
    EXPECT_EQ(chord.error().hint, "fix ~/.config/zorvan-core/config.toml");
  }
  // A quote in the setting is escaped in the message, so the reader can tell where the value ends.
  auto chord = parse_detach_key(std::string("ctrl+\"1"));
  ASSERT_FALSE(chord);
  EXPECT_EQ(chord.error().message, "detach_key \"ctrl+\\\"1\": use a ctrl chord like \"ctrl+\\\\\" or \"ctrl+]\"");
}

// The fields keep the order fg, bg, cursor, cell, not the alphabetical order of the schemas, and
// an unset one is written as null, not left out.
TEST(AttachTexts, DisplayJsonKeepsItsOrderAndNulls) {
  EXPECT_EQ(display_to_json({}), R"({"fg":null,"bg":null,"cursor":null,"cell":null})");
  const Display d{.fg = "#010203", .bg = std::nullopt, .cursor = "#ffffff", .cell = std::array<uint32_t, 2>{9, 18}};
  EXPECT_EQ(display_to_json(d), R"({"fg":"#010203","bg":null,"cursor":"#ffffff","cell":[9,18]})");
}

// A payload takes precedence: even with the second member true, the text says finished, and
// "ended" stands in for a reason that is missing or not a string. Without a payload, a true second
// member means detached. If that is false, the third decides between the lost core text, which
// tells how to attach again, and a plain detach.
TEST(AttachTexts, ClosingTexts) {
  // Dereferences the parse result directly, which is fine only because the texts passed are valid
  // JSON literals.
  auto object = [](std::string_view text) { return *json::parse(text); };
  struct Case {
    std::string name;
    Ending ending;
    std::string text;
  };
  const Case cases[] = {
      {"reason given", {object(R"({"reason":"exited","exit_code":0})"), false, true}, "[t3 finished: exited]"},
      {"reason not text", {object(R"({"reason":7})"), false, true}, "[t3 finished: ended]"},
      {"payload not an object", {object("[1]"), true, true}, "[t3 finished: ended]"},
      {"person detached", {std::nullopt, true, true}, "[detached from t3]"},
      {"core lost", {std::nullopt, false, true}, "[lost the core; it keeps t3 running: zc attach t3]"},
      {"observer without a console", {std::nullopt, false, false}, "[detached from t3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(closing_text("t3", c.ending), c.text) << c.name;
}

TEST(AttachTexts, LostCoreAndConstants) {
  const RpcError e = lost_core("Broken pipe");
  EXPECT_EQ(e.code, -32000);
  EXPECT_EQ(e.kind, "unavailable");
  EXPECT_EQ(e.message, "lost the core: Broken pipe");
  EXPECT_EQ(e.hint, "");
  // The sizes pin the sequences byte for byte in length, so adding or dropping a code has to be
  // matched here.
  EXPECT_EQ(kDisplayQuery.size(), 32u);
  EXPECT_EQ(kResetSequence.size(), 285u);
  // The reset first ends synchronized output, then switches to the alternate screen; it closes
  // with a line break.
  EXPECT_TRUE(kResetSequence.starts_with("\x1b[?2026l\x1b[?1049h"));
  EXPECT_TRUE(kResetSequence.ends_with("\x1b]22;\x1b\\\r\n"));
}

}  // namespace
}  // namespace zc::cli::attach
