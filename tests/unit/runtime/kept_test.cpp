// Kept terminals getting their shell back: which are due, where the shell starts, what the record
// and the Spawn say, and when a pass does nothing.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <set>

#include "runtime/kept.hpp"
#include "runtime/live.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::runtime {
namespace {

namespace proto = holder::proto;

// Tests work at two levels: pass() calls the synchronous step under the lock with a fake shell and
// fake folders, and whole_pass() runs the coroutine around it, including its early exits and the
// start of a holder.
struct Kept : test::RuntimeFixture {
  // TERM is here so that a test can show a terminal's own restart_env overriding it, while LANG
  // shows what the shell's environment contributes.
  KeptShell shell{{"/bin/zsh", "-i"}, {{"HOME", "/home/u"}, {"LANG", "C.UTF-8"}, {"TERM", "linux"}}, 1 << 20};
  // The only folders that exist as far as pass() is concerned; the real file system is not asked.
  std::set<std::string> dirs{"/", "/home/u", "/work", "/work/sub"};

  // A kept terminal whose program was lost, due at `after`.
  uint32_t waiting(uint64_t after, const std::function<void(Terminal&)>& more = {}) {
    // The holder is left unset, which is part of what makes the terminal wait. `more` runs last,
    // so a test can override any of these fields.
    return add([&](Terminal& t) {
      t.keep = true;
      t.reason = EndReason::HolderLost;
      t.restart_after_ms = after;
      t.restart_delay_ms = 1500;
      if (more) more(t);
    });
  }
  // Returns the ids that were started. Their Spawn frames are already queued on the link by then,
  // so tests can read them without waiting.
  std::vector<uint32_t> pass(bool forced) {
    auto s = rt->lock();
    return start_due_shells(*rt, *s, forced, shell, [&](const std::string& p) { return dirs.contains(p); });
  }
  // Runs one whole pass on an io_context of its own.
  void whole_pass(bool forced) {
    asio::io_context io;
    // use_future stores an exception from the coroutine, and get() rethrows it into the test.
    // run() returns once no work is left, so get() does not block.
    auto done = asio::co_spawn(io, recover_kept_terminals(rt, forced), asio::use_future);
    io.run();
    done.get();
  }
};

TEST_F(Kept, OnlyDueWaitingTerminalsStartUnlessForced) {
  auto frames = link("h2");
  // The limit is inclusive: at time `wall` a terminal due at `wall` starts and one due at `wall +
  // 1` does not.
  uint32_t later = waiting(wall + 1);
  uint32_t due = waiting(wall);
  // These three are due since 0, so only the holder, the state or the missing keep flag can hold
  // them back.
  uint32_t running = waiting(0, [](Terminal& t) { t.holder = "h2"; });
  uint32_t finished = waiting(0, [](Terminal& t) { t.state = TerminalState::Finished; });
  uint32_t not_kept = waiting(0, [](Terminal& t) { t.keep = false; });

  EXPECT_EQ(pass(false), std::vector<uint32_t>{due});
  EXPECT_EQ(frames.size(), 1u);
  // The start wrote holder h2 into the record, and a terminal with a holder is not waiting.
  EXPECT_EQ(pass(false), std::vector<uint32_t>{}) << "a restarting terminal no longer waits";
  wall += 1;
  EXPECT_EQ(pass(false), std::vector<uint32_t>{later});
  EXPECT_EQ(frames.size(), 2u);
  // A start creates an emulator and replaces argv with the shell's, so both checks would show a
  // terminal touched by mistake.
  for (uint32_t id : {running, finished, not_kept}) {
    EXPECT_FALSE(rt->lock()->lives[id].emulator.has_value()) << id;
    EXPECT_EQ(record(id)->argv, std::vector<std::string>{"prog"}) << id;
  }
}

TEST_F(Kept, TheFirstPassTakesEveryWaitingTerminalInIdOrder) {
  auto frames = link("h2");
  // The one due later has the lower id, so this tells id order from order by due time. Forced,
  // neither has to be due.
  uint32_t a = waiting(wall + 60000), b = waiting(wall + 1);
  EXPECT_EQ(pass(true), (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(test::split_frame(*frames.try_receive()).id, a);
  EXPECT_EQ(test::split_frame(*frames.try_receive()).id, b);
}

TEST_F(Kept, AClockBefore1970LeavesOnlyTerminalsDueAtZero) {
  link("h2");
  // Zero stands for such a clock: 0 is due at 0, but 1500 is not.
  wall = 0;
  uint32_t zero = waiting(0);
  waiting(1500);
  EXPECT_EQ(pass(false), std::vector<uint32_t>{zero});
}

TEST_F(Kept, TheRestartRewritesTheRecordAndSendsTheShell) {
  // A link that is not current; the start must pass over it and choose h2.
  link("old", false);
  auto frames = link("h2");
  // The fields hold values unlike a fresh record's, so the checks below can tell a field that was
  // reset from one never set.
  uint32_t id = waiting(0, [](Terminal& t) {
    t.cwd = "/work";
    t.last_cwd = "/work/sub";
    t.restart_env = {{"TERM", "vt220"}, {"MINE", "1"}};
    t.argv = {"agent", "--flag"};
    t.template_name = "review";
    t.submit = "enter";
    t.stop = "esc";
    t.paste_gap_ms = 5;
    t.reported = true;
    t.title = "agent";
    t.full_screen = true;
    t.win32_input = true;
    t.printed = 40;
    t.screen = Screen::Inexact;
    t.cols = 100;
    t.rows = 30;
    t.identity = "ghostty";
    t.turn = 4;
    t.news = 2;
  });
  ASSERT_EQ(pass(false).size(), 1u);

  auto t = record(id);
  EXPECT_EQ(t->holder, "h2");
  EXPECT_EQ(t->argv, shell.argv);
  EXPECT_EQ(t->cwd, "/work/sub");
  // These belonged to the agent that ran before and must not be applied to the shell that takes
  // its place.
  EXPECT_FALSE(t->template_name || t->submit || t->stop || t->paste_gap_ms);
  EXPECT_FALSE(t->reported || t->full_screen || t->win32_input);
  EXPECT_EQ(t->title, "");
  EXPECT_EQ(t->printed, 0u);
  EXPECT_EQ(t->screen, Screen::Exact);
  // Until the holder answers, the end stays recorded and the counters untouched.
  EXPECT_EQ(t->reason, EndReason::HolderLost);
  EXPECT_FALSE(t->pid);
  EXPECT_EQ(t->turn, 4u);
  EXPECT_EQ(t->news, 2u);
  {
    auto s = rt->lock();
    ASSERT_TRUE(s->lives[id].emulator.has_value());
    // The emulator and the Spawn below both take the recorded 100x30. If they differed, the shell
    // would draw for a size other than the one its output is interpreted at.
    EXPECT_EQ(s->lives[id].emulator.value().cols(), 100);
    EXPECT_EQ(s->lives[id].emulator.value().rows(), 30);
    EXPECT_EQ(s->lives[id].emulator.value().identity(), "ghostty");
  }

  auto frame = test::split_frame(*frames.try_receive());
  EXPECT_EQ(frame.kind, static_cast<uint8_t>(proto::HolderFrameKind::Spawn));
  EXPECT_EQ(frame.id, id);
  auto spawn = proto::read_payload<proto::Spawn>(frame.payload);
  ASSERT_TRUE(spawn);
  EXPECT_EQ(spawn->argv, shell.argv);
  EXPECT_EQ(spawn->cwd, "/work/sub");
  EXPECT_EQ(spawn->cols, 100);
  EXPECT_EQ(spawn->rows, 30);
  EXPECT_EQ(spawn->env.at("MINE"), "1");
  // Layers of the environment: the shell's TERM=linux gives way to restart_env's vt220, and the
  // terminal's own ZC_ variables and PWD are set as well.
  EXPECT_EQ(spawn->env.at("TERM"), "vt220") << "the caller's variables of the first run apply again";
  EXPECT_EQ(spawn->env.at("LANG"), "C.UTF-8");
  EXPECT_EQ(spawn->env.at("ZC_TERMINAL_ID"), t->address);
  EXPECT_EQ(spawn->env.at("ZC_SCOPE"), t->scope);
  EXPECT_EQ(spawn->env.at("PWD"), "/work/sub");
  // The registry file is read only after the change is known to be written; an earlier read could
  // find the old content.
  EXPECT_TRUE(await_persisted_blocking(*rt));
  EXPECT_NE(dir.read("terminals.json").find("\"holder\":\"h2\""), std::string::npos);
}

TEST_F(Kept, NoCurrentHolderStartsNothing) {
  // Even a forced pass needs a current holder. The record is left as it was, so the terminal still
  // waits for a later pass.
  link("old", false);
  uint32_t id = waiting(0);
  EXPECT_TRUE(pass(true).empty());
  EXPECT_FALSE(record(id)->holder);
  EXPECT_FALSE(rt->lock()->lives[id].emulator.has_value());
}

TEST_F(Kept, EachRestartGetsANewScope) {
  link("h2");
  uint32_t id = waiting(0, [](Terminal& t) { t.scope = "0-00000000000000000000000000000000"; });
  pass(false);
  auto first = record(id)->scope;
  EXPECT_NE(first, "0-00000000000000000000000000000000");
  // Without a holder the terminal waits again, and its restart time of 0 is still due, so the next
  // pass starts it a second time.
  rt->lock()->registry.terminals.at(id).holder.reset();
  pass(false);
  EXPECT_NE(record(id)->scope, first);
}

// The order is last_cwd, cwd, HOME, USERPROFILE, then "/". Only the first two are checked for
// existence: "/h" and "/u" are not in `dirs` and are still returned. Names are case-sensitive, so
// "home" is ignored and the last row ends at "/".
TEST(RestartDir, FirstFolderThatApplies) {
  std::set<std::string> dirs{"/last", "/cwd"};
  auto is_dir = [&](const std::string& p) { return dirs.contains(p); };
  struct {
    std::optional<std::string> last_cwd;
    std::string cwd;
    Env env;
    std::string expect;
  } cases[] = {
      {"/last", "/cwd", {{"HOME", "/h"}}, "/last"},
      {"/deleted", "/cwd", {{"HOME", "/h"}}, "/cwd"},
      {std::nullopt, "/cwd", {}, "/cwd"},
      {"/deleted", "/gone", {{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h"},
      {std::nullopt, "/gone", {{"USERPROFILE", "/u"}}, "/u"},
      {std::nullopt, "/gone", {{"home", "/lower"}}, "/"},
  };
  for (const auto& c : cases) {
    Terminal t;
    t.last_cwd = c.last_cwd;
    t.cwd = c.cwd;
    EXPECT_EQ(restart_dir(t, c.env, is_dir), c.expect) << c.cwd;
  }
  // The same fallback with the real directory check: the missing subfolder is skipped and the
  // existing cwd is taken.
  test::TempDir real;
  Terminal t;
  t.cwd = real.path();
  t.last_cwd = real.path() + "/missing";
  EXPECT_EQ(restart_dir(t, {}, platform::is_directory), real.path());
}

TEST_F(Kept, APassDoesNothingWhileStoppingRestartingOrShuttingDown) {
  // Each of these ends the pass before it would start a holder.
  uint32_t id = waiting(0);
  rt->lock()->stopping = true;
  whole_pass(true);
  // Each condition is cleared before the next is set, so every pass is stopped by one of them
  // alone. The passes are forced, so the due time cannot be the reason.
  rt->lock()->stopping = false;
  rt->restarting = true;
  whole_pass(true);
  rt->restarting = false;
  rt->hooks.host_shutdown = [] { return true; };
  whole_pass(true);
  EXPECT_FALSE(record(id)->holder);
}

TEST_F(Kept, APassWithoutAHolderSaysWhyAndStartsNothing) {
  // A holder socket folder that cannot be made: the start fails before any process exists.
  rt->paths.holder_socket = "/proc/zc-no-such-folder/h.holder.sock";
  uint32_t id = waiting(0);
  testing::internal::CaptureStderr();
  whole_pass(true);
  std::string said = testing::internal::GetCapturedStderr();
  // Only the start of the message is compared, since the reason after it comes from the failed
  // start.
  EXPECT_TRUE(said.starts_with("core: kept terminals waiting for a holder: ")) << said;
  EXPECT_EQ(said.back(), '\n');
  EXPECT_FALSE(record(id)->holder);
}

TEST_F(Kept, APassWithNothingWaitingEndsAtOnce) {
  // A recorded holder is enough to make the terminal not waiting, although no link to h9 exists.
  // The forced pass therefore finds no work and ends before starting a holder.
  add([](Terminal& t) { t.keep = true; t.holder = "h9"; });
  whole_pass(true);
  EXPECT_TRUE(rt->lock()->holders.empty()) << "no holder was started for nothing";
}

}  // namespace
}  // namespace zc::runtime
