// terminal.wait's own rules: its time-out, what it refuses, and the send turn a caller waits out.
#include <gtest/gtest.h>

#include <fstream>

#include "run/wait.hpp"
#include "runtime/live.hpp"
#include "support/run_awaitable.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::run {
namespace {

using namespace std::chrono_literals;
using api::WaitReason;
using runtime::Terminal;

struct TerminalWait : test::RuntimeFixture {
  Result<api::WaitResult> wait(api::WaitParams p) { return test::run_awaitable(terminal_wait(rt, std::move(p))); }
  void config(const std::string& text) { std::ofstream(rt->paths.config_file) << text; }
};

TEST_F(TerminalWait, TheTimeOutComesFromTheRequestOrTheConfiguration) {
  EXPECT_EQ(*wait_timeout(*rt, 1.5), 1500ms);
  EXPECT_EQ(*wait_timeout(*rt, std::nullopt), 180s);
  config("wait_timeout = 2\n");
  EXPECT_EQ(*wait_timeout(*rt, std::nullopt), 2s);
  config("wait_timeout = -1\n");
  EXPECT_EQ(wait_timeout(*rt, std::nullopt).error().message, "timeout must be 0 or more seconds, not -1");
  EXPECT_EQ(*wait_timeout(*rt, 0.0), 0ns);  // given: the file is not read
  config("wait_timeout = [\n");
  EXPECT_EQ(wait_timeout(*rt, std::nullopt).error().kind, "config");
  EXPECT_EQ(*wait_timeout(*rt, 3.0), 3s);
}

TEST_F(TerminalWait, RefusesAWaitOnNothingAndAnUnknownTerminal) {
  api::WaitParams p;
  p.caller = "t1";
  p.timeout = 0;
  auto r = wait(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "invalid_params");
  EXPECT_EQ(r.error().message, "give a terminal, or children");
  p.terminal = "t5";
  r = wait(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "not_found");
}

TEST_F(TerminalWait, ABareWaitWaitsOutTheCallersLastSendAndThenForgetsIt) {
  uint32_t id = add([](Terminal& t) {
    t.pid = 10;
    t.reported = true;
    t.turn = 4;
    t.status = vt::Status{};
    t.status->state = "done";
  });
  auto sends = [&] { return rt->lock()->lives[id].last_sends; };
  api::WaitParams p;
  p.terminal = base::format_address(id);
  p.caller = "t9";
  p.timeout = 0;

  // The send went in at turn 4: the done word of an earlier turn does not end the wait.
  rt->lock()->lives[id].last_sends["t9"] = 4;
  auto r = wait(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Timeout);
  EXPECT_EQ(sends().at("t9"), 4u);  // a check-in keeps it

  // With an output text the send's turn is neither used nor taken away.
  p.output = "";
  rt->lock()->lives[id].last_sends["t9"] = 3;
  r = wait(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Timeout);
  EXPECT_EQ(sends().at("t9"), 3u);

  // Its turn is past: the wait ends and the entry goes.
  p.output.reset();
  r = wait(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Status);
  EXPECT_FALSE(sends().contains("t9"));
  // The next bare wait has no turn to wait for: the done word ends it.
  r = wait(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Status);
}

}  // namespace
}  // namespace zc::run
