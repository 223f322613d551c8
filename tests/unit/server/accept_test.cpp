// The accept loop on a real listening socket: each client gets its own connection, the loop ends
// when the stop signal fires, and connections it started go on without it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "platform/socket.hpp"
#include "runtime/sync.hpp"
#include "server/connection.hpp"
#include "support/eventually.hpp"
#include "support/runtime_fixture.hpp"
#include "support/socket_lines.hpp"

namespace zc::test {
namespace {

struct AcceptLoop : RuntimeFixture {
  asio::io_context io;
  std::thread loop;
  std::shared_ptr<runtime::Wakeup> stop = std::make_shared<runtime::Wakeup>();
  std::atomic<bool> returned{false};
  std::string path;

  void SetUp() override {
    RuntimeFixture::SetUp();
    path = dir.path() + "/core.sock";
    auto l = platform::listen_socket_locked(path);
    ASSERT_TRUE(l) << l.error().message();
    asio::co_spawn(io, server::accept_loop(rt, stop, l->release_socket()),
                   [this](std::exception_ptr) { returned = true; });
    loop = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    stop->notify();
    if (loop.joinable()) loop.join();
  }

};

TEST_F(AcceptLoop, ServesEachClientAndEndsOnTheStopSignal) {
  auto a = platform::open_pipe(path);
  auto b = platform::open_pipe(path);
  ASSERT_TRUE(a && b);
  // Interleaved: each connection is served on its own.
  EXPECT_EQ(ask_line(*b, R"({"id":"b","method":"server.restart"})"), R"({"id":"b","jsonrpc":"2.0","result":{"stopped":true}})");
  EXPECT_TRUE(eventually([&] { return returned.load(); })) << "the restart's stop signal ends the loop";
  auto late = platform::open_pipe(path, platform::ConnectPolicy{1, std::chrono::milliseconds(1), {}});
  EXPECT_FALSE(late) << "nobody accepts any more";
  std::string hello = ask_line(*a, R"({"id":"a","method":"hello"})");
  EXPECT_NE(hello.find(R"("id":"a")"), std::string::npos) << hello;
  EXPECT_NE(hello.find(R"("result")"), std::string::npos) << "a connection outlives the loop: " << hello;
}

}  // namespace
}  // namespace zc::test
