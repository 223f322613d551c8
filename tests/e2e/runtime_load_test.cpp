// A core starting where an earlier one handed its holders over: the real `zc hold` is found by
// its socket's name, linked again, and what it does not run ends.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <fstream>

#include "base/address.hpp"
#include "e2e/runtime_harness.hpp"
#include "runtime/load.hpp"

namespace zc::test {
namespace {

TEST(RuntimeLoad, LinksTheHoldersStillRunningAndEndsWhatTheyDoNotRun) {
  RuntimeHarness h;
  ASSERT_TRUE(runtime::start_holder_process(h.rt));
  const auto holders_before = h.holder_pids();
  const base::paths::Paths paths = h.rt->paths;
  std::string instance;
  {
    auto s = h.rt->lock();
    ASSERT_EQ(s->holders.size(), 1u);
    instance = s->holders[0].instance;
    // A terminal the registry gives to that holder, which the holder never ran.
    runtime::Terminal t;
    t.address = base::format_address(1);
    t.argv = {"sh"};
    t.cwd = "/";
    t.holder = instance;
    s->registry.next_id = 2;
    s->registry.terminals[1] = t;
    runtime::persist_registry(*h.rt, *s);
  }
  // The old core goes as a restart leaves: its holder keeps running.
  runtime::stop_holders(h.rt, false);
  ASSERT_TRUE(runtime::await_persisted_blocking(*h.rt));
  h.rt->blocking->join();
  h.rt.reset();
  // A socket file nothing serves any more is passed over without a word.
  std::string stale = paths.holder_socket;
  stale.replace(stale.size() - 5, 5, ".0000abcd.sock");
  std::ofstream(stale).put('\n');

  testing::internal::CaptureStderr();
  auto rt = runtime::load(paths, "c0ffee00c0ffee00c0ffee00c0ffee00", "test");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rt) << (rt ? "" : rt.error().message);
  h.rt = *rt;  // the harness shuts the holder down
  EXPECT_EQ(err, "");
  auto s = h.rt->lock();
  ASSERT_EQ(s->holders.size(), 1u);
  EXPECT_EQ(s->holders[0].instance, instance);
  const runtime::Terminal& t = s->registry.terminals.at(1);
  EXPECT_FALSE(t.live());
  EXPECT_EQ(t.reason, runtime::EndReason::StoppedByRestart);
  EXPECT_TRUE(s->unlinked_holders.empty());
  s.unlock();
  EXPECT_EQ(h.holder_pids(), holders_before);  // load starts none
}

}  // namespace
}  // namespace zc::test
