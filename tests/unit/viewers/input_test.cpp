// A person's input through a viewer against the core's own typing: the quiet rule it feeds, the
// hold it waits in, and the one frame it reaches the program in right after the automated input.
#include "runtime/live.hpp"
#include "runtime/viewers/input.hpp"

#include <gtest/gtest.h>

#include "support/typing_fixture.hpp"

namespace zc::viewers {
namespace {

using namespace std::chrono_literals;
using run::InputStep;
using runtime::Clock;

struct ViewerInput : test::TypingFixture {
  void person(uint32_t id, std::string_view bytes, bool automatic = false) {
    take_terminal_input(*rt->lock(), id, bytes, automatic);
  }
};

TEST_F(ViewerInput, KeysTypedDuringAnAutomatedInputFollowItAsOneFrame) {
  uint32_t id = live();
  // The gap is long enough for the keys to land inside it on a loaded machine.
  auto done = deliver(id, {InputStep::write("text"), InputStep::wait(2s), InputStep::write("\r")});
  ASSERT_EQ(next_input(id), "text");
  person(id, "ab");
  person(id, "c", true);
  auto during = typing(id);
  EXPECT_TRUE(during.holding);
  EXPECT_EQ(during.held, "abc");
  EXPECT_TRUE(during.typed_while_holding);
  ASSERT_TRUE(done.get());
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"\r", "abc"}));
  auto after = typing(id);
  EXPECT_FALSE(after.holding);
  EXPECT_FALSE(after.typed_while_holding);
  EXPECT_EQ(after.held, "");
  // Outside a hold a person's keys go at once.
  person(id, "z");
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"z"}));
}

TEST_F(ViewerInput, AutomaticInputIsHeldTooButIsNoPersonTyping) {
  uint32_t id = live();
  auto done = deliver(id, {InputStep::write("x"), InputStep::wait(2s)});
  ASSERT_EQ(next_input(id), "x");
  person(id, "auto", true);
  auto during = typing(id);
  EXPECT_FALSE(during.last_typed);
  EXPECT_TRUE(during.holding);
  EXPECT_FALSE(during.typed_while_holding);
  ASSERT_TRUE(done.get());
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"auto"}));
  EXPECT_FALSE(typing(id).last_typed);
}

TEST_F(ViewerInput, AnEmptyTypedFrameStampsButSetsNoTypedWhileHolding) {
  uint32_t id = live();
  auto done = deliver(id, {InputStep::write("x"), InputStep::wait(2s)});
  ASSERT_EQ(next_input(id), "x");
  person(id, "");
  auto during = typing(id);
  EXPECT_TRUE(during.last_typed);
  EXPECT_FALSE(during.typed_while_holding);
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(queued_inputs().empty());
}

TEST_F(ViewerInput, ATerminalThatIsNotThereGetsNoEntry) {
  person(77, "x");
  EXPECT_EQ(rt->lock()->lives.find(77), nullptr);
  EXPECT_TRUE(queued_inputs().empty());
}

TEST_F(ViewerInput, AnAutomatedInputWaitsUntilNobodyHasTypedForTheQuietPeriod) {
  uint32_t id = live();
  // Whole lines: a half-typed one would refuse the input once the quiet period is over.
  person(id, "k\r");
  ASSERT_EQ(queued_inputs(), (std::vector<std::string>{"k\r"}));
  const auto quiet = 2s;
  std::optional<Clock::duration> since_typed;
  auto done = start(
      run::deliver_steps(rt, id, quiet, [&](runtime::RuntimeState& s) -> Result<std::vector<InputStep>> {
        since_typed = Clock::now() - *s.lives[id].typing.last_typed;
        return std::vector<InputStep>{InputStep::write("late")};
      }));
  // Typing again while the input waits pushes it back; automatic input does not.
  std::this_thread::sleep_for(100ms);
  person(id, "k2\r");
  const auto typed = *typing(id).last_typed;
  person(id, "auto", true);
  ASSERT_TRUE(done.get());
  ASSERT_TRUE(since_typed);
  EXPECT_GE(*since_typed, quiet);
  EXPECT_EQ(*typing(id).last_typed, typed);
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"k2\r", "auto", "late"}));
}

TEST_F(ViewerInput, AQuietPeriodOfZeroDoesNotWaitForAPerson) {
  uint32_t id = live();
  person(id, "\x1b[A");
  // A stamp an hour ahead: any quiet period but zero would wait past the test's deadline.
  rt->lock()->lives[id].typing.last_typed = Clock::now() + 1h;
  auto done = deliver(id, {InputStep::write("now")}, 0s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"\x1b[A", "now"}));
}


// ---- a person's unfinished line ---------------------------------------------------------------

TEST(PersonLine, WhatMakesALineUnfinishedAndWhatEndsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> frames;  // one viewer frame each
    bool unfinished;
  };
  const Case cases[] = {
      {"nothing typed", {}, false},
      {"a word", {"echo partial"}, true},
      {"a word, then Enter", {"echo partial", "\r"}, false},
      {"a word and a line feed", {"echo partial\n"}, false},
      {"a word, then ctrl+c", {"echo partial", "\x03"}, false},
      {"a word, then ctrl+d", {"echo partial\x04"}, false},
      {"a word, then ctrl+u", {"echo partial", "\x15"}, false},
      {"a word, then a lone esc", {"echo partial", "\x1b"}, false},
      {"a lone esc before more text", {"x\x1b\x1bls"}, true},
      {"two escs end it", {"x\x1b\x1b"}, false},
      {"an arrow key after text", {"echo partial", "\x1b[D"}, true},
      {"arrow keys alone", {"\x1b[A", "\x1bOB"}, false},
      {"an arrow key after Enter", {"ls\r\x1b[A\x1b[1;5C"}, false},
      {"function keys, alt and a key", {"\x1b[15~\x1bOP\x1b" "b"}, false},
      {"a control other than an end", {"\t\x7f\x08"}, false},
      {"backspace keeps the line", {"a\x7f"}, true},
      {"a character beyond ASCII", {"\xc3\xa9"}, true},
      {"a paste", {"\x1b[200~pasted\x1b[201~"}, true},
      {"a paste holding Enter", {"\x1b[200~one\rtwo\r\x1b[201~"}, true},
      {"a paste of an Enter alone", {"\x1b[200~\r\x1b[201~"}, true},
      {"an empty paste", {"\x1b[200~\x1b[201~"}, false},
      {"a paste over frames, then Enter", {"\x1b[200~pa", "st\x1b[20", "1~", "\r"}, false},
      {"an escape inside a paste", {"\x1b[200~\x1b\x1b[201~"}, true},
      {"Enter ends a pasted line", {"\x1b[200~pasted\x1b[201~\r"}, false},
      {"a sequence cut by Enter", {"x\x1b[1;\r"}, false},
      {"a sequence split over frames", {"\x1b[1;", "5D"}, false},
      {"a terminal's answer", {"\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\"}, false},
  };
  for (const Case& c : cases) {
    runtime::PersonLine line;
    for (const std::string& f : c.frames) line.take(f);
    EXPECT_EQ(line.unfinished, c.unfinished) << c.what;
  }
}

TEST_F(ViewerInput, AnUnfinishedLineRefusesInputButNotTheStopKey) {
  uint32_t id = live();
  person(id, "echo partial");
  ASSERT_EQ(queued_inputs(), (std::vector<std::string>{"echo partial"}));
  auto refused = deliver(id, {InputStep::write("from agent"), InputStep::write("\r")}).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "busy");
  EXPECT_EQ(refused.error().message, "a person is typing in t" + std::to_string(id));
  EXPECT_EQ(refused.error().hint, "it goes in once they press Enter or clear the line");
  EXPECT_FALSE(typing(id).holding);
  // Automatic input from a viewer (a terminal's answers) neither makes nor ends a line.
  person(id, "\r", true);
  EXPECT_TRUE(typing(id).line.unfinished);
  // An input with nothing to type is no input: it is not refused.
  auto nothing = start(run::deliver_steps(rt, id, 0s, [](runtime::RuntimeState&) -> Result<std::vector<InputStep>> {
    return std::vector<InputStep>{};
  }));
  EXPECT_TRUE(nothing.get());
  auto stop = start(run::deliver_steps(
      rt, id, 0s, [](runtime::RuntimeState&) -> Result<std::vector<InputStep>> {
        return std::vector<InputStep>{InputStep::write("\x03")};
      },
      run::Typist::StopKey));
  EXPECT_TRUE(stop.get());
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"\r", "\x03"}));
  person(id, "\r");
  ASSERT_TRUE(deliver(id, {InputStep::write("from agent")}).get());
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"\r", "from agent"}));
}

}  // namespace
}  // namespace zc::viewers
