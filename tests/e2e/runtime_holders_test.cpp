// Real `zc hold` processes started, lost and stopped by an in-process runtime.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "e2e/runtime_harness.hpp"
#include "run/launch.hpp"
#include "support/processes.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

// Checks holder processes from two sides: the pids found among the session's processes and the
// links kept in the runtime's state. launch_sleep gives the later tests a terminal with a
// long-running program; when the launch fails it records a failure and returns nothing, so a
// caller must check the result first. State is read under h.rt->lock(), and the polls take that
// lock anew each time, which leaves the runtime free to change the state between two looks.
std::optional<runtime::Terminal> launch_sleep(RuntimeHarness& h) {
  api::RunParams p;
  p.argv = {"sleep", "100"};
  p.no_parent = true;
  auto r = h.run(run::launch(h.rt, p));
  if (!r || !*r) {
    ADD_FAILURE() << "launch: " << (r ? (*r).error().message : "timed out");
    return std::nullopt;
  }
  return **r;
}

// Null for none and for two or more. The pointer leads into the locked state, so use it only while
// the lock is held.
runtime::HolderLink* only_link(runtime::RuntimeState& s) { return s.holders.size() == 1 ? &s.holders[0] : nullptr; }

TEST(RuntimeLinkHolders, ConcurrentStartsStartOneHolder) {
  RuntimeHarness h;
  auto a = asio::co_spawn(h.io, runtime::start_holder(h.rt), asio::use_future);
  auto b = asio::co_spawn(h.io, runtime::start_holder(h.rt), asio::use_future);
  // A blocking start on another thread races the two coroutines. The future of std::async waits
  // for its task when destroyed, so an early return from an ASSERT still lets it finish before h
  // goes.
  auto c = std::async(std::launch::async, [&] { return runtime::start_holder_process(h.rt); });
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    auto r = f->get();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
  ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
  auto rc = c.get();
  EXPECT_TRUE(rc) << (rc ? "" : rc.error().message);
  auto pids = h.holder_pids();
  ASSERT_EQ(pids.size(), 1u);
  auto s = h.rt->lock();
  auto* link = only_link(*s);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->current);
  EXPECT_EQ(link->pid, static_cast<uint32_t>(pids[0]));
  EXPECT_EQ(link->instance.size(), 32u);
  // Started as a background process of ours: marked, without a scope, in its own session.
  auto environ_text = read_file("/proc/" + std::to_string(pids[0]) + "/environ").value_or("");
  // Entries in environ end with a NUL, so a NUL on both sides matches a whole entry. The length is
  // needed: 1 + 12 + 1 = 14 bytes, while a plain literal would stop at its first NUL and give an
  // empty string, which is found anywhere.
  EXPECT_NE(environ_text.find(std::string("\0ZC_RUNTIME=1\0", 14)), std::string::npos);
  EXPECT_EQ(environ_text.find("ZC_SCOPE="), std::string::npos);
  EXPECT_NE(::getsid(pids[0]), ::getsid(0));
  // It begins in HOME and appends its error output to holder.log in the state folder.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pids[0]) + "/cwd", ec), h.env.home());
  EXPECT_TRUE(std::filesystem::exists(h.env.state_dir() / "holder.log"));
}

TEST(RuntimeLinkHolders, AKilledHolderIsLostWithItsTerminals) {
  RuntimeHarness h;
  auto t = launch_sleep(h);
  ASSERT_TRUE(t);
  const uint32_t id = static_cast<uint32_t>(std::stoul(t->address.substr(1)));
  auto pids = h.holder_pids();
  ASSERT_EQ(pids.size(), 1u);
  // Read before the kill, so that the loss must raise the number.
  const uint64_t seen = h.rt->changed.generation();
  ::kill(pids[0], SIGKILL);
  EXPECT_TRUE(eventually([&] { return h.rt->lock()->holders.empty(); }));
  EXPECT_TRUE(eventually([&] {
    auto s = h.rt->lock();
    auto it = s->registry.terminals.find(id);
    // The record of a lost terminal stays in the registry, only no longer live.
    return it != s->registry.terminals.end() && !it->second.live();
  }));
  auto s = h.rt->lock();
  const auto& rec = s->registry.terminals.at(id);
  ASSERT_TRUE(rec.reason);
  EXPECT_EQ(*rec.reason, runtime::EndReason::HolderLost);
  EXPECT_GT(h.rt->changed.generation(), seen);
  EXPECT_TRUE(s->unlinked_holders.empty());
}

// "shutdown" ends the holder and its programs; "handover" leaves both for the next core.
TEST(RuntimeLinkHolders, ShutdownEndsHoldersHandoverLeavesThemRunning) {
  for (bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "handover");
    RuntimeHarness h;
    auto t = launch_sleep(h);
    ASSERT_TRUE(t && t->pid);
    auto pids = h.holder_pids();
    ASSERT_EQ(pids.size(), 1u);
    const auto program = static_cast<pid_t>(*t->pid);
    runtime::stop_holders(h.rt, shutdown);
    EXPECT_TRUE(eventually([&] { return h.rt->lock()->holders.empty(); })) << "the StopAck took the link out";
    if (shutdown) {
      EXPECT_TRUE(eventually([&] { return !alive(pids[0]) && !alive(program); }));
      continue;
    }
    // Staying alive cannot be polled for, so a wrong stop gets some time to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(alive(pids[0]));
    EXPECT_TRUE(alive(program));
    EXPECT_TRUE(h.rt->lock()->registry.terminals.begin()->second.live()) << "a handover ends nothing";
  }
}

}  // namespace
}  // namespace zc::test
