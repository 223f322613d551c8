// A core starting where an earlier one handed its holders over: the real `zc hold` is found by
// its socket's name, linked again, and what it does not run ends.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <fstream>

#include "base/address.hpp"
#include "e2e/runtime_harness.hpp"
#include "platform/socket.hpp"
#include "runtime/load.hpp"

namespace zc::test {
namespace {

TEST(RuntimeLoad, LinksTheHoldersStillRunningAndEndsWhatTheyDoNotRun) {
  RuntimeHarness h;
  ASSERT_TRUE(runtime::start_holder_process(h.rt));
  const auto holders_before = h.holder_pids();
  const settings::paths::Paths paths = h.rt->paths;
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

TEST(RuntimeLoad, AHolderThatStaysSilentIsLeftForTheRetriesAndItsTerminalsWait) {
  auto short_handshake = [](runtime::Hooks& hk) { hk.handshake_limit = std::chrono::milliseconds(300); };
  RuntimeHarness h(short_handshake);
  const settings::paths::Paths paths = h.rt->paths;
  const std::string waiting(32, 'a');
  {
    auto s = h.rt->lock();
    for (uint32_t id : {1u, 2u}) {
      runtime::Terminal t;
      t.address = base::format_address(id);
      t.argv = {"sh"};
      t.cwd = "/";
      if (id == 1) t.holder = waiting;
      s->registry.terminals[id] = t;
    }
    s->registry.next_id = 3;
    runtime::persist_registry(*h.rt, *s);
  }
  ASSERT_TRUE(runtime::await_persisted_blocking(*h.rt));
  h.rt->blocking->join();
  h.rt.reset();
  // Something serves an instance socket but never says a word.
  std::string silent = paths.holder_socket;
  silent.replace(silent.size() - 5, 5, ".0000beef.sock");
  auto listener = platform::listen_socket(silent, silent + ".lock");
  ASSERT_TRUE(listener) << listener.error().message();

  runtime::Hooks hooks;
  short_handshake(hooks);
  testing::internal::CaptureStderr();
  auto rt = runtime::load(paths, "c0ffee00c0ffee00c0ffee00c0ffee00", "test", std::move(hooks));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rt) << (rt ? "" : rt.error().message);
  h.rt = *rt;
  EXPECT_EQ(err, "core: cannot link holder " + silent + ": holder sent no welcome\n");
  auto s = h.rt->lock();
  EXPECT_TRUE(s->holders.empty());
  EXPECT_TRUE(s->registry.terminals.at(1).live());
  EXPECT_EQ(s->registry.terminals.at(2).reason, runtime::EndReason::StoppedByRestart);
  EXPECT_EQ(s->unlinked_holders, (std::map<std::string, std::string>{{waiting, silent}}));
  s->unlinked_holders.clear();  // nothing for the harness's shutdown to tell
  s.unlock();
  listener->remove_files();
}

}  // namespace
}  // namespace zc::test
