// What a send leaves behind for later waits and notes (the caller told its parent, the working
// target's message mark, the caller's send turn), and the refusals that come before any target.
#include "run/send.hpp"

#include <gtest/gtest.h>

#include "support/typing_fixture.hpp"

namespace zc::run {
namespace {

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
  static void working(runtime::Terminal& t) {
    vt::Status st;
    st.state = "working";
    t.status = st;
    t.reported = true;
    t.turn = 6;
  }
};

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
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {s, s}, {"box/t2", "box/t2"}, {"ppid:1", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [caller, mark] : cases) {
    const uint64_t before = rt->changed.generation();
    ASSERT_TRUE(send(t, caller));
    auto st = rt->lock();
    ASSERT_TRUE(st->message_marks.contains(target)) << caller.value_or("(none)");
    EXPECT_EQ(st->message_marks.at(target), mark);
    EXPECT_GT(rt->changed.generation(), before);
  }
  uint32_t idle = live();
  ASSERT_TRUE(send(base::format_address(idle), s));
  EXPECT_FALSE(rt->lock()->message_marks.contains(idle));
}

TEST_F(Send, TheCallersSendTurnIsKeptPerCallerAndTerminal) {
  uint32_t target = live(working);
  const std::string t = base::format_address(target);
  ASSERT_TRUE(send(t, "ppid:1"));
  ASSERT_TRUE(send(t, std::nullopt));
  auto s = rt->lock();
  EXPECT_EQ(s->last_sends.size(), 1u);
  EXPECT_EQ(s->last_sends.at({"ppid:1", target}), 6u);
}

TEST_F(Send, TheTimeoutComesFirst) {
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
    s->typing[target].last_typed = runtime::Clock::now();
    ASSERT_TRUE(s->input_locks.contains(target));
    runtime::remove_terminal(*rt, *s, target);
    EXPECT_FALSE(s->typing.contains(target));
    EXPECT_FALSE(s->input_locks.contains(target));
    EXPECT_FALSE(s->message_marks.contains(target));
    EXPECT_FALSE(s->last_sends.contains({"ppid:1", target}));
    EXPECT_TRUE(s->message_marks.contains(other));
    EXPECT_TRUE(s->last_sends.contains({"ppid:1", other}));
  }
}

}  // namespace
}  // namespace zc::run
