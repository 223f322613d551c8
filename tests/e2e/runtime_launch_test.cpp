// Launches through real `zc hold` processes: the environment a program really sees, and a kept
// shell coming back in place after its holder was killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "e2e/runtime_harness.hpp"
#include "base/address.hpp"
#include "json/json.hpp"
#include "run/launch.hpp"
#include "runtime/kept.hpp"
#include "support/scope_token.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

// Launches programs through the runtime and compares three views of the result: what the program
// itself writes down, the record in the registry, and the events sent to a subscriber. A test
// subscribes before it launches, so that the first event is not missed, and waits for events in
// the order they come, because await_event throws away what it skips. Settings go through
// write_config into the runtime's own config file and must be there before the recovery pass that
// needs them.
void write_config(const runtime::Runtime& rt, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(rt.paths.config_file).parent_path());
  // The temporary stream closes at the end of this statement, so the text is in the file when the
  // function returns.
  std::ofstream(rt.paths.config_file) << text;
}

// The events of the runtime, as they come.
runtime::QueueReceiver<json::Value> subscribe(runtime::Runtime& rt) {
  auto [tx, rx] = runtime::queue<json::Value>();
  rt.lock()->events.subscribers.push_back({{}, runtime::events::InProcess{std::move(tx)}});
  // rx is a structured binding, which a return does not move by itself; without std::move this
  // would be a copy.
  return std::move(rx);
}

// Waits for the next event of `type` about `address`, skipping others.
bool await_event(runtime::QueueReceiver<json::Value>& events, const std::string& type, const std::string& address) {
  // One fixed point in time for the whole wait: skipped events do not extend the 30 s.
  auto deadline = runtime::Clock::now() + 30s;
  for (;;) {
    auto [got, e] = events.receive_blocking(deadline);
    if (got != runtime::Got::Value) return false;
    const json::Value* t = e->find("terminal");
    if (e->find("type")->as_string() == type && t && t->is_string() && t->as_string() == address) return true;
  }
}

TEST(RuntimeLaunch, TheProgramSeesTheComposedEnvironment) {
  RuntimeHarness h;
  // Variables of the core process that must not reach the program, or only as the core's own.
  ::setenv("ZC_RUNTIME", "1", 1);
  ::setenv("TERM_PROGRAM", "tmux", 1);
  ::setenv("ZC_SCOPE", "0-inherited", 1);
  std::string seen = (h.env.root() / "seen.json").string();
  api::RunParams p;
  // The script writes a side file and renames it, so the wait for seen.json below cannot meet a
  // half-written file.
  p.argv = {"python3", "-c",
            "import json, os, sys; f = sys.argv[1]; json.dump(dict(os.environ), open(f + '.tmp', 'w')); "
            "os.replace(f + '.tmp', f)",
            seen};
  p.cwd = h.env.home().string();
  // Three cases: a variable that is passed on, one that replaces a default, and one that loses to
  // the core's own value.
  p.env = {{"CALLER_VAR", "yes"}, {"COLORTERM", "mine"}, {"ZC_SESSION", "not-the-core's"}};
  auto events = subscribe(*h.rt);
  // run() returns after the launch has ended, so the variables set above are in place throughout
  // it; they are removed before the first ASSERT can leave the test.
  auto launched = h.run(run::launch(h.rt, p));
  ::unsetenv("ZC_RUNTIME");
  ::unsetenv("TERM_PROGRAM");
  ::unsetenv("ZC_SCOPE");
  ASSERT_TRUE(launched);
  ASSERT_TRUE(*launched) << launched->error().message;
  const runtime::Terminal& t = **launched;
  EXPECT_TRUE(t.pid);
  EXPECT_TRUE(t.program_started_ms);
  EXPECT_EQ(t.identity, "ghostty");
  EXPECT_TRUE(await_event(events, "created", t.address));

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(seen); }, 30s));
  auto env = json::parse(*read_file(seen));
  ASSERT_TRUE(env) << env.error().text();
  auto var = [&](const char* name) -> std::optional<std::string> {
    const json::Value* v = env->find(name);
    return v ? std::optional<std::string>(v->as_string()) : std::nullopt;
  };
  EXPECT_EQ(var("ZC_TERMINAL_ID"), t.address);
  EXPECT_EQ(var("ZC_SCOPE"), t.scope);
  EXPECT_TRUE(test::is_scope_token(var("ZC_SCOPE").value_or("")));
  EXPECT_EQ(var("ZC_TERMINAL_SOCKET"), h.rt->paths.socket);
  EXPECT_EQ(var("ZC_SESSION"), h.env.session());
  EXPECT_EQ(var("PWD"), h.env.home().string());
  EXPECT_EQ(var("HOME"), h.env.home().string());
  EXPECT_EQ(var("TERM"), "xterm-256color");
  EXPECT_EQ(var("COLORTERM"), "mine");
  EXPECT_EQ(var("TERM_PROGRAM"), "ghostty");
  EXPECT_EQ(var("CALLER_VAR"), "yes");
  EXPECT_FALSE(var("TERM_PROGRAM_VERSION"));
  // Set to 1 in this process during the launch, and still not handed to the program.
  EXPECT_FALSE(var("ZC_RUNTIME"));
  EXPECT_TRUE(await_event(events, "finished", t.address));
}

TEST(RuntimeLaunch, AKeptShellComesBackAfterItsHolderIsKilled) {
  RuntimeHarness h;
  // Recovery needs a usable shell setting; with an empty list the pass only reports that it waits,
  // as the last test shows.
  write_config(*h.rt, "shell = [\"sleep\", \"600\"]\n");
  api::RunParams p;
  p.argv = {"sleep", "600"};
  p.keep = true;
  p.cwd = h.env.home().string();
  auto events = subscribe(*h.rt);
  auto launched = h.run(run::launch(h.rt, p));
  ASSERT_TRUE(launched && *launched) << (launched ? launched->error().message : "");
  std::string address = (*launched)->address;
  uint32_t id = *base::parse_address(address);
  std::string first_holder = *(*launched)->holder;
  std::string first_scope = *(*launched)->scope;
  EXPECT_TRUE(await_event(events, "created", address));

  pid_t holder = 0;
  {
    // The block drops the lock before the kill: the runtime needs the state to record the loss.
    auto s = h.rt->lock();
    ASSERT_EQ(s->holders.size(), 1u);
    holder = static_cast<pid_t>(s->holders[0].pid);
  }
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
  EXPECT_TRUE(await_event(events, "lost", address));
  {
    auto s = h.rt->lock();
    const auto& t = s->registry.terminals.at(id);
    // A kept terminal stays live without a holder, with the reason of its loss set; one that is
    // not kept would no longer be live.
    EXPECT_TRUE(t.live());
    EXPECT_EQ(t.reason, runtime::EndReason::HolderLost);
    EXPECT_FALSE(t.holder);
  }

  h.run(runtime::recover_kept_terminals(h.rt, true));
  EXPECT_TRUE(await_event(events, "restarted", address));
  auto s = h.rt->lock();
  const auto& t = s->registry.terminals.at(id);
  EXPECT_TRUE(t.live());
  EXPECT_FALSE(t.reason);
  EXPECT_TRUE(t.pid);
  EXPECT_NE(t.holder, first_holder);
  EXPECT_NE(t.scope, first_scope);
  EXPECT_EQ(t.argv, (std::vector<std::string>{"sleep", "600"}));
  EXPECT_EQ(t.cwd, h.env.home().string());
}

TEST(RuntimeLaunch, AKeptPassSaysWhyItWaits) {
  RuntimeHarness h;
  uint32_t id;
  {
    // The record is made by hand, without a launch: kept, with an end reason and no holder, it is
    // what a recovery pass looks for.
    auto s = h.rt->lock();
    id = *s->registry.take_id();
    runtime::Terminal t;
    t.address = base::format_address(id);
    t.argv = {"gone"};
    t.cwd = "/";
    t.keep = true;
    t.reason = runtime::EndReason::StoppedByRestart;
    t.cols = 80;
    t.rows = 24;
    s->registry.terminals.emplace(id, std::move(t));
  }
  write_config(*h.rt, "shell = []\n");
  // The capture redirects the error output of the whole process, so it also catches what the io
  // thread writes during the pass.
  testing::internal::CaptureStderr();
  h.run(runtime::recover_kept_terminals(h.rt, true));
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("core: kept terminals waiting for a shell: shell: give an executable and optional arguments, "
                      "like [\"nu\"]\n"),
            std::string::npos)
      << said;
  EXPECT_FALSE(h.rt->lock()->registry.terminals.at(id).holder);
}

}  // namespace
}  // namespace zc::test
