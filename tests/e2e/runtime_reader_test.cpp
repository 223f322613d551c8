// The core's links to its holders: the reader's frame table and the end of a link.
#include <gtest/gtest.h>

#include "e2e/runtime_fake_holder.hpp"
#include "runtime/live.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;
namespace hp = zc::holder::proto;

// Every frame is written and the holder's end closed before the loop runs on this same thread. It
// therefore works through the buffered frames in order, meets the end of the pipe and returns, so
// all the checks below look at a settled state.
TEST(RuntimeLinkReader, ForegroundAnswersEveryWaiterOnce) {
  RuntimeHarness h;
  const std::string inst(32, 'c');
  FakeLink link(*h.rt, inst, true);
  std::vector<runtime::OneshotReceiver<int32_t>> waiting;
  runtime::OneshotReceiver<int32_t> bad;
  {
    auto s = h.rt->lock();
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = runtime::oneshot<int32_t>();
      s->lives[5].holder_replies.push_back(std::move(tx));
      waiting.push_back(std::move(rx));
    }
    // The reply has to pass over this empty slot and still clear it: the list is expected to be
    // empty afterwards.
    s->lives[5].holder_replies.push_back(std::nullopt);  // a waiter that gave up
    auto [tx, rx] = runtime::oneshot<int32_t>();
    s->lives[6].holder_replies.push_back(std::move(tx));
    bad = std::move(rx);
  }
  write_raw(link.holder, frame_bytes(108, 5, R"({"pgid":77})"));
  // The 77 above used up the whole list of terminal 5, so this second reply finds it empty and
  // must do no harm.
  write_raw(link.holder, frame_bytes(108, 5, R"({"pgid":78})"));  // nobody waits any more
  // A pgid that is not a number still answers the waiter, with -1, so that it is not left hanging
  // on a malformed reply.
  write_raw(link.holder, frame_bytes(108, 6, R"({"pgid":"x"})"));
  // None of these four kinds may end the loop here, since the result below must still be
  // PipeEnded.
  for (uint8_t kind : {101, 102, 9, 250}) write_raw(link.holder, frame_bytes(kind, 5, "{}"));
  link.close_holder();
  EXPECT_EQ(runtime::dispatch_holder_frames(*h.rt, link.core, inst), runtime::FrameLoopEnd::PipeEnded);
  for (auto& w : waiting) {
    // A deadline of now allows no waiting: the value must have been sent before the loop returned.
    auto [got, v] = w.receive_blocking(runtime::Clock::now());
    ASSERT_EQ(got, runtime::Got::Value);
    EXPECT_EQ(*v, 77);
  }
  auto [got, v] = bad.receive_blocking(runtime::Clock::now());
  ASSERT_EQ(got, runtime::Got::Value);
  EXPECT_EQ(*v, -1);
  EXPECT_TRUE(h.rt->lock()->lives[5].holder_replies.empty());
  EXPECT_TRUE(h.rt->lock()->lives[6].holder_replies.empty());
  EXPECT_TRUE(linked(*h.rt, inst)) << "the loop alone never removes a link at the pipe's end";
  h.rt->lock()->holders.clear();
}

TEST(RuntimeLinkReader, StopAckTakesTheLinkOutAndTellsTheStop) {
  RuntimeHarness h;
  const std::string inst(32, 'd');
  FakeLink link(*h.rt, inst, true);
  FakeLink other(*h.rt, std::string(32, 'e'), true);
  // The receiver is moved out first because the loop erases the link, and the notice would go with
  // it. Index 0 is this test's link, as it was made before the other one.
  auto notice = std::move(*h.rt->lock()->holders[0].closed_wait);
  write_raw(link.holder, frame_bytes(107, 0, ""));
  EXPECT_EQ(runtime::dispatch_holder_frames(*h.rt, link.core, inst), runtime::FrameLoopEnd::Stopped);
  auto [got, v] = notice.receive_blocking(runtime::Clock::now());
  EXPECT_EQ(got, runtime::Got::Value);
  EXPECT_FALSE(linked(*h.rt, inst));
  // Removal goes by instance, so the second link has to survive it.
  EXPECT_TRUE(linked(*h.rt, std::string(32, 'e')));
  // Already taken out: the loop still ends, nothing else changes.
  write_raw(link.holder, frame_bytes(107, 0, ""));
  EXPECT_EQ(runtime::dispatch_holder_frames(*h.rt, link.core, inst), runtime::FrameLoopEnd::Stopped);
  EXPECT_EQ(h.rt->lock()->holders.size(), 1u);
  h.rt->lock()->holders.clear();
}

TEST(RuntimeLinkReader, AnOversizeFrameEndsTheLoopAsAReadFailure) {
  RuntimeHarness h;
  const std::string inst(32, 'f');
  FakeLink link(*h.rt, inst, true);
  link.send_oversize();
  // The holder's end is still open here, so the loop reports a failure of its own kind rather than
  // PipeEnded.
  EXPECT_EQ(runtime::dispatch_holder_frames(*h.rt, link.core, inst), runtime::FrameLoopEnd::ReadFailed);
  h.rt->lock()->holders.clear();
}

TEST(RuntimeLinkReader, AClosedPipeLosesTheHolderAndAnswersLaunches) {
  RuntimeHarness h;
  const std::string inst(32, '1');
  FakeLink link(*h.rt, inst, true);
  auto launch = waiting_launch(*h.rt, 9);
  // Taken before the reader runs, so the later comparison shows that losing a holder also tells
  // those who wait for changes.
  const uint64_t seen = h.rt->changed.generation();
  link.close_holder();
  // The reader runs on the test's own thread and has finished when this returns. Nothing listens
  // at the given path, so the holder cannot be reached again and counts as gone.
  runtime::holder_reader_thread(inst, "/nonexistent.sock", h.rt, link.core);
  EXPECT_FALSE(linked(*h.rt, inst));
  EXPECT_GT(h.rt->changed.generation(), seen);
  auto [got, reply] = launch.receive_blocking(runtime::Clock::now());
  ASSERT_EQ(got, runtime::Got::Value);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().message, "the holder exited");
  // A holder that is gone is not kept for a later retry, unlike one that is merely silent.
  EXPECT_TRUE(h.rt->lock()->unlinked_holders.empty());
}

TEST(RuntimeLinkReader, ALinkOfAnotherBuildLeavesLaunchesWaiting) {
  RuntimeHarness h;
  const std::string inst(32, '2');
  // The false is what differs from the test above: the link goes away just the same, but the
  // pending launch gets no error.
  FakeLink link(*h.rt, inst, false);
  auto launch = waiting_launch(*h.rt, 9);
  link.close_holder();
  runtime::holder_reader_thread(inst, "/nonexistent.sock", h.rt, link.core);
  EXPECT_FALSE(linked(*h.rt, inst));
  // TimedOut at a deadline of now means that no answer was sent, neither a value nor an error.
  EXPECT_EQ(launch.receive_blocking(runtime::Clock::now()).first, runtime::Got::TimedOut);
  h.rt->lock()->lives[9].pending_spawn.reset();
}

// A read failure re-reaches the holder; one that does not answer in time is given up for good.
TEST(RuntimeLinkReader, ReReachingASilentHolderGivesItUp) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, '3');
  FakeHolder fake(fake_path(h, "silent.sock"), FakeHolder::listen_only);
  FakeLink link(*h.rt, inst, true);
  // The oversize frame makes the loop return ReadFailed, which sends the reader to the holder's
  // socket for a new link.
  link.send_oversize();
  testing::internal::CaptureStderr();
  runtime::holder_reader_thread(inst, fake.path(), h.rt, link.core);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("core: lost the link to holder " + inst +
                     " for good; its terminals wait for the next core start\n"),
            std::string::npos)
      << err;
  fake.stop();
  // Exactly one frame shows that the handshake was tried once and not repeated.
  ASSERT_EQ(fake.frames().size(), 1u);
  EXPECT_EQ(fake.frames()[0].kind, 1) << "a Hello, then silence";
  auto s = h.rt->lock();
  EXPECT_TRUE(s->holders.empty());
  // The instance stays listed with its socket path, which is what a later retry needs to find the
  // holder.
  ASSERT_TRUE(s->unlinked_holders.contains(inst));
  EXPECT_EQ(s->unlinked_holders[inst], fake.path());
  EXPECT_TRUE(s->holder_losses.contains(inst));
}

TEST(RuntimeLinkReader, ASecondBreakWithinTheGapIsGivenUpWithoutAHandshake) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, '4');
  FakeHolder fake(fake_path(h, "again.sock"), FakeHolder::listen_only);
  // Plants an earlier loss three seconds old, which still falls within the gap, so the break below
  // counts as the second one.
  h.rt->lock()->holder_losses[inst] = runtime::Clock::now() - 3s;
  FakeLink link(*h.rt, inst, true);
  link.send_oversize();
  runtime::holder_reader_thread(inst, fake.path(), h.rt, link.core);
  // Polled because connecting can succeed before the fake's own thread has accepted, so the count
  // may lag behind the reader's return.
  EXPECT_TRUE(eventually([&] { return fake.accepted.load() == 1; }));
  fake.stop();
  EXPECT_TRUE(fake.frames().empty()) << "reopened, but no Hello";
  EXPECT_TRUE(h.rt->lock()->unlinked_holders.contains(inst));
}

TEST(RuntimeLinkReader, AReadFailureReReachesAHolderThatAnswers) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, 'r');
  // The fake answers with this build's text and the same instance, so the new link is expected to
  // be marked current.
  FakeHolder fake(fake_path(h, "back.sock"),
                  [&](int fd, FakeHolder& self) { well_behaved(fd, self, hp::build_text(), inst); });
  FakeLink link(*h.rt, inst, true);
  link.send_oversize();
  testing::internal::CaptureStderr();
  runtime::holder_reader_thread(inst, fake.path(), h.rt, link.core);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("core: lost the link to holder " + inst + ", reconnected\n"), std::string::npos) << err;
  {
    auto s = h.rt->lock();
    ASSERT_EQ(s->holders.size(), 1u);
    EXPECT_EQ(s->holders[0].instance, inst);
    EXPECT_TRUE(s->holders[0].current);
    // The loss is noted even though the link came back, so that another break soon after can be
    // recognised as a repeat.
    EXPECT_TRUE(s->holder_losses.contains(inst));
  }
  // The harness shuts down while the fake still serves, because the new link leads to it; stopping
  // the fake first would leave nobody to answer.
  h.shut_down();
  fake.stop();
  // Still one connection after the shutdown: it went over the link made by the reconnection.
  EXPECT_EQ(fake.accepted.load(), 1);
}

// The holder closes a link when another connection greets it; the holder still runs its programs
// and answers, so the core links again rather than losing them.
TEST(RuntimeLinkReader, AClosedLinkReReachesAHolderThatStillAnswers) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, 'a');
  FakeHolder fake(fake_path(h, "taken.sock"),
                  [&](int fd, FakeHolder& self) { well_behaved(fd, self, hp::build_text(), inst); });
  FakeLink link(*h.rt, inst, true);
  auto launch = waiting_launch(*h.rt, 9);
  // The closed pipe alone does not decide the holder's fate. With a socket that answers, the
  // reader links again; with a dead path, as in the earlier test, it fails the launches.
  link.close_holder();
  testing::internal::CaptureStderr();
  runtime::holder_reader_thread(inst, fake.path(), h.rt, link.core);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("core: lost the link to holder " + inst + ", reconnected\n"), std::string::npos) << err;
  EXPECT_TRUE(linked(*h.rt, inst));
  EXPECT_EQ(launch.receive_blocking(runtime::Clock::now()).first, runtime::Got::TimedOut)
      << "a launch still waits for the holder's answer";
  h.rt->lock()->lives[9].pending_spawn.reset();
  h.shut_down();
  fake.stop();
  EXPECT_EQ(fake.accepted.load(), 1);
}

TEST(RuntimeLinkReader, AReadFailureWhileRestartingLosesTheHolder) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, '5');
  FakeHolder fake(fake_path(h, "unused.sock"), [](int fd, FakeHolder&) { FakeHolder::drain(fd); });
  FakeLink link(*h.rt, inst, true);
  // Set before the reader runs, since the flag decides whether it tries the socket at all. The
  // fake would accept, so a count of zero proves that no attempt was made.
  h.rt->restarting = true;
  link.send_oversize();
  runtime::holder_reader_thread(inst, fake.path(), h.rt, link.core);
  EXPECT_EQ(fake.accepted.load(), 0) << "no reconnection while restarting";
  EXPECT_FALSE(linked(*h.rt, inst));
  // The holder is not queued for a retry either.
  EXPECT_TRUE(h.rt->lock()->unlinked_holders.empty());
  h.rt->restarting = false;
}

}  // namespace
}  // namespace zc::test
