// The screen model: wraps, scrollback, both screens, wide characters, swallowed strings, repaint.
#include <gtest/gtest.h>

#include <string>

#include "emu_testutil.hpp"
#include "vt/emulator.hpp"
#include "vt/screen_store.hpp"
#include "vt/shadow.hpp"

namespace zc::vt {
namespace {

using testutil::picture;

// Drives Emulator with short byte streams and checks what its screen model keeps: cells, wrap
// marks, history, styles, links and cursor. Several tables run each case twice, once in a single
// write and once byte by byte, since input may be cut at any point and must end in the same state.
// The repaint tests play the bytes made by one emulator into another and compare the two. The
// restore tests fill an emulator's rows or history directly, and then need replay_muted() to put
// cursor and pen in place or recount_history() to bring the byte count and limit up to date.
std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Screen, SoftWrapJoinsInPlainText) {
  auto emu = Emulator::create(10, 4);
  emu.write("0123456789abcdef\r\nnext line\r\n");
  const auto lines = emu.screen_lines();
  EXPECT_EQ(lines[0], "0123456789");
  EXPECT_EQ(lines[1], "abcdef    ");
  // plain_text joins rows that carry a wrap mark, so 16 characters in 10 columns read as one line;
  // blanks at the end of a line and empty rows at the end are left out.
  EXPECT_EQ(emu.plain_text(), "0123456789abcdef\nnext line");
  EXPECT_TRUE(emu.screen().active().at(0).wrap);
  EXPECT_TRUE(emu.screen().active().at(1).wrap_continuation);
  EXPECT_FALSE(emu.screen().active().at(1).wrap);
}

TEST(Screen, HardBreakAtTheLastColumnIsNotAWrap) {
  // Text that fills a row exactly, then CR LF: two lines, not one.
  auto emu = Emulator::create(5, 3);
  // Five characters in five columns only leave a wrap pending. The carriage return cancels it, so
  // the row never gets its wrap mark.
  emu.write("abcde");
  emu.write("\r\n");
  emu.write("fg");
  EXPECT_EQ(emu.plain_text(), "abcde\nfg");
  EXPECT_FALSE(emu.screen().active().at(0).wrap);
}

TEST(Screen, WrapDetectedAcrossWritesAndScrolls) {
  // The wrapping character comes in a later write and makes the screen scroll.
  auto emu = Emulator::create(4, 2);
  emu.write("xx\r\n");
  emu.write("abcd");
  // The e wraps from the bottom row, which scrolls xx into history. The wrap mark has to go with
  // abcd to its new row, or the text would come out as two lines.
  emu.write("ef");
  EXPECT_EQ(emu.plain_text(), "xx\nabcdef");
  EXPECT_EQ(emu.screen().history_size(), 1u);
}

TEST(Screen, WrapIntoHistoryOnOneRowScreen) {
  auto emu = Emulator::create(3, 1);
  // On one row every wrap scrolls: abc and def pass into history with their marks, so plain_text
  // can still join them with g.
  emu.write("abcdefg\r\nxy");
  EXPECT_EQ(emu.plain_text(), "abcdefg\nxy");
}

TEST(Screen, WideCharacterAtLastColumnWraps) {
  auto emu = Emulator::create(5, 3);
  emu.write("abcd\xe4\xb8\xad" "e");  // 中 does not fit in the last column
  const auto& g = emu.screen().active();
  // spacer_head marks a last column left empty for a wide character that moved down, so the plain
  // text gets no blank between d and the character.
  EXPECT_EQ(g.at(0).cells[4].wide(), Wide::spacer_head);
  EXPECT_EQ(g.at(1).cells[0].wide(), Wide::wide);
  EXPECT_EQ(g.at(1).cells[1].wide(), Wide::spacer_tail);
  EXPECT_EQ(emu.plain_text(), "abcd\xe4\xb8\xad" "e");
  EXPECT_EQ(emu.screen_lines()[1], "\xe4\xb8\xad" "e  ");
  EXPECT_EQ(emu.cursor().col, 3);
}

TEST(Screen, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  auto emu = Emulator::create(6, 2);
  emu.write("\xe4\xb8\xad\xe6\x96\x87\x1b[1;2Hx");
  EXPECT_EQ(rstrip(emu.screen_lines()[0]), " x\xe6\x96\x87");
}

// No half of a wide character is ever left alone: a spacer with nothing before it would make
// text skip its column, a first half with no spacer would draw over its neighbour.
std::string broken_wide_pair(const Emulator& e) {
  const auto& g = e.screen().active();
  for (int y = 0; y < e.rows(); ++y) {
    const auto& cells = g.at(y).cells;
    for (int x = 0; x < e.cols(); ++x) {
      const auto i = static_cast<std::size_t>(x);
      if (cells[i].wide() == Wide::spacer_tail && (x == 0 || cells[i - 1].wide() != Wide::wide))
        return "spacer alone at " + std::to_string(y) + "," + std::to_string(x);
      if (cells[i].wide() == Wide::wide && (x + 1 == e.cols() || cells[i + 1].wide() != Wide::spacer_tail))
        return "first half alone at " + std::to_string(y) + "," + std::to_string(x);
    }
  }
  return "";
}

TEST(Screen, CuttingAWideCharacterBlanksBothHalves) {
  // 中 and 文 take two columns each.
  const std::string zh = "\xe4\xb8\xad", wen = "\xe6\x96\x87", E = "\x1b";
  struct Case {
    const char* name;
    int cols;
    std::string input, line;  // the first row, trailing blanks trimmed
  };
  // In the six-column case the insert would move the pair from columns 5 and 6 to 6 and 7; half of
  // it would fall off, so column 6 is blanked. An insert inside a pair blanks both halves and
  // shifts what follows: three blanks then stand before the second character.
  for (const auto& c : std::vector<Case>{
           {"first half, CR, a", 10, zh + "\ra", "a"},
           {"first half, CR, ab", 10, zh + "\rab", "ab"},
           {"first half, CR, abc over two", 10, zh + wen + "\rabc", "abc"},
           {"first half, CR, a, then wide", 10, zh + "\ra" + wen, "a" + wen},
           {"second half", 10, zh + E + "[1;2Ha", " a"},
           {"second half, then the next first half", 10, zh + wen + E + "[1;2Hab", " ab"},
           {"insert mode in the second half", 10, zh + E + "[1;2H" + E + "[4ha", " a"},
           {"insert mode before a wide character", 10, zh + E + "[1;1H" + E + "[4ha", "a" + zh},
           {"insert in the second half", 10, zh + wen + E + "[1;2H" + E + "[@", "   " + wen},
           {"insert pushes a first half off the edge", 6, "abcd" + zh + E + "[1;1H" + E + "[@", " abcd"},
           {"delete at a first half", 10, "a" + zh + "b" + E + "[1;2H" + E + "[P", "a b"},
           {"delete before a wide character", 10, "a" + zh + E + "[1;1H" + E + "[P", zh},
           {"erase the second half", 10, zh + wen + E + "[1;2H" + E + "[X", "  " + wen},
           {"erase the first half", 10, zh + wen + E + "[1;3H" + E + "[X", zh},
           {"erase to the end from a second half", 10, zh + wen + E + "[1;4H" + E + "[K", zh},
           {"erase to the start onto a first half", 10, zh + wen + "x" + E + "[1;3H" + E + "[1K", "    x"},
       }) {
    for (bool split : {false, true}) {
      auto emu = Emulator::create(static_cast<std::uint16_t>(c.cols), 3);
      if (split) {
        for (char ch : c.input) emu.write(std::string_view(&ch, 1));
      } else {
        emu.write(c.input);
      }
      EXPECT_EQ(rstrip(emu.screen_lines()[0]), c.line) << c.name << (split ? " (byte by byte)" : "");
      // Text alone may not show a stray half, because a spacer is skipped when text is made, so
      // the cells are checked as well.
      EXPECT_EQ(broken_wide_pair(emu), "") << c.name << (split ? " (byte by byte)" : "");
    }
  }
}

TEST(Screen, WideThenCombinedCharacterFinishes) {
  // Once made an earlier version loop for ever: narrow, wide, then a letter with a combining mark.
  const std::string in = "a\xe4\xb8\xad" "e\xcc\x81\r\n";
  // Width 3 makes the letter wrap after a full row, width 4 puts it in the last column with a wrap
  // pending when its mark comes, and 5 and 10 leave room.
  for (int cols : {3, 4, 5, 10}) {
    for (bool split : {false, true}) {
      auto emu = Emulator::create(static_cast<std::uint16_t>(cols), 4);
      if (split) {
        for (char ch : in) emu.write(std::string_view(&ch, 1));
      } else {
        emu.write(in);
      }
      EXPECT_EQ(emu.plain_text(), "a\xe4\xb8\xad" "e\xcc\x81") << cols << (split ? " byte by byte" : "");
      EXPECT_EQ(broken_wide_pair(emu), "") << cols;
    }
  }
}

TEST(Screen, RepeatFinishesWhateverCameBefore) {
  // libvterm steps a repeat by the last glyph's width, which is 0 before any glyph.
  const std::string E = "\x1b", zh = "\xe4\xb8\xad";
  struct Case {
    const char* name;
    std::string input, line;  // "?": any
  };
  for (const auto& c : std::vector<Case>{
           {"nothing printed yet", E + "[b", ""},
           {"after a scroll", E + "[S" + E + "[b", ""},
           {"after a lone combining mark", "\xcc\x81" + E + "[b", "?"},
           {"after a reset", "x" + E + "c" + E + "[3b", ""},
           {"repeats a letter", "a" + E + "[3b", "aaaa"},
           {"repeats a wide character", zh + E + "[b", zh + zh},
           // xterm repeats only a graphic character right before the REP.
           {"nothing after a carriage return", "a\r" + E + "[2b", "a"},
       }) {
    for (bool split : {false, true}) {
      auto emu = Emulator::create(10, 3);
      if (split) {
        for (char ch : c.input) emu.write(std::string_view(&ch, 1));
      } else {
        emu.write(c.input);
      }
      // Finishing is the point; where libvterm's own look of a lone mark is not ours to fix, only that.
      if (c.line != "?") {
        EXPECT_EQ(rstrip(emu.screen_lines()[0]), c.line) << c.name;
      }
    }
  }
}

TEST(Screen, CombiningMarksStayWithTheirCell) {
  auto emu = Emulator::create(10, 2);
  emu.write("e\xcc\x81z");
  EXPECT_EQ(emu.plain_text(), "e\xcc\x81z");
  EXPECT_TRUE(emu.screen().active().at(0).cells[0].has_grapheme());
}

TEST(Screen, CombiningMarkInALaterWriteJoinsItsCharacter) {
  // After text that went straight into the store, at the right edge, and after wide text.
  struct Case { const char* name; std::string before; int cols; };
  for (const auto& c : std::vector<Case>{{"plain text", "hello world", 20},
                                         {"at the last column", "abcde", 5},
                                         {"after wide text", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97" "e", 20}}) {
    auto split = Emulator::create(static_cast<std::uint16_t>(c.cols), 3);
    split.write(c.before);
    split.write("\xcc\x81!");
    auto whole = Emulator::create(static_cast<std::uint16_t>(c.cols), 3);
    whole.write(c.before + "\xcc\x81!");
    EXPECT_EQ(split.plain_text(), whole.plain_text()) << c.name;
    // The mark has to sit directly before the exclamation mark in the split run. In the
    // five-column case that sign is on the next row and plain_text joins it through the wrap.
    EXPECT_NE(split.plain_text().find("\xcc\x81!"), std::string::npos) << c.name;
    EXPECT_EQ(split.plain_text().find(" \xcc\x81"), std::string::npos) << c.name;
  }
}

TEST(Screen, AlternateScreenKeepsPrimaryReadable) {
  auto emu = Emulator::create(20, 3);
  emu.write("shell line 1\r\nshell line 2\r\n");
  emu.write("\x1b[?1049h\x1b[Hfull screen app");
  EXPECT_TRUE(emu.alternate_screen());
  EXPECT_EQ(rstrip(emu.screen_lines()[0]), "full screen app");
  std::string primary_row;
  // primary() stays readable while the alternate screen is shown. The cast to char is enough here
  // because the row holds ASCII only; an unwritten cell has code point 0 and becomes a space.
  for (auto& c : emu.screen().primary().at(1).cells) primary_row.push_back(c.codepoint() ? char(c.codepoint()) : ' ');
  EXPECT_EQ(rstrip(primary_row), "shell line 2");
  emu.write("\x1b[?1049l");
  EXPECT_FALSE(emu.alternate_screen());
  EXPECT_EQ(emu.plain_text(), "shell line 1\nshell line 2");
  EXPECT_EQ(emu.cursor().row, 2);
}

TEST(Screen, AlternateScreenPushesNoHistory) {
  auto emu = Emulator::create(10, 2);
  emu.write("\x1b[?1049h");
  for (int i = 0; i < 20; ++i) emu.write("line\r\n");
  EXPECT_EQ(emu.screen().history_size(), 0u);
  emu.write("\x1b[?47l\x1b[?1049l");
  EXPECT_FALSE(emu.alternate_screen());
}

TEST(Screen, Mode47SwitchesScreens) {
  auto emu = Emulator::create(10, 2);
  emu.write("main");
  emu.write("\x1b[?47h");
  EXPECT_TRUE(emu.alternate_screen());
  emu.write("\x1b[?47l");
  EXPECT_FALSE(emu.alternate_screen());
  EXPECT_EQ(emu.plain_text(), "main");
}

TEST(Screen, ScrollbackBoundedByBytesEvictsOldest) {
  const std::uint64_t limit = 16 * 1024;
  auto emu = Emulator::create(40, 5, limit);
  for (int i = 0; i < 2000; ++i) emu.write("line " + std::to_string(i) + " with some text\r\n");
  const auto& s = emu.screen();
  EXPECT_LE(s.history_bytes(), limit);
  EXPECT_GT(s.history_size(), 10u);
  EXPECT_LT(s.history_size(), 2000u);
  // The newest rows stay, the oldest went.
  const std::string text = emu.plain_text();
  EXPECT_EQ(text.find("line 0 "), std::string::npos);
  EXPECT_NE(text.find("line 1995 "), std::string::npos);
  std::size_t sum = 0;
  // The reported size must equal the sum over the rows that are left, or eviction would start too
  // early or too late.
  for (std::size_t i = 0; i < s.history_size(); ++i) sum += s.packed_history_row(i).bytes();
  EXPECT_EQ(sum, s.history_bytes());
  // The first kept row is the one right after the last evicted one: no gaps.
  const std::size_t first = 2000 - 5 + 1 - s.history_size();
  EXPECT_EQ(text.rfind("line " + std::to_string(first) + " ", 0), 0u) << text.substr(0, 40);
}

TEST(Screen, ZeroHistoryKeepsNothing) {
  auto emu = Emulator::create(10, 2, 0);
  for (int i = 0; i < 10; ++i) emu.write("x\r\n");
  EXPECT_EQ(emu.screen().history_size(), 0u);
}

TEST(Screen, ClearScrollbackWithCsi3J) {
  auto emu = Emulator::create(10, 2);
  for (int i = 0; i < 10; ++i) emu.write("x\r\n");
  ASSERT_GT(emu.screen().history_size(), 0u);
  emu.write("\x1b[3J");
  EXPECT_EQ(emu.screen().history_size(), 0u);
  EXPECT_EQ(emu.screen().history_bytes(), 0u);
}

TEST(Screen, StringsNeverReachTheScreen) {
  for (std::string intro : {"\x1b_", "\x1b^", "\x1bX", "\x1bP"}) {
    auto emu = Emulator::create(40, 3);
    // BEL is data inside these four kinds of string, so "more" is swallowed too and only ST brings
    // the b back to the screen.
    emu.write("a" + intro + "Gf=100,i=1;payload text\x07more" + "\x1b\\b");
    EXPECT_EQ(emu.plain_text(), "ab") << intro.substr(1);
  }
  // BEL ends an OSC string.
  auto emu = Emulator::create(40, 3);
  emu.write("a\x1b]999;payload\x07more\x1b]999;x\x1b\\b");
  EXPECT_EQ(emu.plain_text(), "amoreb");
}

TEST(Screen, ScrollRegionKeepsOutsideRows) {
  auto emu = Emulator::create(10, 5);
  // Two line feeds on the bottom margin move row 4 up to row 2, so 1 and 2 are lost. The region
  // does not start at the top row and so feeds nothing into history.
  emu.write("top\r\n1\r\n2\r\n3\r\nbottom\x1b[2;4r\x1b[4;1H\n\n");
  const auto l = emu.screen_lines();
  EXPECT_EQ(rstrip(l[0]), "top");
  EXPECT_EQ(rstrip(l[1]), "3");
  EXPECT_EQ(rstrip(l[2]), "");
  EXPECT_EQ(rstrip(l[4]), "bottom");
  EXPECT_EQ(emu.screen().history_size(), 0u);
}

TEST(Screen, InsertAndDeleteCharacters) {
  auto emu = Emulator::create(10, 2);
  emu.write("abcdef\x1b[1;2H\x1b[2@XY\x1b[1;8H\x1b[P");
  EXPECT_EQ(rstrip(emu.screen_lines()[0]), "aXYbcde");
}

TEST(Screen, StylesIncludeWhatLibvtermDrops) {
  auto emu = Emulator::create(20, 2);
  // 53 occurs twice: alone it is overline, after 38;5 it is a palette index. In the second group
  // 22 clears bold and faint together, 55 the overline and 59 the underline colour, and the
  // foreground stays.
  emu.write("\x1b[1;2;53;58;5;9;38;5;53mA\x1b[22;55;59mB\x1b[8mC\x1b[0mD");
  const auto& row = emu.screen().active().at(0);
  const Style a = emu.screen().style(row.cells[0].style);
  EXPECT_TRUE(a.flags & style_flag::bold);
  EXPECT_TRUE(a.flags & style_flag::faint);
  EXPECT_TRUE(a.flags & style_flag::overline);
  EXPECT_FALSE(a.flags & style_flag::blink);  // 58;5;9 must not read as blink
  EXPECT_EQ(a.fg.tag, StyleColor::Tag::palette);
  EXPECT_EQ(a.fg.index, 53);
  EXPECT_EQ(a.underline_color.tag, StyleColor::Tag::palette);
  EXPECT_EQ(a.underline_color.index, 9);
  const Style b = emu.screen().style(row.cells[1].style);
  EXPECT_EQ(b.flags & (style_flag::bold | style_flag::faint | style_flag::overline), 0);
  EXPECT_EQ(b.underline_color.tag, StyleColor::Tag::none);
  EXPECT_EQ(b.fg.index, 53);
  EXPECT_TRUE(emu.screen().style(row.cells[2].style).flags & style_flag::invisible);
  EXPECT_TRUE(emu.screen().style(row.cells[3].style).is_default());
  // A lone underline colour must not reset the pen.
  emu.write("\x1b[1m\x1b[58:2::1:2:3mE");
  // The colon form has an empty field before the three parts, which must be passed over or red
  // would be read wrongly. row still refers to the live grid, so it shows the cell written last.
  const Style e = emu.screen().style(row.cells[4].style);
  EXPECT_TRUE(e.flags & style_flag::bold);
  EXPECT_EQ(e.underline_color.tag, StyleColor::Tag::rgb);
  EXPECT_EQ(e.underline_color.rgb, (Rgb{1, 2, 3}));
}

TEST(Screen, HyperlinksAreInterned) {
  auto emu = Emulator::create(20, 2);
  // The same id and address after a break, ended by BEL this time, must get the same number; cells
  // outside a link carry 0.
  emu.write("\x1b]8;id=a;http://x\x1b\\ab\x1b]8;;\x1b\\c\x1b]8;id=a;http://x\x07" "d");
  const auto& row = emu.screen().active().at(0);
  EXPECT_NE(row.cells[0].link, 0);
  EXPECT_EQ(row.cells[0].link, row.cells[1].link);
  EXPECT_EQ(row.cells[2].link, 0);
  EXPECT_EQ(row.cells[3].link, row.cells[0].link);
  EXPECT_EQ(emu.screen().hyperlink(row.cells[0].link).uri, "http://x");
}

TEST(Screen, PendingWrapAtTheLastColumn) {
  auto emu = Emulator::create(5, 2);
  emu.write("abcde");
  EXPECT_TRUE(emu.cursor().pending_wrap);
  EXPECT_EQ(emu.cursor().col, 4);
  emu.write("\r");
  EXPECT_FALSE(emu.cursor().pending_wrap);
  emu.write("\x1b[?7labcdef");
  EXPECT_FALSE(emu.cursor().pending_wrap);
}

TEST(Screen, ResizeKeepsTextAndCursorInside) {
  auto emu = Emulator::create(20, 5);
  emu.write("one\r\ntwo\r\nthree\r\nfour\r\nfive");
  // Two rows have to leave the screen; they go to history, so the text is complete and the cursor,
  // on row index 4 before, ends on 2.
  emu.resize(10, 3);
  EXPECT_EQ(emu.rows(), 3);
  EXPECT_EQ(emu.cols(), 10);
  EXPECT_EQ(emu.plain_text(), "one\ntwo\nthree\nfour\nfive");
  EXPECT_EQ(emu.cursor().row, 2);
  emu.write("\x1b[18t");
  EXPECT_EQ(emu.effects().replies, "\x1b[8;3;10t");
  emu.resize(30, 6);
  EXPECT_EQ(emu.screen_lines().size(), 6u);
  EXPECT_EQ(emu.screen_lines()[0].size(), 30u);
}

// Repaint: a fresh emulator fed the repaint bytes shows the same screen, cursor, modes and pen.
struct RepaintCase {
  const char* name;
  std::string input;
};

class Repaint : public ::testing::TestWithParam<RepaintCase> {};

TEST_P(Repaint, ReplaysToTheSameState) {
  auto a = Emulator::create(20, 6);
  a.write(GetParam().input);
  auto b = Emulator::create(20, 6);
  // The second emulator starts out dirty: a repaint cannot assume anything about its receiver.
  // Insert mode left on, for instance, could shift text as it is drawn.
  b.write("garbage that the repaint must clear\r\n\x1b[?1000h\x1b[?2026h\x1b[4h");
  b.write(a.repaint_bytes(0));
  const auto pa = picture(a), pb = picture(b);
  EXPECT_EQ(pa.lines, pb.lines) << testutil::describe(pa) << testutil::describe(pb);
  EXPECT_EQ(pa.cur_row, pb.cur_row);
  EXPECT_EQ(pa.cur_col, pb.cur_col);
  EXPECT_EQ(pa.pending_wrap, pb.pending_wrap);
  EXPECT_EQ(pa.visible, pb.visible);
  EXPECT_EQ(pa.alt, pb.alt);
  EXPECT_EQ(pa.pen, pb.pen);
  EXPECT_EQ(pa.modes, pb.modes);
  EXPECT_EQ(pa.title, pb.title);
  EXPECT_EQ(pa.cell_styles, pb.cell_styles);
  EXPECT_EQ(a.kitty_flags(), b.kitty_flags());
  EXPECT_EQ(a.mouse_event(), b.mouse_event());
  EXPECT_EQ(a.mouse_format(), b.mouse_format());
  EXPECT_EQ(a.shadow().tabs, b.shadow().tabs);
}

// A few cases need their numbers: the 31 digits of "wrapped" go over one 20-column row, the 20
// digits on row 6 leave a wrap pending in the corner, and in "wide wrapped" 19 columns are taken,
// so the wide character leaves column 20 empty. "tabs" clears every stop and sets 5 and 12, where
// A and B then land.
INSTANTIATE_TEST_SUITE_P(
    Table, Repaint,
    ::testing::Values(
        RepaintCase{"plain", "hello\r\nworld"},
        RepaintCase{"styled", "\x1b[1;31mred\x1b[0m plain \x1b[4:3;58;5;2;48;2;1;2;3mcurly\x1b[2;53m"},
        RepaintCase{"wrapped", "0123456789012345678901234567890\r\nnext"},
        RepaintCase{"pending wrap", "\x1b[6;1H01234567890123456789"},
        RepaintCase{"wide", "\xe4\xb8\xad\xe6\x96\x87 and \xf0\x9f\x98\x80 e\xcc\x81"},
        RepaintCase{"wide wrapped", "012345678901234567\x1b[7m8\xe4\xb8\xad"},
        RepaintCase{"modes", "\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?1h\x1b[4h\x1b[?25l\x1b[>5u\x1b[?9001h\x1b[3;4H"},
        RepaintCase{"alternate", "main text\x1b[?1049h\x1b[2;3Halt text\x1b[1m"},
        RepaintCase{"title and region", "\x1b]2;my title\x07\x1b[2;5r\x1b[3;3Hx"},
        RepaintCase{"tabs", "\x1b[3g\x1b[1;5H\x1bH\x1b[1;12H\x1bH\x1b[H\tA\tB"},
        RepaintCase{"erased background", "\x1b[44m\x1b[2J\x1b[Htext\x1b[0m"},
        RepaintCase{"hyperlink open", "\x1b]8;id=z;http://h/\x07link"},
        RepaintCase{"origin mode", "\x1b[3;5r\x1b[?6h\x1b[2;4Hx"},
        RepaintCase{"hidden cursor bar", "\x1b[?25l\x1b[5 qabc"}),
    [](const ::testing::TestParamInfo<RepaintCase>& i) {
      std::string n = i.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(RepaintBytes, PrefixHistoryAndAlternate) {
  const std::string prefix =
      "\x1b[!p\x1b[?2026l\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1005l\x1b[?1006l"
      "\x1b[?1015l\x1b[?1016l\x1b[?2004l\x1b[?1l\x1b[?66l\x1b[?2031l\x1b[?2048l\x1b[=0;1u\x1b[?1049l\x1b[?1047l"
      "\x1b[?47l\x1b[H\x1b[2J";
  ASSERT_EQ(prefix.size(), 160u);
  auto emu = Emulator::create(30, 4);
  for (int i = 0; i < 504; ++i) emu.write("row " + std::to_string(i) + "\r\n");
  ASSERT_EQ(emu.screen().history_size(), 501u);
  const std::string r0 = emu.repaint_bytes(0);
  EXPECT_EQ(r0.substr(0, 160), prefix);
  EXPECT_EQ(r0.find("row 1 "), std::string::npos);
  const std::string r100 = emu.repaint_bytes(100);
  EXPECT_NE(r100.find("row 401\r\n"), std::string::npos);
  EXPECT_EQ(r100.find("row 400\r\n"), std::string::npos);
  // After the history come line feeds that push its last rows into the receiver's scrollback;
  // without them the erase that follows would wipe those still on the screen.
  EXPECT_NE(r100.find("row 500\x1b[0m\r\n\n\n\n\n\x1b[H\x1b[2J"), std::string::npos);
  const std::string all = emu.repaint_bytes(1000);
  EXPECT_NE(all.find("row 0\r\n"), std::string::npos);
  // A viewer fed the repaint with history has the history in its own scrollback.
  auto viewer = Emulator::create(30, 4);
  viewer.write(r100);
  const std::string viewer_text = viewer.plain_text();
  EXPECT_NE(viewer_text.find("row 401\n"), std::string::npos);
  EXPECT_EQ(viewer_text.find("row 400\n"), std::string::npos);
  EXPECT_EQ(viewer.screen_lines(), emu.screen_lines());

  emu.write("\x1b[?1049h\x1b[?2026h");
  const std::string alt = emu.repaint_bytes(100);
  EXPECT_EQ(alt.find("row 450"), std::string::npos);
  // The switch to the alternate screen stands right after the 160-byte prefix and occurs once;
  // history is left out there even though 100 rows were asked for.
  EXPECT_EQ(alt.find("\x1b[?1049h"), 160u);
  EXPECT_EQ(alt.find("\x1b[?1049h", 161), std::string::npos);
  EXPECT_EQ(alt.find("\x1b[?2026h"), std::string::npos);
  EXPECT_EQ(emu.repaint_bytes(0).find("\x1b]2;"), std::string::npos);
}

}  // namespace
}  // namespace zc::vt

namespace zc::vt {
namespace {

TEST(Restore, MutedScriptAlignsLibvtermWithoutTouchingCells) {
  auto a = Emulator::create(10, 3);
  a.write("first\r\nsecond\r\nthird");
  auto b = Emulator::create(10, 3);
  for (int y = 0; y < 3; ++y) b.screen_mut().grid_mut(false).at(y) = a.screen().active().at(y);
  // Muted, the script moves the cursor and sets the pen, while its query and its erase leave no
  // trace. The real write below then answers 2;4 and puts X over the o of second.
  b.replay_muted("\x1b[2;4H\x1b[1m\x1b[6n\x1b[2J");
  EXPECT_EQ(b.screen_lines(), a.screen_lines());  // the erase in the script changed nothing
  EXPECT_EQ(b.effects().replies, "");                          // its reply was dropped
  EXPECT_EQ(b.cursor().row, 1);
  EXPECT_EQ(b.cursor().col, 3);
  EXPECT_TRUE(b.screen().pen().flags & style_flag::bold);
  b.write("\x1b[6nX");
  EXPECT_EQ(b.effects().replies, "\x1b[2;4R");
  EXPECT_EQ(b.screen_lines()[1], "secXnd    ");
  // A pending wrap comes back by printing the last cell again, muted.
  b.replay_muted("\x1b[3;10Hq");
  EXPECT_TRUE(b.cursor().pending_wrap);
  EXPECT_EQ(b.screen_lines()[2], "third     ");
  b.write("yz");
  EXPECT_EQ(b.screen().history_size(), 1u);
  EXPECT_EQ(b.screen_lines()[2], "yz        ");
}

TEST(Restore, HistoryRecountEvictsToTheLimit) {
  auto a = Emulator::create(20, 2, 1 << 20);
  for (int i = 0; i < 300; ++i) a.write("history line " + std::to_string(i) + "\r\n");
  auto b = Emulator::create(20, 2, 4096);
  // Rows pushed this way bypass the byte count and the limit, so recount_history() must follow to
  // count them and drop the oldest.
  for (std::size_t i = 0; i < a.screen().history_size(); ++i) b.screen_mut().history_mut().push_back(PackedRow::pack(a.screen().history_row(i)));
  b.screen_mut().recount_history();
  EXPECT_LE(b.screen().history_bytes(), 4096u);
  EXPECT_GT(b.screen().history_size(), 0u);
  EXPECT_NE(b.plain_text().find("history line 298"), std::string::npos);
  EXPECT_EQ(b.plain_text().find("history line 0\n"), std::string::npos);
}

}  // namespace
}  // namespace zc::vt

namespace zc::vt {
namespace {

TEST(Styles, TableFullKeepsStylesInUse) {
  // More distinct colours than style ids: the ones on screen and in history keep their colour.
  auto emu = Emulator::create(40, 4, 8192);
  for (int i = 0; i < 70000; ++i) {
    // Low byte red, next byte green: 256 gives 0 and 1. That makes 65536 different colours, one
    // more than 0xFFFF, before they start again at i = 65536.
    const int r = i & 0xFF, g = (i >> 8) & 0xFF;
    emu.write("\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";7mX");
    if (i % 40 == 39) emu.write("\r\n");
  }
  emu.write("\x1b[38;2;1;2;3mZ");
  const auto& s = emu.screen();
  const Row& row = s.active().at(s.cursor().row);
  // The cursor stands one column past the Z, so the cell is at col - 1. Its blue part is 3, which
  // the loop never used, so its style had to be added after all the others.
  const Style z = s.style(row.cells[static_cast<std::size_t>(s.cursor().col - 1)].style);
  EXPECT_EQ(z.fg.tag, StyleColor::Tag::rgb);
  EXPECT_EQ(z.fg.rgb, (Rgb{1, 2, 3}));
  // A cell written before the table filled keeps its own colour.
  const Row& first = s.history_row(0);
  const Style f = s.style(first.cells[0].style);
  EXPECT_EQ(f.fg.tag, StyleColor::Tag::rgb);
  EXPECT_LT(s.style_count(), 0xFFFFu);
}

}  // namespace
}  // namespace zc::vt

namespace zc::vt {
namespace {

TEST(Screen, ShrinkingKeepsRestoredCursorsAndMarginsOnTheScreen) {
  struct Case { const char* name; std::string before, after; };
  // The saved position and the lower margin lie outside the smaller screen: row 10, column 20 and
  // margin 11 against 5 rows and 15 columns. What comes back must be brought inside.
  for (const auto& c : std::vector<Case>{{"decsc", "\x1b[10;20H\x1b" "7", "\x1b" "8"},
                                         {"scosc", "\x1b[10;20H\x1b[s", "\x1b[u"},
                                         {"alternate screen", "\x1b[10;20H\x1b[?1049h", "\x1b[?1049l"},
                                         {"margins", "\x1b[2;11r", "\x1b[10;1H\n\n\n\n"}}) {
    auto emu = Emulator::create(30, 12);
    emu.write(c.before);
    emu.resize(15, 5);
    emu.write(c.after);
    EXPECT_LT(emu.cursor().row, 5) << c.name;
    EXPECT_LT(emu.cursor().col, 15) << c.name;
    emu.write("\x1b[6n");
    // The report counts from 1, so row index 4 is 5; it has to agree with the model's own cursor.
    const std::string expect = "\x1b[" + std::to_string(emu.cursor().row + 1) + ";" + std::to_string(emu.cursor().col + 1) + "R";
    EXPECT_EQ(emu.effects().replies, expect) << c.name;
  }
}

}  // namespace
}  // namespace zc::vt

namespace zc::vt {
namespace {

TEST(Hyperlinks, OldLinksAreDroppedOnceNoCellShowsThem) {
  // With no history a link is out of use as soon as its line scrolls off.
  auto emu = Emulator::create(20, 3, 0);
  for (int i = 0; i < 20000; ++i) emu.write("\x1b]8;;http://h/" + std::to_string(i) + "\x07L\x1b]8;;\x07\r\n");
  const auto& s = emu.screen();
  // 20000 different links were opened, so staying under 8192 means that unused ones were dropped
  // along the way.
  EXPECT_LT(s.hyperlink_count(), 8192u);
  // The rows on screen still point at their own links.
  const Row& row = s.active().at(s.cursor().row - 1);
  ASSERT_NE(row.cells[0].link, 0);
  EXPECT_EQ(s.hyperlink(row.cells[0].link).uri, "http://h/19999");
  const Row& above = s.active().at(s.cursor().row - 2);
  EXPECT_EQ(s.hyperlink(above.cells[0].link).uri, "http://h/19998");
}

}  // namespace
}  // namespace zc::vt
