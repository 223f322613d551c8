// The sequences the emulator writes itself, byte for byte, and what a fresh emulator makes of
// them: a repaint and a restore must put a viewer's terminal where ours is.
#include <gtest/gtest.h>

#include <string>

#include "vt/emulator.hpp"
#include "vt/seq.hpp"
#include "vt/shadow.hpp"

namespace zc::vt {
namespace {

// Checks the bytes that the seq functions append to a string, then in most cases writes them to a
// fresh emulator and reads its state back. The first check fixes the exact encoding, the second
// shows that the emulator understands its own output.
struct CharsetCase {
  const char* name;
  std::array<std::uint8_t, 4> g;
  std::uint8_t gl, gr;
  std::string changed, every;
};

TEST(Seq, CharsetsChangedOrEvery) {
  // In g, 0 is written as B, 1 as 0 and 2 as A. A fresh terminal has gl 0 and gr 2, so the changed
  // form leaves those out and suits only a fresh receiver; the every form spells out all settings.
  const CharsetCase cases[] = {
      {"fresh", {0, 0, 0, 0}, 0, 2, "", "\x1b(B\x1b)B\x1b*B\x1b+B\x0f\x1b}"},
      {"graphics in G1, shifted in", {0, 1, 0, 0}, 1, 2, "\x1b)0\x0e", "\x1b(B\x1b)0\x1b*B\x1b+B\x0e\x1b}"},
      {"british G2, LS2, LS3R", {0, 0, 2, 1}, 2, 3, "\x1b*A\x1b+0\x1bn\x1b|", "\x1b(B\x1b)B\x1b*A\x1b+0\x1bn\x1b|"},
      {"G3 in GL, LS1R", {1, 0, 0, 0}, 3, 1, "\x1b(0\x1bo\x1b~", "\x1b(0\x1b)B\x1b*B\x1b+B\x1bo\x1b~"},
  };
  for (const auto& c : cases) {
    std::string changed, every;
    seq::charsets(changed, c.g, c.gl, c.gr, seq::Charsets::changed);
    seq::charsets(every, c.g, c.gl, c.gr, seq::Charsets::every);
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(every, c.every) << c.name;
    // Either way a fresh emulator ends up with the same sets.
    for (const std::string* bytes : {&changed, &every}) {
      auto e = Emulator::create(10, 3);
      e.write(*bytes);
      EXPECT_EQ(e.shadow().g, c.g) << c.name;
      EXPECT_EQ(e.shadow().gl, c.gl) << c.name;
      EXPECT_EQ(e.shadow().gr, c.gr) << c.name;
    }
  }
}

TEST(Seq, PositionsMarginsModesAndCursorStyles) {
  // Each call appends to the same string. Positions go in from 0 and come out from 1: row 23,
  // column 79 becomes 24;80.
  std::string o;
  seq::cursor_to(o, 0, 0);
  seq::cursor_to(o, 23, 79);
  seq::top_bottom_margins(o, 2, 9);
  seq::left_right_margins(o, 0, 39);
  seq::mode(o, 2004, true, true);
  seq::mode(o, 4, false, false);
  EXPECT_EQ(o, "\x1b[1;1H\x1b[24;80H\x1b[3;10r\x1b[1;40s\x1b[?2004h\x1b[4l");

  const struct {
    CursorShape shape;
    bool blink;
    const char* bytes;
  } styles[] = {{CursorShape::block, true, "\x1b[1 q"},     {CursorShape::block, false, "\x1b[2 q"},
                {CursorShape::underline, true, "\x1b[3 q"}, {CursorShape::underline, false, "\x1b[4 q"},
                {CursorShape::bar, true, "\x1b[5 q"},       {CursorShape::bar, false, "\x1b[6 q"}};
  for (const auto& s : styles) {
    std::string b;
    seq::cursor_style(b, s.shape, s.blink);
    EXPECT_EQ(b, s.bytes);
    auto e = Emulator::create(10, 3);
    e.write(b);
    EXPECT_EQ(e.cursor().shape, s.shape) << s.bytes;
    EXPECT_EQ(e.cursor().blink, s.blink) << s.bytes;
  }
}

TEST(Seq, TabStopsReplaceEveryStop) {
  // One entry per column, as many as the emulator below is wide, since the whole vectors are
  // compared.
  std::vector<bool> tabs(20, false);
  tabs[3] = tabs[11] = true;
  std::string o;
  seq::tab_stops(o, tabs);
  // Clears all stops first, or those the receiver already had would remain. Index 3 then becomes
  // column 4. Setting a stop moves the cursor, which is left on the last one.
  EXPECT_EQ(o, "\x1b[3g\x1b[1;4H\x1bH\x1b[1;12H\x1bH");
  auto e = Emulator::create(20, 3);
  e.write(o);
  EXPECT_EQ(e.shadow().tabs, tabs);
}

}  // namespace
}  // namespace zc::vt
