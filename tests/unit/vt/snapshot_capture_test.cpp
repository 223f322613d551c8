/*
 * Feeds escape sequences to a live emulator and checks the snapshot that capture() builds from it.
 * The first test also sends that snapshot through encode() and Decoder, so a field that is
 * captured but lost by the codec shows up too. Row text compares without padding because captured
 * rows stop at their last filled cell.
 */
#include <gtest/gtest.h>

#include "vt/emulator.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"

namespace zc::vt::snapshot {
namespace {

std::string row_text(const Page& p, std::size_t y) {
  std::string s;
  for (auto w : p.rows[y].cells) {
    const auto cp = cell::codepoint(w);
    s.push_back(cp == 0 ? ' ' : cp < 0x80 ? static_cast<char>(cp) : '?');
  }
  return s;
}

TEST(SnapshotCapture, ScreenCursorModesAndTitleOfALiveEmulator) {
  Emulator e = Emulator::create(20, 4, 1 << 20);
  // Six lines go to a screen of four, so "one" and "two" scroll into history and "red link" lands
  // in row 3, with its link starting at column 4.
  e.write("one\r\ntwo\r\nthree\r\nfour\r\nfive\r\n\x1b[1;31mred\x1b[0m \x1b]8;;https://a/\x1b\\link\x1b]8;;\x1b\\");
  // Sequences count positions from 1 and the snapshot from 0: region 2;3 becomes 1 and 2, cursor
  // 3;4 becomes row 2, column 3. The region has to come before the cursor move, since setting it
  // sends the cursor home.
  e.write("\x1b]2;my title\x07\x1b[?2004h\x1b[?25l\x1b]4;3;rgb:01/02/03\x07\x1b[5 q\x1b[2;3r\x1b[3;4H");
  e.write("\x1b[?10");  // cut in half
  const Snapshot s = capture(e);
  EXPECT_EQ(s.header.cols, 20);
  EXPECT_EQ(s.header.rows, 4);
  EXPECT_EQ(s.header.title, "my title");
  EXPECT_EQ(s.header.scroll_top, 1);
  EXPECT_EQ(s.header.scroll_bottom, 2);
  EXPECT_TRUE(s.header.modes >> mode_bit(2004, true) & 1);
  EXPECT_FALSE(s.header.modes >> mode_bit(25, true) & 1);
  EXPECT_TRUE(s.header.palette_changed[3]);
  EXPECT_EQ(s.header.palette[3], (Rgb{1, 2, 3}));
  EXPECT_EQ(s.continuation, "\x1b[?10");
  ASSERT_EQ(s.screens.size(), 2u);
  const Screen& p = s.screens[0];
  EXPECT_EQ(p.cursor_row, 2);
  EXPECT_EQ(p.cursor_col, 3);
  EXPECT_EQ(p.cursor_visual, 0);  // bar
  ASSERT_EQ(p.pages.size(), 1u);
  ASSERT_EQ(p.pages[0].rows.size(), 4u);
  EXPECT_EQ(row_text(p.pages[0], 0), "three");
  EXPECT_EQ(row_text(p.pages[0], 3), "red link");
  // Style 0 is the default, so the bold red text adds just one entry, at index 1.
  EXPECT_EQ(p.pages[0].styles.size(), 2u);
  EXPECT_EQ(p.pages[0].styles[1].fg.tag, StyleColor::Tag::palette);
  EXPECT_EQ(p.pages[0].styles[1].fg.index, 1);
  const auto linked = p.pages[0].rows[3].cells[4];
  ASSERT_NE(cell::link(linked), 0);
  EXPECT_EQ(p.pages[0].links[cell::link(linked)].uri, "https://a/");
  ASSERT_EQ(p.history.size(), 1u);
  EXPECT_EQ(row_text(p.history[0], 0), "one");
  EXPECT_EQ(row_text(p.history[0], 1), "two");
  EXPECT_EQ(history_rows(p, 4), 2u);

  auto bytes = encode(s);
  ASSERT_TRUE(bytes.has_value()) << error_name(bytes.error());
  auto back = Decoder(*bytes).decode();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->header, s.header);
  EXPECT_EQ(back->continuation, s.continuation);
  EXPECT_EQ(encode(*back), bytes);
}

TEST(SnapshotCapture, WideCellsGraphemesAndTheAlternateScreen) {
  Emulator e = Emulator::create(10, 3);
  // The literal is split after \xad because a following "e" would be read as one more hex digit.
  e.write("a\xe4\xb8\xad" "e\xcc\x81\r\n");
  e.write("\x1b[?1049h\x1b[Halt screen");
  const Snapshot s = capture(e);
  EXPECT_EQ(s.header.active_screen, 1);
  const Page& prim = s.screens[0].pages[0];
  EXPECT_EQ(cell::wide(prim.rows[0].cells[1]), cell::wide_cell);
  EXPECT_EQ(cell::wide(prim.rows[0].cells[2]), cell::spacer_tail);
  EXPECT_EQ(cell::tag(prim.rows[0].cells[3]), cell::tag_grapheme);
  ASSERT_EQ(prim.rows[0].graphemes.size(), 1u);
  EXPECT_EQ(prim.rows[0].graphemes[0].second, U"\u0301");
  EXPECT_EQ(row_text(s.screens[1].pages[0], 0), "alt screen");
  ASSERT_TRUE(s.screens[0].saved.has_value());  // 1049 saved the primary cursor
  // The line break had already moved the cursor to row 1 before the switch.
  EXPECT_EQ(s.screens[0].saved->row, 1);
  EXPECT_TRUE(save(e).has_value());
}

TEST(SnapshotCapture, ContinuationIsCanonical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"done\x1b[1m", ""},
      {"\x1b]0;half", "\x1b]0;half"},
      {"\xe2\x94", "\xe2\x94"},
      {"\x1bP1$", "\x1bP1$"},
  };
  for (const auto& [out, want] : cases) {
    Emulator e = Emulator::create(10, 3);
    e.write(out);
    EXPECT_EQ(continuation(e), want) << ::testing::PrintToString(out);
    EXPECT_EQ(capture(e).continuation, want);
  }
}

}  // namespace
}  // namespace zc::vt::snapshot
