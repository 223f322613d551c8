// Program ends, kills and the foreground probe with real holders and real programs.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/address.hpp"
#include "e2e/runtime_harness.hpp"
#include "json/record.hpp"
#include "run/launch.hpp"
#include "runtime/end.hpp"
#include "runtime/foreground.hpp"
#include "runtime/live.hpp"
#include "runtime/saved_screen.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;
namespace rtm = zc::runtime;

// Starts real programs in terminals and checks how their ends, their screens and their foreground
// jobs show up in the runtime's records. start gives the terminal's number, or 0 after recording a
// failure, so the tests check for 0 first. The other helpers take the state lock briefly and hand
// back copies, so no test holds it while it waits. Typed bytes travel as an Input frame through
// the holder to the program, and the output is read back from the terminal's emulator.
struct Life : ::testing::Test {
  RuntimeHarness h;

  uint32_t start(std::vector<std::string> argv, bool keep = false, std::optional<std::string> cwd = {}) {
    api::RunParams p;
    p.argv = std::move(argv);
    p.keep = keep;
    p.cwd = std::move(cwd);
    auto t = h.run(run::launch(h.rt, p), 30s);
    if (!t || !*t) {
      ADD_FAILURE() << "launch failed: " << (t ? t->error().message : "no answer");
      return 0;
    }
    return *base::parse_address((*t)->address);
  }
  rtm::Terminal record(uint32_t id) { return h.rt->lock()->registry.terminals.at(id); }
  bool ended(uint32_t id) {
    auto s = h.rt->lock();
    const auto& t = s->registry.terminals.at(id);
    // A kept terminal stays live after its program ends, so a missing holder counts as an end too.
    return !t.live() || !t.holder;
  }
  std::string screen(uint32_t id) {
    auto s = h.rt->lock();
    const vt::Emulator* e = runtime::emulator_of(*s, id);
    return e ? e->plain_text() : "";
  }
  void type(uint32_t id, std::string_view bytes) {
    auto s = h.rt->lock();
    // A failed ASSERT leaves only this helper; the test itself goes on.
    ASSERT_TRUE(rtm::queue_to_holder(*s, id, holder::proto::encode_frame(holder::proto::HolderFrameKind::Input, id, bytes)));
  }
  void kill(uint32_t id) {
    // Marked before the kill runs. The lock is a temporary that goes at the end of this statement;
    // kept through run(), it could block the io thread that run() waits for.
    h.rt->lock()->lives[id].killing = true;
    h.run(rtm::kill_terminal(h.rt, {id}), 30s);
  }
};

TEST_F(Life, KillEndsAPlainProgramWithTheFirstSignal) {
  const uint32_t id = start({"sleep", "1000"});
  ASSERT_NE(id, 0u);
  kill(id);
  rtm::Terminal t = record(id);
  EXPECT_FALSE(t.live());
  EXPECT_EQ(t.reason, rtm::EndReason::Killed);
  EXPECT_EQ(t.signal, 1);
  EXPECT_FALSE(t.exit_code);
}

TEST_F(Life, KillEndsAProgramIgnoringHangupAndTermWithSignal9) {
  // An ignored signal stays ignored in child processes, so the short sleeps in the loop survive
  // HUP and TERM as well.
  const uint32_t id = start({"sh", "-c", "trap '' HUP TERM; echo armed; while :; do sleep 0.1; done"});
  ASSERT_NE(id, 0u);
  // Without this wait the first signal could arrive before the trap is set and end the shell with
  // signal 1.
  ASSERT_TRUE(eventually([&] { return screen(id).find("armed") != std::string::npos; }, 20s));
  kill(id);
  rtm::Terminal t = record(id);
  EXPECT_FALSE(t.live());
  EXPECT_EQ(t.reason, rtm::EndReason::Killed);
  EXPECT_EQ(t.signal, 9);
}

TEST_F(Life, ExitCodesSignalsAndTheSavedScreen) {
  const uint32_t coded = start({"sh", "-c", "echo parting words; exit 3"});
  const uint32_t kept = start({"sh", "-c", "echo armed; kill -TERM $$"}, true);
  ASSERT_NE(coded, 0u);
  ASSERT_NE(kept, 0u);
  ASSERT_TRUE(eventually([&] { return ended(coded) && ended(kept); }, 20s));
  rtm::Terminal c = record(coded);
  EXPECT_EQ(c.reason, rtm::EndReason::Exited);
  EXPECT_EQ(c.exit_code, 3);
  EXPECT_FALSE(c.signal);
  rtm::Terminal k = record(kept);
  EXPECT_TRUE(k.live());
  EXPECT_EQ(k.reason, rtm::EndReason::Signaled);
  EXPECT_EQ(k.signal, 15);
  EXPECT_EQ(k.restart_delay_ms, 1500u);
  // The screen files may still be on their way to disk when the program's end is recorded.
  ASSERT_TRUE(rtm::await_screen_files(*h.rt, rtm::Clock::now() + 10s));
  auto text = rtm::saved_screen_text(h.rt->paths.state_dir, h.rt->paths.config_file, coded);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("parting words"), std::string::npos);
}

TEST_F(Life, ForegroundFollowsAShellIntoItsJobAndFolder) {
  // Folders are compared as text below, so links in the home path must be resolved first.
  const std::string cwd = std::filesystem::canonical(h.env.home());
  std::filesystem::create_directory(cwd + "/sub");
  // An interactive shell has job control and puts a command in a foreground process group of its
  // own.
  const uint32_t id = start({"sh", "-i"}, false, cwd);
  ASSERT_NE(id, 0u);
  auto until = [&](auto want) {
    return eventually([&] {
      h.run(rtm::foreground_pass(h.rt));
      auto fg = record(id).foreground;
      return fg && want(*fg);
    }, 20s);
  };
  ASSERT_TRUE(until([&](const api::Foreground& f) { return f.cwd == cwd; }));
  type(id, "cd sub\n");
  type(id, "sleep 1000\n");
  // The name alone is not enough: the checks below compare argv without polling.
  ASSERT_TRUE(until([&](const api::Foreground& f) { return f.name == "sleep" && !f.argv.empty(); }));
  auto fg = *record(id).foreground;
  EXPECT_EQ(fg.argv, (std::vector<std::string>{"sleep", "1000"}));
  EXPECT_EQ(fg.cwd, cwd + "/sub");
  EXPECT_EQ(record(id).last_cwd, cwd + "/sub");
}

}  // namespace
}  // namespace zc::test
