// Resizing the primary screen reflows its text, as reflowing terminals (tmux, kitty) do: rows
// that soft-wrapped are joined into their line again and the line is wrapped at the new width
// (a wide character that does not fit in the last column moves to the next row whole); rows
// ended by a newline stay apart; the newest rows make the screen and the rest is history; the
// cursor stays on its character (or as far past its line's text as it was). The alternate
// screen is not reflowed: its program redraws it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "emu_testutil.hpp"
#include "support/heap_meter.hpp"
#include "vt/emulator.hpp"
#include "vt/screen_store.hpp"

namespace zc::vt {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct Step {
  std::string bytes;    // written first
  int cols = 0, rows = 0;  // then the new size (0: none)
};

struct Case {
  const char* name;
  int cols, rows;
  std::vector<Step> steps;
  std::vector<std::string> screen;  // every row, trailing blanks trimmed
  int row, col;
  std::size_t history;  // history rows
};

TEST(Reflow, Table) {
  const std::string zh = "\xe4\xb8\xad";
  const Case cases[] = {
      {"narrower", 10, 4, {{"abcdefghijklmno\r\n12345", 6, 4}}, {"abcdef", "ghijkl", "mno", "12345"}, 3, 5, 0},
      {"wider_rejoins", 10, 4, {{"abcdefghijklmno\r\n12345", 20, 4}}, {"abcdefghijklmno", "12345", "", ""}, 1, 5, 0},
      {"there_and_back", 10, 4, {{"abcdefghijklmno\r\n12345", 6, 4}, {"", 10, 4}}, {"abcdefghij", "klmno", "12345", ""}, 2, 5, 0},
      {"newlines_stay", 10, 3, {{"abc\r\ndef", 20, 3}}, {"abc", "def", ""}, 1, 3, 0},
      {"cursor_on_its_character", 10, 3, {{"abcdefghijklmno\x1b[2;3H", 20, 3}}, {"abcdefghijklmno", "", ""}, 0, 12, 0},
      {"wide_moves_whole", 10, 3, {{"ab" + zh + zh + zh + zh + "cd", 5, 3}}, {"ab" + zh, zh + zh, zh + "cd"}, 2, 4, 0},
      {"wide_back", 10, 3, {{"ab" + zh + zh + zh + zh + "cd", 5, 3}, {"", 10, 3}}, {"ab" + zh + zh + zh + zh, "cd", ""}, 1, 2, 0},
      {"history_into_lines", 10, 3, {{"line1-abcdefghij\r\nline2\r\nline3-0123456789xyz\r\n$ ", 15, 3}},
       {"line3-012345678", "9xyz", "$"}, 2, 2, 3},
      {"history_back_on_screen", 10, 3, {{"line1-abcdefghij\r\nline2\r\nline3-0123456789xyz\r\n$ ", 30, 6}},
       {"line1-abcdefghij", "line2", "line3-0123456789xyz", "$", "", ""}, 3, 2, 0},
      {"cursor_past_text", 10, 3, {{"ab\x1b[1;8H", 5, 3}}, {"ab", "", ""}, 1, 2, 0},
      {"alternate_left_alone", 10, 3, {{"abcdefghijklmno\x1b[?1049hALT", 20, 3}}, {"", "     ALT", ""}, 1, 8, 0},
      {"saved_cursor_follows", 10, 3, {{"abcdefghijklmno\x1b[?1049hALT", 20, 3}, {"\x1b[?1049lX"}},
       {"abcdefghijklmnoX", "", ""}, 0, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Emulator::create(static_cast<std::uint16_t>(c.cols), static_cast<std::uint16_t>(c.rows));
    for (const Step& s : c.steps) {
      e.write(s.bytes);
      if (s.cols) e.resize(static_cast<std::uint16_t>(s.cols), static_cast<std::uint16_t>(s.rows));
    }
    std::vector<std::string> lines;
    for (const auto& l : e.screen_lines()) lines.push_back(trimmed(l));
    EXPECT_EQ(lines, c.screen);
    EXPECT_EQ(e.cursor().row, c.row);
    EXPECT_EQ(e.cursor().col, c.col);
    EXPECT_EQ(e.screen().history_size(), c.history);
  }
}

// The text goes on where the cursor was: what follows a reflow lands as it would have.
TEST(Reflow, OutputContinuesOnTheLine) {
  auto e = Emulator::create(10, 3);
  e.write("$ echo abcdefgh");
  e.resize(20, 3);
  e.write("ij\r\nnext");
  std::vector<std::string> lines;
  for (const auto& l : e.screen_lines()) lines.push_back(trimmed(l));
  EXPECT_EQ(lines, (std::vector<std::string>{"$ echo abcdefghij", "next", ""}));
}

// History bytes are those of the rows kept, within the limit, after any reflow.
TEST(Reflow, HistoryBytesStayExact) {
  auto e = Emulator::create(10, 4, 4000);
  for (int i = 0; i < 200; ++i) e.write("row " + std::to_string(i) + " of some length\r\n");
  for (int cols : {7, 23, 10, 3, 40}) {
    e.resize(static_cast<std::uint16_t>(cols), 4);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < e.screen().history_size(); ++i) sum += e.screen().packed_history_row(i).bytes();
    EXPECT_EQ(e.screen().history_bytes(), sum) << cols;
    EXPECT_LE(e.screen().history_bytes(), 4000u) << cols;
    EXPECT_GT(e.screen().history_size(), 0u) << cols;
  }
  // The newest rows survive: the last line written is whole.
  EXPECT_NE(e.plain_text().find("row 199 of some length"), std::string::npos);
}

// A snapshot taken after a reflow restores the same screen, and both go on alike.
TEST(Reflow, SnapshotAfterReflow) {
  auto e = Emulator::create(12, 4);
  e.write("first line that wraps twice\r\n\xe4\xb8\xad\xe4\xb8\xad wide\r\n$ ");
  e.resize(7, 5);
  const auto snap = e.snapshot();
  ASSERT_TRUE(snap);
  auto back = Emulator::from_snapshot(*snap);
  ASSERT_TRUE(back);
  EXPECT_EQ(testutil::picture(*back), testutil::picture(e)) << testutil::describe(testutil::picture(e));
  EXPECT_EQ(back->plain_text(), e.plain_text());
  for (Emulator* x : {&e, &*back}) {
    x->write("more text here\r\n");
    x->resize(16, 4);
  }
  EXPECT_EQ(testutil::picture(*back), testutil::picture(e)) << testutil::describe(testutil::picture(*back));
  EXPECT_EQ(back->plain_text(), e.plain_text());
}

// A full history reflowed to any width within the cell bound costs memory for the screens and
// the history's byte limit, never for history rows × width; the text survives, the oldest lines
// going first when narrow rows take more bytes than the limit holds.
TEST(Reflow, FullHistoryAtAnyWidthStaysWithinItsBounds) {
  if (!test::HeapMeter::available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  constexpr std::uint64_t kLimit = 256 * 1024;
  struct Size {
    int cols, rows;
  };
  const Size sizes[] = {{4096, 64}, {16384, 16}, {65535, 4}, {1, 1}, {64, 4096}, {80, 24}, {2048, 128}, {7, 3}};
  auto e = Emulator::create(80, 24, kLimit);
  for (int i = 0; i < 4000; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    while (line.size() < 80) line += static_cast<char>('a' + (line.size() + static_cast<std::size_t>(i)) % 26);
    e.write(line + "\r\n");
  }
  e.write("$ ");
  ASSERT_GT(e.screen().history_bytes(), kLimit - 200);
  const std::string before = e.plain_text();
  int cols = 80, rows = 24;
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.cols) + "x" + std::to_string(s.rows));
    const std::int64_t peak = test::HeapMeter::of([&] { e.resize(static_cast<std::uint16_t>(s.cols), static_cast<std::uint16_t>(s.rows)); }).peak;
    // Both screens old and new, the old history and the new one, and a little for the rest.
    const std::int64_t cells = std::max<std::int64_t>(std::int64_t{cols} * rows, std::int64_t{s.cols} * s.rows);
    const std::int64_t bound = 4 * cells * static_cast<std::int64_t>(sizeof(Cell)) +
                               std::int64_t{s.rows} * 2 * static_cast<std::int64_t>(sizeof(Row)) +
                               3 * static_cast<std::int64_t>(kLimit) + (1 << 20);
    EXPECT_LE(peak, bound);
    cols = s.cols, rows = s.rows;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < e.screen().history_size(); ++i) {
      const PackedRow& p = e.screen().packed_history_row(i);
      sum += p.bytes();
      // No row keeps blanks past its text.
      EXPECT_LE(p.unpack().cells.size(), 80u);
    }
    EXPECT_EQ(e.screen().history_bytes(), sum);
    EXPECT_LE(e.screen().history_bytes(), kLimit);
    const std::string text = e.plain_text();
    ASSERT_GT(text.size(), 1000u);
    EXPECT_TRUE(before.ends_with(text)) << text.substr(text.size() - 200);
  }
  // Wide again, every line that survived is whole on one row.
  e.resize(200, 10);
  const std::string last = before.substr(before.rfind("line 3999"), 80);
  bool found = false;
  for (const std::string& l : e.screen_lines()) found = found || trimmed(l) == last;
  EXPECT_TRUE(found) << last;
}

}  // namespace
}  // namespace zc::vt
