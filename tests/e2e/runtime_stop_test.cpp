// The core's links to its holders: stops, and the retry of unlinked holders.
#include <gtest/gtest.h>

#include "e2e/runtime_fake_holder.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;
namespace hp = zc::holder::proto;

// Two ways of failing are told apart in one pass: no socket at the path means the holder is gone
// and is forgotten, while a socket that accepts but sends no welcome stays listed for the next
// try.
TEST(RuntimeLinkUnlinked, AGoneSocketIsLostASilentOneStays) {
  RuntimeHarness h(short_waits);
  FakeHolder silent(fake_path(h, "silent.sock"), FakeHolder::listen_only);
  const std::string gone(32, '6'), quiet(32, '7');
  {
    auto s = h.rt->lock();
    s->unlinked_holders[gone] = fake_path(h, "gone.sock");
    s->unlinked_holders[quiet] = silent.path();
  }
  runtime::retry_unlinked_holders(h.rt);
  {
    auto s = h.rt->lock();
    EXPECT_FALSE(s->unlinked_holders.contains(gone));
    EXPECT_TRUE(s->unlinked_holders.contains(quiet));
    EXPECT_TRUE(s->holders.empty());
  }
  silent.stop();
  ASSERT_EQ(silent.frames().size(), 1u);
  // Kind 1 is the Hello; without a welcome nothing more is sent.
  EXPECT_EQ(silent.frames()[0].kind, 1);
}

TEST(RuntimeLinkUnlinked, TheTaskRetriesOnItsPeriodAndEndsTheTerminalsOfAGoneHolder) {
  RuntimeHarness h([](runtime::Hooks& hooks) {
    short_waits(hooks);
    // Set after short_waits so that this value stands whatever the helper chose.
    hooks.unlinked_retry = std::chrono::milliseconds(50);
  });
  const std::string gone(32, '6');
  {
    auto s = h.rt->lock();
    s->unlinked_holders[gone] = fake_path(h, "gone.sock");
    runtime::Terminal t;
    t.address = "t4";
    t.holder = gone;
    t.pid = 1;
    s->registry.terminals[4] = t;
    // A copy that differs in address and holder only, so if it stays live, the end of terminal 4
    // came from its holder being lost.
    runtime::Terminal other = t;
    other.address = "t5";
    other.holder = std::string(32, '7');
    s->registry.terminals[5] = other;
  }
  asio::co_spawn(h.io, runtime::unlinked_holders_task(h.rt), asio::detached);
  // The task runs on the harness's io context, so its effect is polled for rather than expected at
  // once.
  EXPECT_TRUE(eventually([&] { return h.rt->lock()->unlinked_holders.empty(); }));
  auto s = h.rt->lock();
  const auto& lost = s->registry.terminals.at(4);
  EXPECT_FALSE(lost.live());
  ASSERT_TRUE(lost.reason);
  EXPECT_EQ(*lost.reason, runtime::EndReason::HolderLost);
  EXPECT_TRUE(s->registry.terminals.at(5).live()) << "another holder's terminal";
}

TEST(RuntimeLinkStop, ShutdownTellsUnlinkedHoldersHandoverLeavesThem) {
  RuntimeHarness h(short_waits);
  // The script follows the exchange step by step: take the Hello, welcome the core, take the stop,
  // acknowledge it.
  FakeHolder polite(fake_path(h, "polite.sock"), [](int fd, FakeHolder& self) {
    self.take(fd);
    write_raw(fd, frame_bytes(101, 0, welcome_json("x")));
    self.take(fd);
    write_raw(fd, frame_bytes(107, 0, ""));
  });
  const std::string inst(32, '8');
  h.rt->lock()->unlinked_holders[inst] = polite.path();
  h.rt->lock()->unlinked_holders[std::string(32, '9')] = fake_path(h, "gone.sock");

  // With false the unlinked holders are neither contacted nor forgotten, so the next core can
  // still find them.
  runtime::stop_holders(h.rt, false);
  EXPECT_EQ(polite.accepted.load(), 0);
  EXPECT_EQ(h.rt->lock()->unlinked_holders.size(), 2u);

  // With true each listed socket is tried and the list ends up empty, even though one of the two
  // paths has no socket behind it.
  runtime::stop_holders(h.rt, true);
  EXPECT_TRUE(h.rt->lock()->unlinked_holders.empty());
  polite.stop();
  auto frames = polite.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, 1);
  EXPECT_EQ(frames[1].kind, 7);
  EXPECT_EQ(frames[1].payload, R"("shutdown")");
}

TEST(RuntimeLinkStop, LinksGetTheWordAndEachWaitEndsByNoticeOrTime) {
  RuntimeHarness h(short_waits);
  FakeLink answers(*h.rt, std::string(32, 'a'), true);
  FakeLink silent(*h.rt, std::string(32, 'b'), true);
  // The first link's holder acknowledges: its reader drops the link.
  std::thread ack([&] {
    // Waits until the stop word has been queued, so the link is not dropped before stop_holders
    // has reached it.
    auto f = answers.frames.receive_blocking(runtime::Clock::now() + 10s);
    auto s = h.rt->lock();
    // Erasing the first entry plays the part of the reader on a stop acknowledgement. It is the
    // answering link because that one was made first.
    s->holders.erase(s->holders.begin());
  });
  // Returns although the second link never acknowledges, because the wait for it is bounded in
  // time.
  runtime::stop_holders(h.rt, false);
  ack.join();
  auto word = silent.frames.try_receive();
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, hp::encode_stop(false));
  auto s = h.rt->lock();
  // Running out of time does not remove the silent link; only its notice has been used up.
  ASSERT_EQ(s->holders.size(), 1u);
  EXPECT_FALSE(s->holders[0].closed_wait) << "each notice is awaited once";
  s->holders.clear();
}

}  // namespace
}  // namespace zc::test
