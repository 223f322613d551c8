// The emulator's own snapshot operations: save, make a new emulator from the bytes, continuation.
#include <gtest/gtest.h>

#include "vt/emulator.hpp"

namespace zc::vt {
namespace {

TEST(EmulatorSnapshot, SavedMidSequenceRestoresAndCompletesIt) {
  auto e = Emulator::create(40, 6);
  e.write("\x1b]2;title\x07hello\r\n\x1b[1;31mred\x1b[0m\r\nwide \xe4\xb8\xad\r\n\x1b[3");
  EXPECT_EQ(e.continuation(), "\x1b[3");
  auto bytes = e.snapshot();
  ASSERT_TRUE(bytes.has_value());
  auto r = Emulator::from_snapshot(*bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->continuation(), "\x1b[3");
  EXPECT_EQ(r->title(), "title");
  EXPECT_EQ(r->screen_lines(), e.screen_lines());
  // The rest of the cut sequence ("3A": cursor up three rows) lands the same way on both.
  for (Emulator* x : {&e, &*r}) x->write("Ax\x1b[6n");
  EXPECT_EQ(r->screen_lines(), e.screen_lines());
  EXPECT_EQ(r->effects().replies, e.effects().replies);
  EXPECT_EQ(r->continuation(), "");
}

TEST(EmulatorSnapshot, RejectedBytesGiveNothing) {
  for (std::string bad : {std::string(), std::string("GHOSTSNP"), std::string(64, '\xff'),
                          std::string("not a snapshot at all")}) {
    EXPECT_FALSE(Emulator::from_snapshot(bad).has_value()) << bad.size();
  }
  auto e = Emulator::create(10, 3);
  auto bytes = e.snapshot();
  ASSERT_TRUE(bytes.has_value());
  std::string cut = bytes->substr(0, bytes->size() / 2);
  EXPECT_FALSE(Emulator::from_snapshot(cut).has_value());
}

}  // namespace
}  // namespace zc::vt
