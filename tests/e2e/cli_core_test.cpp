// The zc client end to end: main, errors and exit codes, the core client and the server commands.
#include <gtest/gtest.h>

#include "e2e/cli_harness.hpp"

namespace zc::test {
namespace {

TEST(CliHarness, PipesPtyStdinSignalsAndDeadline) {
  Env env;
  CliResult piped = run_program(env, {"/bin/sh", "-c", "cat; printf err >&2; [ -t 1 ] || echo piped; exit 3"},
                                {.input = "abc"});
  EXPECT_EQ(piped.code, 3) << piped;
  EXPECT_EQ(piped.out, "abcpiped\n");
  EXPECT_EQ(piped.err, "err");

  CliResult tty = run_sh(env, "[ -t 1 ] && stty size <&1; [ -t 2 ] || printf e >&2", {.tty = Tty{.cols = 132, .rows = 43}});
  EXPECT_EQ(tty.code, 0) << tty;
  EXPECT_EQ(tty.out, "43 132\n");
  EXPECT_EQ(tty.err, "e");

  CliResult typed = run_sh(env, "[ -t 0 ] && read x && echo got $x",
                           {.input = "word\n", .tty = Tty{.stdin_too = true, .raw = false}});
  EXPECT_EQ(typed.code, 0) << typed;
  EXPECT_NE(typed.out.find("got word"), std::string::npos) << typed;

  CliResult killed = run_sh(env, "kill -TERM $$");
  EXPECT_EQ(killed.signal, SIGTERM) << killed;
  EXPECT_EQ(killed.code, -1);

  CliResult hung = run_sh(env, "sleep 60 & sleep 60", {.deadline = std::chrono::milliseconds(300)});
  EXPECT_TRUE(hung.timed_out) << hung;

  CliResult env_change = run_sh(env, "echo ${ZC_SESSION-unset} $EXTRA", {.env = {{"ZC_SESSION", std::nullopt}, {"EXTRA", "x"}}});
  EXPECT_EQ(env_change.out, "unset x\n") << env_change;

  CliResult ours = run_sh(env, "command -v zc");
  EXPECT_EQ(ours.out, zc_binary() + "\n");
}

}  // namespace
}  // namespace zc::test
