// OSC 7501 inside the emulator's output stream: any chunking gives the same reports and answers,
// in stream order with the emulator's other replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/emulator.hpp"
#include "vt/osc7501.hpp"

namespace zc::vt {
namespace {

// Feeds one mixed byte stream to an Emulator that passes OSC 7501 to osc7501::handle, then
// compares the reports and replies gathered in effects() with fixed expectations. The stream goes
// in whole, in three pieces or byte by byte, and the outcome must not differ. Effects build up
// across writes, so each run starts from a new emulator, with the handler set before the first
// write.
Emulator make() {
  Emulator e = Emulator::create(80, 24);
  e.set_osc7501_handler(&osc7501::handle);
  return e;
}

const std::string kStream =
    "\x1b]7501;state=working:app=agent\x07"
    "\x1b]7501\x07"                          // no ";": dropped
    "\x1b]7501;?\x07"
    "\x1b[6n"                                // an ordinary query between the two answers
    "\x1b]7501;state=idle:id=x,y\x1b\\"       // invalid id: nothing
    "\x1b]7501;state=done:msg=aGk=\x1b\\"
    "\x1b]7501;?\x1b\\";

std::vector<StatusReport> want_reports() {
  StatusReport a;
  a.state = "working";
  a.app = "agent";
  StatusReport b;
  b.state = "done";
  b.msg = "hi";
  return {a, b};
}

std::string want_out() {
  return osc7501::query_answer(osc7501::Terminator::Bel) + "\x1b[1;1R" +
         osc7501::query_answer(osc7501::Terminator::St);
}

TEST(Osc7501Emulator, WholeStream) {
  Emulator e = make();
  e.write(kStream);
  EXPECT_EQ(e.effects().reports, want_reports());
  EXPECT_EQ(e.effects().replies, want_out());
}

TEST(Osc7501Emulator, SplitAtEveryPairOfPoints) {
  for (size_t a = 0; a <= kStream.size(); ++a) {
    // b starts at a, which makes the middle piece empty, and moves in steps of 5 to limit the
    // runs; a visits each offset.
    for (size_t b = a; b <= kStream.size(); b += 5) {
      Emulator e = make();
      e.write(kStream.substr(0, a));
      e.write(kStream.substr(a, b - a));
      e.write(kStream.substr(b));
      ASSERT_EQ(e.effects().reports, want_reports()) << a << "," << b;
      ASSERT_EQ(e.effects().replies, want_out()) << a << "," << b;
    }
  }
}

TEST(Osc7501Emulator, ByteByByte) {
  Emulator e = make();
  for (char c : kStream) e.write(std::string_view(&c, 1));
  EXPECT_EQ(e.effects().reports, want_reports());
  EXPECT_EQ(e.effects().replies, want_out());
}

TEST(Osc7501Emulator, ReportsDoNotTouchTheScreenOrTitle) {
  Emulator e = make();
  // The literal is split after \x07 because a hex escape takes in every hex digit that follows,
  // and c and d are hex digits.
  e.write("ab\x1b]7501;state=blocked:title=QQ==\x07" "cd");
  EXPECT_EQ(e.screen_lines().at(0).substr(0, 4), "abcd");
  EXPECT_FALSE(e.effects().title_changed);
  ASSERT_EQ(e.effects().reports.size(), 1u);
  EXPECT_EQ(e.effects().reports[0].title, "A");
}

}  // namespace
}  // namespace zc::vt
