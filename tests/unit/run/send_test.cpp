// What a send leaves behind for later waits and notes (the caller told its parent, the working
// target's message mark, the caller's send turn), and the refusals that come before any target.
#include "run/send.hpp"

#include <gtest/gtest.h>

#include "runtime/live.hpp"
#include "support/typing_fixture.hpp"

namespace zc::run {
namespace {

// Sends a message through terminal_send and then looks at what it left in the runtime: told_parent
// on the caller's record, message_mark and last_sends on the target's live state. Three timing
// knobs are set to 0 before each test. The send helper waits for the call's result, so the checks
// that follow see its finished effects. Tests that read live state do it under the runtime lock.
struct Send : test::TypingFixture {
  void SetUp() override {
    TypingFixture::SetUp();
    knob("ZC_QUIET_MS", "0");
    knob("ZC_SETTLE_MS", "0");
    knob("ZC_STARTED_MS", "0");
  }
  Result<api::SendResult> send(std::string target, std::optional<std::string> caller,
                               std::optional<double> timeout = std::nullopt) {
    api::SendParams p;
    p.terminal = std::move(target);
    p.text = "hi";
    p.caller = std::move(caller);
    p.timeout = timeout;
    return start(terminal_send(rt, std::move(p))).get();
  }
  // A reporting terminal in the middle of turn 6; the send-turn test below expects that number
  // back.
  static void working(runtime::Terminal& t) {
    vt::Status st;
    st.state = "working";
    t.status = st;
    t.reported = true;
    t.turn = 6;
  }
};

// The order matters: told_parent stays on the record, so the send that sets it comes last. Before
// it, the child's name "kid" and a terminal with another parent must both leave it unset.
TEST_F(Send, TheCallerToldItsParentOnlyWhenNamedByAddress) {
  uint32_t parent = live();
  const std::string p = base::format_address(parent);
  uint32_t child = live([&](runtime::Terminal& t) {
    t.parent = p;
    t.name = "kid";
  });
  uint32_t stranger = live();
  ASSERT_TRUE(send(p, "kid"));
  EXPECT_FALSE(record(child)->told_parent);
  ASSERT_TRUE(send(p, base::format_address(stranger)));
  EXPECT_FALSE(record(stranger)->told_parent);
  ASSERT_TRUE(send(p, base::format_address(child)));
  EXPECT_TRUE(record(child)->told_parent);
}

TEST_F(Send, AWorkingTargetGetsAMarkNamingTheSenderIfItCan) {
  uint32_t target = live(working);
  uint32_t sender = live();
  const std::string t = base::format_address(target), s = base::format_address(sender);
  // The outer optional says that there is a mark, the inner one whether it names a sender.
  // "ppid:1" is no terminal address, so it leaves a mark without a name, as does no caller at all.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {s, s}, {"box/t2", "box/t2"}, {"ppid:1", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [caller, mark] : cases) {
    // Taken before each send to show that setting the mark also raises the change count, even when
    // a mark is already there.
    const uint64_t before = rt->changed.generation();
    ASSERT_TRUE(send(t, caller));
    auto st = rt->lock();
    ASSERT_TRUE(st->lives[target].message_mark.has_value()) << caller.value_or("(none)");
    EXPECT_EQ(st->lives[target].message_mark.value(), mark);
    EXPECT_GT(rt->changed.generation(), before);
  }
  uint32_t idle = live();
  ASSERT_TRUE(send(base::format_address(idle), s));
  EXPECT_FALSE(rt->lock()->lives[idle].message_mark.has_value());
}

TEST_F(Send, TheCallersSendTurnIsKeptPerCallerAndTerminal) {
  uint32_t target = live(working);
  const std::string t = base::format_address(target);
  // Any caller text can be a key, terminal or not, and the value is the target's turn at the send.
  // The second send has no caller and adds no entry, hence a size of 1.
  ASSERT_TRUE(send(t, "ppid:1"));
  ASSERT_TRUE(send(t, std::nullopt));
  auto s = rt->lock();
  const std::map<std::string, uint64_t>& sends = s->lives[target].last_sends;
  EXPECT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends.at("ppid:1"), 6u);
}

TEST_F(Send, TheTimeoutComesFirst) {
  // The target does not exist either, so the kind of error tells which check ran first.
  auto r = send("nosuch", std::nullopt, -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "invalid_params");
  EXPECT_EQ(r.error().message, "timeout must be 0 or more seconds, not -1");
  test::write_file(rt->paths.config_file, "wait_timeout = [\n");
  auto broken = send("nosuch", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, "config");
  test::write_file(rt->paths.config_file, "wait_timeout = -3.0\n");
  EXPECT_EQ(send("nosuch", std::nullopt).error().message, "timeout must be 0 or more seconds, not -3");
  // The file still holds -3.0, yet the call gets as far as the missing target: a timeout given
  // with the request keeps the configured one from being used.
  auto given = send("nosuch", std::nullopt, 5);
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().kind, "not_found");
  EXPECT_TRUE(queued_inputs().empty());
}

TEST_F(Send, RemovingATerminalDropsWhatTheSendersKeptForIt) {
  uint32_t target = live(working);
  uint32_t other = live(working);
  ASSERT_TRUE(send(base::format_address(target), "ppid:1"));
  ASSERT_TRUE(send(base::format_address(other), "ppid:1"));
  {
    auto s = rt->lock();
    // Gives the target typing state besides its mark and send turns, so the removal has a full
    // entry to drop.
    s->lives[target].typing.last_typed = runtime::Clock::now();
    ASSERT_TRUE(s->lives[target].input_lock);
    runtime::remove_terminal(*rt, *s, target);
    EXPECT_EQ(s->lives.find(target), nullptr);
    // The same caller wrote to both terminals; only what was kept for the removed one may go.
    ASSERT_NE(s->lives.find(other), nullptr);
    EXPECT_TRUE(s->lives.find(other)->message_mark.has_value());
    EXPECT_TRUE(s->lives.find(other)->last_sends.contains("ppid:1"));
  }
}

}  // namespace
}  // namespace zc::run
