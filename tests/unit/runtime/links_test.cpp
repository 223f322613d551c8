// The threads of a holder link on a socket pair: the writer's order and end, the watchdog that
// bounds an exchange, and the pipe names of holder starts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "holder/proto.hpp"
#include "platform/socket.hpp"
#include "runtime/links.hpp"
#include "support/eventually.hpp"

namespace zc::runtime {
namespace {

using namespace std::chrono_literals;
namespace hp = holder::proto;

struct Pair {
  platform::Socket core;
  platform::Socket holder;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    core = platform::Socket(platform::Fd(sv[0]));
    holder = platform::Socket(platform::Fd(sv[1]));
  }
};

TEST(LinkWriter, WritesWholeFramesInOrderAndEndsWithTheLink) {
  Pair p;
  auto [tx, rx] = queue<std::string>();
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 200; ++i) {
    sent.push_back(hp::encode_frame(hp::HolderFrameKind::Input, i, std::string(i * 97 % 5000, static_cast<char>('a' + i % 26))));
    tx.send(sent.back());
  }
  std::thread writer(holder_writer_thread, std::move(rx), p.core);
  for (uint32_t i = 0; i < 200; ++i) {
    auto f = hp::read_frame(p.holder);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ(hp::encode_frame((*f)->kind, (*f)->id, (*f)->payload), sent[i]);
  }
  tx.send(hp::encode_stop(true));
  auto last = hp::read_frame(p.holder);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->payload, R"("shutdown")");
  {
    auto dropped = std::move(tx);  // the link goes
  }
  writer.join();
}

// A frame sent while the writer waits with nothing queued reaches the pipe from the sender's own
// thread: the receiving side below counts what it was handed, and one round must pass it by.
TEST(LinkWriter, AFrameSentWhileTheWriterWaitsGoesStraightIntoThePipe) {
  Pair p;
  auto [tx, rx] = queue<std::string>();
  write_through_pipe(rx, p.core);
  std::atomic<int> handed{0};
  std::thread writer([&, rx = std::move(rx)]() mutable {
    for (;;) {
      auto [got, frame] = rx.receive_blocking();
      if (got != Got::Value) return;
      ++handed;
      (void)platform::pipe_write_all(p.core, *frame);
    }
  });
  uint32_t round = 0;
  auto one_round_straight = [&] {
    const int before = handed.load();
    const std::string sent = hp::encode_frame(hp::HolderFrameKind::Input, ++round, "k");
    EXPECT_EQ(tx.send(sent), Sent::Sent);
    auto f = hp::read_frame(p.holder);
    EXPECT_TRUE(f && *f);
    if (f && *f) {
      EXPECT_EQ(hp::encode_frame((*f)->kind, (*f)->id, (*f)->payload), sent);
    }
    return handed.load() == before;
  };
  EXPECT_TRUE(test::eventually(one_round_straight));
  { auto dropped = std::move(tx); }
  writer.join();
}

// Frames bigger than the pipe takes at once go partly straight and partly through the writer,
// while smaller ones follow: the peer still reads every frame whole and in order.
TEST(LinkWriter, FramesSplitBetweenSenderAndWriterArriveWholeInOrder) {
  Pair p;
  auto [tx, rx] = queue<std::string>();
  write_through_pipe(rx, p.core);
  std::thread writer(holder_writer_thread, std::move(rx), p.core);
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 60; ++i) {
    const size_t size = i % 3 == 0 ? (size_t{1} << 20) + i : i * 31 % 700;
    sent.push_back(hp::encode_frame(hp::HolderFrameKind::Output, i, std::string(size, static_cast<char>('a' + i % 26))));
  }
  std::thread reader([&] {
    for (uint32_t i = 0; i < sent.size(); ++i) {
      auto f = hp::read_frame(p.holder);
      ASSERT_TRUE(f && *f) << "frame " << i;
      ASSERT_EQ(hp::encode_frame((*f)->kind, (*f)->id, (*f)->payload), sent[i]) << "frame " << i;
      if (i % 7 == 0) std::this_thread::sleep_for(1ms);  // a reader that falls behind now and then
    }
  });
  for (const std::string& f : sent) {
    EXPECT_EQ(tx.send(f), Sent::Sent);
    if (f.size() < 1000) std::this_thread::sleep_for(1ms);  // lets the writer fall idle between some
  }
  reader.join();
  { auto dropped = std::move(tx); }
  writer.join();
}

TEST(LinkWriter, AFailedWriteEndsItAndLaterFramesAreDropped) {
  Pair p;
  auto [tx, rx] = queue<std::string>();
  std::thread writer(holder_writer_thread, std::move(rx), p.core);
  p.holder.shutdown();
  p.holder = platform::Socket();
  tx.send(hp::encode_frame(hp::HolderFrameKind::Input, 1, "x"));
  writer.join();
  EXPECT_EQ(tx.send(hp::encode_frame(hp::HolderFrameKind::Input, 1, "y")), Sent::Gone);
}

TEST(LinkWatchdog, StandsDownWhenTheGuardGoesAndCutsThePipeWhenItStays) {
  {
    Pair p;
    auto [tx, rx] = oneshot<std::monostate>();
    std::thread dog(pipe_watchdog, std::move(rx), p.core, 100ms);
    { auto dropped = std::move(tx); }
    dog.join();
    EXPECT_TRUE(write_whole(p.core, "still open"));
    char buf[16];
    auto n = platform::pipe_read(p.holder, buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "still open");
  }
  {
    Pair p;
    auto [tx, rx] = oneshot<std::monostate>();
    std::thread dog(pipe_watchdog, std::move(rx), p.core, 100ms);
    // A blocked read of the exchange ends as the end of the pipe.
    char buf[16];
    auto n = platform::pipe_read(p.core, buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    dog.join();
  }
}

TEST(LinkWrite, AGonePeerIsThePlatformsText) {
  Pair p;
  p.holder = platform::Socket();
  auto r = write_whole(p.core, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, platform::SysError(platform::SysErrc::broken_pipe, EPIPE).message());
  EXPECT_TRUE(write_whole(p.core, ""));
}

TEST(LinkStart, PipeNames) {
  auto a = new_holder_pipe_name("/run/x/s.holder.sock");
  ASSERT_EQ(a.size(), std::string("/run/x/s.holder.").size() + 8 + 5) << a;
  EXPECT_TRUE(a.starts_with("/run/x/s.holder.")) << a;
  EXPECT_TRUE(a.ends_with(".sock"));
  for (char c : a.substr(16, 8)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << a;
  auto b = new_holder_pipe_name("/run/x/base");
  EXPECT_TRUE(b.starts_with("/run/x/base.")) << b;
  EXPECT_EQ(b.size(), std::string("/run/x/base.").size() + 8 + 5);
  EXPECT_NE(a, new_holder_pipe_name("/run/x/s.holder.sock"));
}

}  // namespace
}  // namespace zc::runtime
