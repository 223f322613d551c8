// A person's input through a viewer against the core's own typing: the quiet rule it feeds, the
// hold it waits in, and the one frame it reaches the program in right after the automated input.
#include <gtest/gtest.h>

#include "support/typing_fixture.hpp"
#include "viewers/input.hpp"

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
  EXPECT_FALSE(rt->lock()->typing.contains(77));
  EXPECT_TRUE(queued_inputs().empty());
}

TEST_F(ViewerInput, AnAutomatedInputWaitsUntilNobodyHasTypedForTheQuietPeriod) {
  uint32_t id = live();
  person(id, "k");
  ASSERT_EQ(queued_inputs(), (std::vector<std::string>{"k"}));
  const auto quiet = 2s;
  std::optional<Clock::duration> since_typed;
  auto done = start(run::deliver_steps(rt, id, quiet, [&](runtime::RuntimeState& s) -> Result<std::vector<InputStep>> {
    since_typed = Clock::now() - *s.typing.at(id).last_typed;
    return std::vector<InputStep>{InputStep::write("late")};
  }));
  // Typing again while the input waits pushes it back; automatic input does not.
  std::this_thread::sleep_for(100ms);
  person(id, "k2");
  const auto typed = *typing(id).last_typed;
  person(id, "auto", true);
  ASSERT_TRUE(done.get());
  ASSERT_TRUE(since_typed);
  EXPECT_GE(*since_typed, quiet);
  EXPECT_EQ(*typing(id).last_typed, typed);
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"k2", "auto", "late"}));
}

TEST_F(ViewerInput, AQuietPeriodOfZeroDoesNotWaitForAPerson) {
  uint32_t id = live();
  person(id, "k");
  // A stamp an hour ahead: any quiet period but zero would wait past the test's deadline.
  rt->lock()->typing.at(id).last_typed = Clock::now() + 1h;
  auto done = deliver(id, {InputStep::write("now")}, 0s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"k", "now"}));
}

}  // namespace
}  // namespace zc::viewers
