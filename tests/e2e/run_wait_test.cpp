// `terminal.wait` against a real core and real holders. The terminals are kept ones seeded in the
// state folder; the core starts the configured shell in each, a script that plays the part its
// address gives it and moves on when the test drops a file named after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "e2e/cli_fixture.hpp"
#include "e2e/core_harness.hpp"
#include "e2e/seeded_agents.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScript = R"(#!/bin/sh
d=$(dirname "$0")
go() { while [ ! -e "$d/go-$1" ]; do sleep 0.05; done; }
report() { printf '\033]7501;state=%s\007' "$1"; }
case "$ZC_TERMINAL_ID" in
  t1) report idle; exec sleep 600 ;;
  t2) exit 3 ;;
  t3) printf 'build ok\r\n'; go t3
      while :; do printf 'bu\033[1;32mild\033[0m o'; sleep 0.3; printf 'k\r\n'; sleep 0.3; done ;;
  t4) go t4; exit 0 ;;
  t5) report idle; go t5; report working; sleep 0.2; report done; exec sleep 600 ;;
esac
exec sleep 600
)";

// Five kept terminals: t4 and t5 are t1's children, t4 flagged `rm`.
struct Seeded {
  Env env;
  std::filesystem::path dir;
  std::optional<Core> core;

  Seeded() {
    env.set("ZC_HOLDER_GRACE_MS", "600000");
    env.set("ZC_SETTLE_MS", "0");
    dir = env.root() / "roles";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "role.sh") << kScript;
    std::filesystem::create_directories(env.config_dir());
    std::ofstream(env.config_dir() / "config.toml") << "shell = [\"sh\", \"" << (dir / "role.sh").string() << "\"]\n";
    std::filesystem::create_directories(env.state_dir());
    std::string terminals;
    for (int i = 1; i <= 5; ++i) {
      std::string extra;
      if (i == 4) extra = R"(,"parent":"t1","rm":true)";
      if (i == 5) extra = R"(,"parent":"t1")";
      terminals += (i > 1 ? "," : "") + std::string("\"") + std::to_string(i) + R"(":{"address":"t)" +
                   std::to_string(i) + R"(","labels":{},"argv":["sh"],"cwd":")" + env.home().string() +
                   R"(","created_ms":1,"screen":"exact","cols":80,"rows":24,"state":"live","keep":true)" + extra +
                   "}";
    }
    std::ofstream(env.state_dir() / "terminals.json") << R"({"next_id":6,"terminals":{)" << terminals << "}}";
    core.emplace(env);
  }

  void go(const std::string& who) { std::ofstream(dir / ("go-" + who)) << ""; }

  json::Value get(const std::string& t) const { return core->call("terminal.get", R"({"terminal":")" + t + "\"}"); }
  // Waits until the terminal's program runs and has said what it has to say at the start.
  bool ready(const std::string& t, const std::string& key, const std::string& want) const {
    return eventually([&] { return at(get(t), {"result", key}) == want; }, 30s);
  }
  bool running(const std::string& t) const {
    return eventually([&] { return at(get(t), {"result", "pid"}) != "null"; }, 30s);
  }
  json::Value wait(const std::string& params) const { return core->call("terminal.wait", params); }
};

TEST(RunWait, AnswersAtOnceForAnIdleOrExitedTerminal) {
  Seeded s;
  ASSERT_TRUE(s.ready("t1", "status", R"({"state":"idle"})"));
  ASSERT_TRUE(s.ready("t2", "state", R"("finished")"));
  EXPECT_EQ(json::write(*s.wait(R"({"terminal":"t1","timeout":60})").find("result")),
            R"({"children":[],"ended":true,"exit_code":null,"reason":"status","signal":null,"status":"idle","terminal":"t1","turn":0})");
  json::Value exited = s.wait(R"({"terminal":"t2","timeout":60})");
  EXPECT_EQ(at(exited, {"result", "reason"}), R"("exit")");
  EXPECT_EQ(at(exited, {"result", "ended"}), "true");
  EXPECT_EQ(at(exited, {"result", "exit_code"}), "3");
  EXPECT_EQ(at(exited, {"result", "from"}), "<absent>");
}

TEST(RunWait, RefusalsAndTheCheckIn) {
  Seeded s;
  ASSERT_TRUE(eventually(
      [&] {
        return at(s.core->call("terminal.read", R"({"terminal":"t3","lines":0})"), {"result", "text"}).find(
                   "build ok") != std::string::npos;
      },
      30s));
  EXPECT_EQ(at(s.wait("{}"), {"error", "message"}), R"("give a terminal, or children")");
  EXPECT_EQ(at(s.wait(R"({"terminal":"t3","timeout":-1})"), {"error", "message"}),
            R"("timeout must be 0 or more seconds, not -1")");
  EXPECT_EQ(at(s.wait(R"({"terminal":"t9","timeout":1})"), {"error", "data", "kind"}), R"("not_found")");
  EXPECT_EQ(at(s.wait(R"({"children":"all","output":"x","timeout":1})"), {"error", "message"}),
            R"("whose children?")");
  EXPECT_EQ(at(s.wait(R"({"children":"all","caller":"t1","output":"x","timeout":1})"), {"error", "message"}),
            R"("children waits take no output; wait on one terminal for that")");
  std::ofstream(s.env.config_dir() / "config.toml", std::ios::app) << "wait_timeout = -1\n";
  EXPECT_EQ(at(s.wait(R"({"terminal":"t3"})"), {"error", "message"}),
            R"("timeout must be 0 or more seconds, not -1")");

  // A text never printed: the wait checks in.
  json::Value r = s.wait(R"({"terminal":"t3","output":"build failed","timeout":0.3})");
  EXPECT_EQ(at(r, {"result", "reason"}), R"("timeout")");
  EXPECT_EQ(at(r, {"result", "ended"}), "false");
  EXPECT_EQ(at(r, {"result", "children"}), "[]");
  // One printed before the wait began, since the program started and nothing was typed into it.
  r = s.wait(R"({"terminal":"t3","output":"build ok","timeout":30})");
  EXPECT_EQ(at(r, {"result", "reason"}), R"("output")");
  EXPECT_EQ(at(r, {"result", "ended"}), "true");
}

TEST(RunWait, OutputSplitAcrossChunksWithAColourChangeInside) {
  Seeded s;
  ASSERT_TRUE(s.running("t3"));
  auto pending = std::async(std::launch::async,
                            [&] { return s.wait(R"({"terminal":"t3","output":"build ok","timeout":60})"); });
  // The program prints the text again and again once told to, so a wait that taps late still
  // sees it printed after it began.
  s.go("t3");
  json::Value r = pending.get();
  EXPECT_EQ(at(r, {"result", "reason"}), R"("output")");
  EXPECT_EQ(at(r, {"result", "ended"}), "true");
}

TEST(RunWait, ChildrenAnyThenAllReapsTheRmChild) {
  Seeded s;
  ASSERT_TRUE(s.ready("t5", "status", R"({"state":"idle"})"));
  ASSERT_TRUE(s.running("t4"));
  // Whatever the children's starts counted is read now, so only what follows is news.
  s.wait(R"({"children":"any","caller":"t1","timeout":0})");

  auto any = std::async(std::launch::async,
                        [&] { return s.wait(R"({"children":"any","caller":"t1","timeout":60})"); });
  std::this_thread::sleep_for(300ms);
  s.go("t5");
  json::Value r = any.get();
  EXPECT_EQ(at(r, {"result", "reason"}), R"("children")");
  EXPECT_EQ(at(r, {"result", "terminal"}), R"("t1")");
  EXPECT_EQ(at(r, {"result", "children"}),
            R"([{"children":[],"ended":true,"exit_code":null,"reason":"status","signal":null,"status":"done","terminal":"t5","turn":1}])");

  // t4 never reports, so it holds a wait for all until it exits; then the parent has read its
  // end and the `rm` child goes.
  json::Value held = s.wait(R"({"children":"all","caller":"t1","timeout":0})");
  EXPECT_EQ(at(held, {"result", "reason"}), R"("timeout")");
  auto all = std::async(std::launch::async,
                        [&] { return s.wait(R"({"children":"all","caller":"t1","timeout":60})"); });
  // The child must end while the wait is registered (else the end itself removes it): the wait
  // registers as soon as its request is read, well within this head start.
  std::this_thread::sleep_for(1s);
  s.go("t4");
  r = all.get();
  EXPECT_EQ(at(r, {"result", "reason"}), R"("children")");
  EXPECT_EQ(at(r, {"result", "ended"}), "true");
  const json::Value* kids = r.find("result")->find("children");
  ASSERT_TRUE(kids && kids->is_array());
  ASSERT_EQ(kids->as_array().size(), 2u);
  EXPECT_EQ(at(kids->as_array()[0], {"terminal"}), R"("t4")");
  EXPECT_EQ(at(kids->as_array()[0], {"reason"}), R"("exit")");
  EXPECT_EQ(at(kids->as_array()[0], {"exit_code"}), "0");
  EXPECT_EQ(at(kids->as_array()[1], {"terminal"}), R"("t5")");
  EXPECT_EQ(at(s.get("t4"), {"error", "data", "kind"}), R"("not_found")");
  EXPECT_EQ(at(s.get("t5"), {"result", "address"}), R"("t5")");
}

// Agents seeded as kept terminals, typed into with `terminal.send`.
struct RunWaitAgents : ::testing::Test {
  Env env;
  void SetUp() override {
    env.set("ZC_SETTLE_MS", "0");
    env.set("ZC_QUIET_MS", "0");
    env.set("ZC_STARTED_MS", "300");
  }
  static std::string reason(const json::Value& r) { return at(r, {"result", "reason"}); }
};

// A caller's bare wait follows the turn its last send started: the idle word the program still
// shows does not end it, while anyone else's wait ends on that word at once.
TEST_F(RunWaitAgents, ABareWaitAfterASendWaitsForThatSendsTurn) {
  SeededAgents agents(env, {{"", ""}, {"--ignore", ""}});
  Core core{env};
  ASSERT_TRUE(agents.ready(core));
  json::Value sent = core.call("terminal.send", R"({"terminal":"t2","text":"hi","caller":"t1"})");
  ASSERT_EQ(at(sent, {"result", "started"}), "false") << json::write(sent);

  for (int round = 0; round < 2; ++round) {  // a check-in keeps the send's turn to wait for
    json::Value held = core.call("terminal.wait", R"({"terminal":"t2","caller":"t1","timeout":0.3})");
    EXPECT_EQ(reason(held), R"("timeout")");
    EXPECT_EQ(at(held, {"result", "ended"}), "false");
  }
  for (const char* other : {R"({"terminal":"t2","timeout":30})", R"({"terminal":"t2","caller":"t9","timeout":30})",
                            R"({"terminal":"t2","caller":"t1","output":"","timeout":0.3})"}) {
    SCOPED_TRACE(other);
    json::Value r = core.call("terminal.wait", other);
    // With an output text the send's turn is not looked at: an idle word does not end it either.
    EXPECT_EQ(reason(r), std::string(other).find("output") != std::string::npos ? R"("timeout")" : R"("status")");
  }
}

// A message typed into the waiting agent while it works ends its wait, with the sender.
TEST_F(RunWaitAgents, AMessageToTheWaiterEndsItsWait) {
  SeededAgents agents(env, {{"--work 60", ""}, {"", ""}, {"--silent", ""}});
  Core core{env};
  ASSERT_TRUE(agents.ready(core));
  ASSERT_TRUE(core.call("terminal.send", R"({"terminal":"t1","text":"long task"})").find("result"));
  ASSERT_TRUE(eventually([&] { return at(core.call("terminal.get", R"({"terminal":"t1"})"), {"result", "status", "state"}) == R"("working")"; }, 30s));

  // Left from before the wait: found at its first look.
  ASSERT_TRUE(core.call("terminal.send", R"({"terminal":"t1","text":"one","caller":"t2"})").find("result"));
  json::Value r = core.call("terminal.wait", R"({"terminal":"t3","caller":"t1","timeout":60})");
  EXPECT_EQ(reason(r), R"("message")");
  EXPECT_EQ(at(r, {"result", "ended"}), "false");
  EXPECT_EQ(at(r, {"result", "from"}), R"("t2")");

  // Sent while it waits (should the send come first, its mark waits for the wait's first look).
  auto pending = std::async(std::launch::async, [&] {
    return core.call("terminal.wait", R"({"terminal":"t3","caller":"t1","timeout":60})");
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(core.call("terminal.send", R"({"terminal":"t1","text":"two"})").find("result"));
  r = pending.get();
  EXPECT_EQ(reason(r), R"("message")");
  EXPECT_EQ(at(r, {"result", "from"}), "<absent>");  // no sender to name
  // The silent program never reported: a wait by someone who is not messaged checks in.
  EXPECT_EQ(reason(core.call("terminal.wait", R"({"terminal":"t3","caller":"t2","timeout":0.3})")), R"("timeout")");
}


// Output waits through the real client: text counts from the program's start, the last input typed
// into it, or the end of this caller's last matching output wait, whichever came last. Every `zc`
// here runs from the test process, so all are one caller.
struct OutputWaits : CliWithCore {
  // Waits until the terminal's screen shows `text`, so that it came before what follows.
  void shown(const std::string& t, const std::string& text) {
    ASSERT_TRUE(eventually([&] { return run_zc(env, {"read", t}).out.find(text) != std::string::npos; }, 30s))
        << run_zc(env, {"read", t});
  }
  // `zc wait t --output text`: the reason it gave.
  std::string wait_for(const std::string& t, const std::string& text, const std::string& timeout) {
    CliResult r = run_zc(env, {"wait", t, "--output", text, "--timeout", timeout});
    EXPECT_EQ(r.code, 0) << r;
    return at(json_line(r.out), {"reason"});
  }
};

// The manual's own recipe: the server says it is up before anyone waits for it.
TEST_F(OutputWaits, AWaitArmedAfterTheTextSeesIt) {
  CliResult started = run_zc(env, {"run", "--bg", "--name", "web", "python3", "-u", "-m", "http.server", "0",
                                   "--bind", "127.0.0.1"});
  ASSERT_EQ(started.code, 0) << started;
  shown("web", "Serving HTTP");
  CliResult waited = run_zc(env, {"wait", "web", "--output", "Serving HTTP", "--timeout", "30"}, {.tty = Tty{}});
  EXPECT_EQ(waited.code, 0) << waited;
  EXPECT_EQ(waited.out, "t1 printed it (no status, turn 0)\n") << waited;
}

TEST_F(OutputWaits, AfterASendOnlyWhatFollowsItCounts) {
  env.set("PS1", "$ ");
  ASSERT_EQ(run_zc(env, {"run", "--bg", "sh"}).code, 0);
  ASSERT_EQ(run_zc(env, {"send", "t1", "echo A-$((1+1))"}).code, 0);
  shown("t1", "A-2");
  ASSERT_EQ(run_zc(env, {"send", "t1", "echo B-$((2+1))"}).code, 0);
  shown("t1", "B-3");
  // A-2 came before the last send; B-3 after it, though before the wait.
  EXPECT_EQ(wait_for("t1", "A-2", "0.5"), R"("timeout")");
  EXPECT_EQ(wait_for("t1", "B-3", "30"), R"("output")");
}

// Two lines printed in one write: the wait for the first leaves the second for the next wait.
TEST_F(OutputWaits, ASecondWaitSeesTheRestOfTheSameBurst) {
  ASSERT_EQ(run_zc(env, {"run", "--bg", "--name", "two", "sh", "-c",
                         "printf '\\033[1mdb ready\\033[0m\\nweb ready\\n'; exec sleep 600"})
                .code,
            0);
  shown("two", "web ready");
  EXPECT_EQ(wait_for("two", "db ready", "30"), R"("output")");
  EXPECT_EQ(wait_for("two", "web ready", "30"), R"("output")");
  EXPECT_EQ(wait_for("two", "ready", "0.5"), R"("timeout")");
}

TEST_F(OutputWaits, OneCallersSecondWaitLooksPastWhatItsFirstMatched) {
  const std::string go = (env.root() / "go").string();
  ASSERT_EQ(run_zc(env, {"run", "--bg", "sh", "-c",
                         "echo tick-1; while [ ! -e " + go + " ]; do sleep 0.05; done; echo tick-2; exec sleep 600"})
                .code,
            0);
  shown("t1", "tick-1");
  EXPECT_EQ(wait_for("t1", "tick", "30"), R"("output")");
  // The same occurrence again: not for this caller, who has seen it...
  EXPECT_EQ(wait_for("t1", "tick", "0.5"), R"("timeout")");
  // ...but for another caller, and for a wait that names none.
  EXPECT_EQ(at(core->call("terminal.wait", R"({"terminal":"t1","output":"tick","caller":"t9","timeout":30})"),
               {"result", "reason"}),
            R"("output")");
  EXPECT_EQ(at(core->call("terminal.wait", R"({"terminal":"t1","output":"tick","timeout":30})"),
               {"result", "reason"}),
            R"("output")");
  // What comes next counts for the first caller again.
  std::ofstream{go};
  EXPECT_EQ(wait_for("t1", "tick-2", "30"), R"("output")");
  EXPECT_EQ(wait_for("t1", "tick", "0.5"), R"("timeout")");
}

}  // namespace
}  // namespace zc::test
