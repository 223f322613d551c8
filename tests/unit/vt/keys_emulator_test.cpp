// Keys and wheel steps read their modes from the emulator, as the program set them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/keys.hpp"

namespace zc::vt {
namespace {

// Each row starts a new emulator, so a mode set in one row can't leak into the next. The
// two-argument encode_key takes the modes from the emulator instead of from a KeyModes.
TEST(KeysFromEmulator, ModesSetByTheProgram) {
  struct C {
    std::string program_output;  // what the program wrote before the key
    std::string key;
    std::string bytes;
  };
  // The set-then-reset and push-then-pop rows must give the same bytes as a terminal that was
  // never changed. Flags 9 are 1 + 8, so even a plain a becomes an escape sequence.
  const std::vector<C> table = {
      {"", "up", "\x1b[A"},
      {"\x1b[?1h", "up", "\x1bOA"},
      {"\x1b[?1h\x1b[?1l", "up", "\x1b[A"},
      {"", "ctrl+c", "\x03"},
      {"\x1b[>4;2m", "ctrl+c", "\x1b[27;5;99~"},
      {"\x1b[>1u", "ctrl+c", "\x1b[99;5u"},
      {"\x1b[>1u", "esc", "\x1b[27u"},
      {"\x1b[>1u\x1b[<u", "esc", "\x1b"},
      {"\x1b[>9u", "a", "\x1b[97u"},
  };
  for (const auto& c : table) {
    Emulator e = Emulator::create(80, 24);
    e.write(c.program_output);
    auto r = encode_key(e, c.key);
    ASSERT_TRUE(r.has_value()) << c.key;
    EXPECT_EQ(*r, c.bytes) << "after " << ::testing::PrintToString(c.program_output) << " key " << c.key;
  }
}

// A refused key comes back as an error and must leave no bytes in the emulator's replies.
TEST(KeysFromEmulator, UnknownKeyLeavesTheTerminalAlone) {
  Emulator e = Emulator::create(80, 24);
  auto r = encode_key(e, "Hyper+A");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unknown key Hyper+A (try enter, esc, up, ctrl+c, alt+x, f5, a)");
  EXPECT_TRUE(e.effects().replies.empty());
}

TEST(WheelFromEmulator, MouseModesSetByTheProgram) {
  struct C {
    std::string program_output;
    uint16_t cols, rows;
    std::string up_bytes;
  };
  // The wheel is reported at the middle cell, size / 2 + 1: 80x24 gives 41;13 and 120x40 gives
  // 61;21. The last row turns tracking off but leaves the format set, and nothing is sent.
  const std::vector<C> table = {
      {"", 80, 24, ""},
      {"\x1b[?1006h", 80, 24, ""},  // a format without tracking reports nothing
      {"\x1b[?1000h\x1b[?1006h", 80, 24, "\x1b[<64;41;13M"},
      {"\x1b[?1002h\x1b[?1015h", 80, 24, "\x1b[96;41;13M"},
      {"\x1b[?1003h", 80, 24, std::string("\x1b[M") + char(96) + char(73) + char(45)},
      {"\x1b[?1000h\x1b[?1006h", 120, 40, "\x1b[<64;61;21M"},
      {"\x1b[?1000h\x1b[?1006h\x1b[?1000l", 80, 24, ""},
  };
  for (const auto& c : table) {
    Emulator e = Emulator::create(c.cols, c.rows);
    e.write(c.program_output);
    EXPECT_EQ(wheel_bytes(e, true), c.up_bytes) << ::testing::PrintToString(c.program_output);
  }
}

// Pixel reports scale the zero-based middle cell 40,12 and add 1. With 10x20 cells that is
// 401;241, and once set_colors passes 8x16 it is 321;193.
TEST(WheelFromEmulator, CellSizeFromTheViewer) {
  Emulator e = Emulator::create(80, 24);
  e.write("\x1b[?1000h\x1b[?1016h");
  EXPECT_EQ(wheel_bytes(e, false), "\x1b[<65;401;241M");
  e.set_colors(std::nullopt, std::nullopt, std::nullopt, CellPixels{8, 16});
  EXPECT_EQ(wheel_bytes(e, false), "\x1b[<65;321;193M");
}

}  // namespace
}  // namespace zc::vt
