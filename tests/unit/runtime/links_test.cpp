// The threads of a holder link on a socket pair: the writer's order and end, the watchdog that
// bounds an exchange, and the pipe names of holder starts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include "holder/proto.hpp"
#include "platform/socket.hpp"
#include "runtime/links.hpp"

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
