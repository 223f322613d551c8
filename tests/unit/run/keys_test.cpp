// terminal.keys: every key encoded for the program's modes before the first is typed, each key its
// own frame in list order, the refusals that type nothing.
#include <gtest/gtest.h>

#include "run/send.hpp"
#include "support/typing_fixture.hpp"

namespace zc::run {
namespace {

// The quiet wait is switched off, so a key list is typed without waiting for a person to pause.
struct Keys : test::TypingFixture {
  void SetUp() override {
    TypingFixture::SetUp();
    knob("ZC_QUIET_MS", "0");
  }
  Result<api::KeysResult> press(const std::string& target, std::vector<std::string> keys) {
    return start(send_keys(rt, api::KeysParams{target, std::nullopt, std::move(keys)})).get();
  }
};

TEST_F(Keys, EachKeyIsItsOwnFrameInListOrder) {
  uint32_t id = live([](runtime::Terminal& t) { t.turn = 5; });
  auto r = press(base::format_address(id), {"x", "up", "ctrl+c", "enter", "alt+x", "f5"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->status);
  EXPECT_EQ(r->turn, 5u);
  // Each name becomes the bytes a terminal would send: ctrl+c is the single byte 0x03, and alt+x
  // is an escape followed by the plain x.
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"x", "\x1b[A", "\x03", "\r", "\x1bx", "\x1b[15~"}));
}

TEST_F(Keys, KeysFollowTheProgramsModes) {
  uint32_t id = live([](runtime::Terminal& t) {
    vt::Status st;
    st.state = "blocked";
    t.status = st;
  });
  // The program turns on application cursor keys, so up is sent as ESC O A and no longer as ESC [
  // A.
  printed(id, "\x1b[?1h");
  auto r = press(base::format_address(id), {"up"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "blocked");  // keys go in whatever the status
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"\x1bOA"}));
}

TEST_F(Keys, RefusalsTypeNothing) {
  uint32_t id = live();
  uint32_t finished = live([](runtime::Terminal& t) { t.state = runtime::TerminalState::Finished; });
  uint32_t lost = live([](runtime::Terminal& t) {
    t.pid.reset();
    t.reason = runtime::EndReason::HolderLost;
  });
  const std::string a = base::format_address(id), f = base::format_address(finished), l = base::format_address(lost);
  struct Case {
    std::string target;
    std::vector<std::string> keys;
    std::string kind, message;
  };
  // The bad key comes last on purpose. Were keys encoded one at a time while typing, esc and enter
  // would already be queued when nokey is refused.
  const Case cases[] = {
      {a, {"esc", "enter", "nokey"}, "invalid_params", "unknown key nokey (try enter, esc, up, ctrl+c, alt+x, f5, a)"},
      {f, {"a"}, "finished", f + " has finished"},
      {l, {"a"}, "unavailable", l + " is lost, waiting for its new shell"},
  };
  for (const Case& c : cases) {
    auto r = press(c.target, c.keys);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
  // A target that names no terminal fails as well, before there is anything to type into.
  EXPECT_FALSE(press("nosuch", {"a"}));
  EXPECT_TRUE(queued_inputs().empty());
  // The refusal must also leave no hold on the terminal, or a person's keys would stay held back.
  EXPECT_FALSE(typing(id).holding);
}

TEST_F(Keys, AnEmptyListTypesNothingAndAnswers) {
  uint32_t id = live([](runtime::Terminal& t) { t.turn = 2; });
  // With no keys there is nothing to encode or queue, yet the caller still gets the current turn.
  auto r = press(base::format_address(id), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->turn, 2u);
  EXPECT_TRUE(queued_inputs().empty());
}

}  // namespace
}  // namespace zc::run
