// Input to a program that does not read is bounded end to end, through a real core, holder and
// pty: past 8 MiB waiting, sends fail `busy` and are never typed later (also while the holder
// itself is stopped and everything waits in the core), and a viewer's connection is no longer
// read until the program reads; nothing it typed is lost or reordered.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/framed_client.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBoundMiB = 1u << 20;

struct InputBound : ::testing::Test {
  Env env;
  std::optional<Core> core;
  std::string go, out;

  void SetUp() override {
    env.set("ZC_SETTLE_MS", "0");
    env.set("ZC_QUIET_MS", "0");
    go = (env.root() / "go").string();
    out = (env.root() / "out").string();
    core.emplace(env);
  }

  // A terminal whose program reads nothing until `go` exists, then copies its input to `out`.
  std::string late_reader() {
    const std::string t = core->run_terminal(R"({"argv":["sh","-c","stty raw -echo; echo ready; while [ ! -e )" + go +
                                             R"( ]; do sleep 0.05; done; exec cat > )" + out + R"("]})");
    EXPECT_TRUE(eventually(
        [&] {
          json::Value r = core->call("terminal.read", R"({"terminal":")" + t + R"("})");
          return string_at(r, {"result", "text"}).find("ready") != std::string::npos;
        },
        30s))
        << t << " never got ready";
    return t;
  }

  json::Value send(const std::string& t, const std::string& text, std::string_view timeout) {
    return core->call("terminal.send", R"({"terminal":")" + t + R"(","text":")" + text + R"(","timeout":)" +
                                           std::string(timeout) + "}");
  }

  // What the program read once it has read at least `size` bytes (all it read by the deadline).
  std::string read_back(size_t size) {
    std::string got;
    eventually([&] { return (got = read_file(out).value_or("")).size() >= size; }, 120s);
    return got;
  }
};

TEST_F(InputBound, SendsPastTheBoundFailBusyAndAreNeverTypedLater) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the holder stopped: the input waits in the core" : "the program does not read");
    std::filesystem::remove(go);
    std::filesystem::remove(out);
    const std::string t = late_reader();
    const std::vector<pid_t> holders = session_holders(env);
    ASSERT_EQ(holders.size(), 1u);
    if (stopped) {
      ASSERT_EQ(::kill(holders[0], SIGSTOP), 0);
    }

    const std::string a(3 * kBoundMiB, 'a'), b(3 * kBoundMiB, 'b'), c(3 * kBoundMiB, 'c');
    json::Value first = send(t, a, "1");
    json::Value second = send(t, b, "1");
    // 9 MiB would wait: it waits out its time-out, then fails.
    json::Value third = send(t, c, "1");
    if (stopped) ::kill(holders[0], SIGCONT);
    EXPECT_TRUE(first.find("result")) << json::write(first).substr(0, 300);
    EXPECT_TRUE(second.find("result")) << json::write(second).substr(0, 300);
    EXPECT_EQ(at(third, {"error", "data", "kind"}), "\"busy\"") << json::write(third).substr(0, 300);
    EXPECT_EQ(at(third, {"error", "message"}), "\"" + t + " is not reading its input\"");

    // Once the program reads, what went in arrives whole and in order, and the refused text
    // never does: the next send follows the second at once.
    std::ofstream(go).put('\n');
    json::Value last = send(t, "end", "60");
    EXPECT_TRUE(last.find("result")) << json::write(last).substr(0, 300);
    const std::string expected = a + "\r" + b + "\r" + "end\r";
    const std::string got = read_back(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the program read something else";
    EXPECT_EQ(got.find('c'), std::string::npos);
    ASSERT_NE(core->call("terminal.kill", R"({"terminal":")" + t + R"("})").find("result"), nullptr);
  }
}

TEST_F(InputBound, AViewerPastTheBoundIsPacedAndLosesNothing) {
  const std::string t = late_reader();
  FramedClient viewer(*core);
  json::Value attached = viewer.call("terminal.attach", R"({"terminal":")" + t + R"(","cols":80,"rows":24})");
  ASSERT_TRUE(attached.find("result")) << json::write(attached);
  const auto channel = static_cast<uint32_t>(*attached.find("result")->find("channel")->get_u64());

  // 24 MiB typed in frames of 1 MiB, from a thread: its writes block once the core stops reading.
  constexpr int kFrames = 24;
  std::string expected;
  for (int i = 0; i < kFrames; ++i) expected += std::string(kBoundMiB, static_cast<char>('a' + i % 26));
  std::atomic<int> written{0};
  std::thread typer([&] {
    for (int i = 0; i < kFrames; ++i) {
      viewer.send(channel, wire::FrameKind::DATA, std::string_view(expected).substr(i * kBoundMiB, kBoundMiB));
      ++written;
    }
  });
  struct Join {
    FramedClient& viewer;
    std::thread& typer;
    ~Join() {
      if (typer.joinable()) {
        viewer.close();
        typer.join();
      }
    }
  } join{viewer, typer};

  // The core read about 8 MiB of it and then stopped: the rest waits in the viewer's own writes.
  EXPECT_TRUE(eventually([&] { return written.load() >= 8; }, 60s)) << written.load();
  EXPECT_FALSE(eventually([&] { return written.load() == kFrames; }, 5s))
      << "the core kept reading a viewer whose program reads nothing";
  EXPECT_LT(written.load(), 12);

  // Once the program reads, the rest is read too, and everything arrives in order.
  std::ofstream(go).put('\n');
  EXPECT_TRUE(eventually([&] { return written.load() == kFrames; }, 120s)) << written.load();
  const std::string got = read_back(expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the program read something else";
  typer.join();
}

}  // namespace
}  // namespace zc::test
