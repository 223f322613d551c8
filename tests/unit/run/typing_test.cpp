// The foreground query: its frame, its answer, and -1 when nobody can answer.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "run/typing.hpp"
#include "runtime/live.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::run {
namespace {

using namespace std::chrono_literals;
namespace proto = holder::proto;

struct Foreground : test::RuntimeFixture {
  std::future<int32_t> ask(asio::io_context& io, uint32_t id) {
    // Spawning only queues the request on io; nothing runs until the test calls io.run().
    return asio::co_spawn(io, holder_request(rt, id), asio::use_future);
  }
};

TEST_F(Foreground, AsksTheTerminalsHolderAndReturnsItsAnswer) {
  // With h0 linked too, a frame arriving at h1 shows that the link is picked by the terminal's
  // holder.
  link("h0");
  auto frames = link("h1");
  uint32_t id = add([](runtime::Terminal& t) { t.holder = "h1"; });
  asio::io_context io;
  auto answer = ask(io, id);
  // The request must run on its own thread, because this one blocks for the frame and then has to
  // answer while the request is still waiting.
  std::thread runner([&] { io.run(); });
  auto [got, frame] = frames.receive_blocking(runtime::Clock::now() + 10s);
  ASSERT_EQ(got, runtime::Got::Value);
  auto f = test::split_frame(*frame);
  EXPECT_EQ(f.kind, static_cast<uint8_t>(proto::HolderFrameKind::ForegroundQuery));
  EXPECT_EQ(f.id, id);
  EXPECT_EQ(f.payload, "");
  {
    auto s = rt->lock();
    ASSERT_EQ(s->lives[id].holder_replies.size(), 1u);
    s->lives[id].holder_replies[0]->send(4321);
  }
  runner.join();
  EXPECT_EQ(answer.get(), 4321);
}

TEST_F(Foreground, WithoutATerminalOrItsLinkTheAnswerIsMinusOneAtOnce) {
  link("h1");
  uint32_t unheld = add();
  uint32_t other = add([](runtime::Terminal& t) { t.holder = "gone"; });
  // Three ways to have nobody to ask: no holder set, a holder without a link, and an id that was
  // never added. Each gets its own io_context, since one that has run out of work stays stopped.
  for (uint32_t id : {unheld, other, 77u}) {
    asio::io_context io;
    auto answer = ask(io, id);
    io.run();
    EXPECT_EQ(answer.get(), -1);
    EXPECT_TRUE(rt->lock()->lives[id].holder_replies.empty());
  }
}

TEST_F(Foreground, NoAnswerWithinASecondIsMinusOne) {
  auto frames = link("h1");
  uint32_t id = add([](runtime::Terminal& t) { t.holder = "h1"; });
  asio::io_context io;
  auto answer = ask(io, id);
  // Nobody replies, so this returns only once the request gives up by itself. The one frame
  // counted below shows the query did go out, so -1 comes from the silence and not from a missing
  // link.
  io.run();
  EXPECT_EQ(answer.get(), -1);
  EXPECT_EQ(frames.size(), 1u);
}

}  // namespace
}  // namespace zc::run
