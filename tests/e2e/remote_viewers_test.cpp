// Viewers on core A of terminals on machine B: `zc attach` to b/t1 through A, the person's frames
// going to B, and a viewer that outlives a lost line (its bridge killed, then B's core killed) and
// gets a fresh paint once the line is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/framed_client.hpp"
#include "e2e/person_terminal.hpp"
#include "e2e/two_cores.hpp"
#include "runtime/live.hpp"

namespace zc::test {
namespace {

constexpr std::string_view kLineLost = "\r\n[line to b lost; reconnecting...]\r\n";

struct RemoteViewers : TwoCores {
  // A program on B started through A; its address here ("b/t1").
  std::string run_on_b(const std::string& argv_json) {
    json::Value r = a().run_call(R"({"on":"b","argv":)" + argv_json + "}");
    const json::Value* result = r.find("result");
    EXPECT_TRUE(result) << json::write(r);
    if (!result) return {};
    const json::Value* address = result->find("address");
    if (!address && result->find("terminal")) address = result->find("terminal")->find("address");
    EXPECT_TRUE(address && address->is_string()) << json::write(r);
    return address && address->is_string() ? address->as_string() : std::string();
  }

  // B's bridges (`zc connect` run by the line) right now.
  std::vector<pid_t> bridges() const {
    return with_argument(pids_with_env("XDG_STATE_HOME=" + (rig.root() / "state").string()), "connect");
  }

  // Attaches over `fc` and returns the local channel (0 when the attach failed).
  static uint32_t attach(FramedClient& fc, const std::string& address, bool observe) {
    json::Value r = fc.call("terminal.attach", R"({"terminal":)" + json_text(address) +
                                                   R"(,"cols":80,"rows":24,"observe":)" +
                                                   (observe ? "true" : "false") + "}");
    const json::Value* channel = r.find("result") ? r.find("result")->find("channel") : nullptr;
    EXPECT_TRUE(channel && channel->get_u64()) << json::write(r);
    if (r.find("result")) {
      EXPECT_EQ(at(r, {"result", "terminal", "address"}), json_text(address));
    }
    return channel && channel->get_u64() ? static_cast<uint32_t>(*channel->get_u64()) : 0;
  }
};

TEST_F(RemoteViewers, AnObserverSeesTheOutputAndTheEndOfATerminalOnB) {
  add_b();
  const auto go = env.root() / "go";
  const std::string address = run_on_b(R"x(["sh","-c","echo FIRST-$((6*7)); while [ ! -e )x" + go.string() +
                                       R"x( ]; do sleep 0.1; done; echo SECOND-$((6*7))"])x");
  ASSERT_EQ(address, "b/t1");
  PersonTerminal t(env, {"attach", "--observe", address});
  ASSERT_TRUE(t.wait_for("FIRST-42")) << t.out();
  std::ofstream(go).put('\n');
  ASSERT_TRUE(t.wait_for("SECOND-42")) << t.out();
  auto code = t.wait_exit();
  ASSERT_TRUE(code) << t.out();
  EXPECT_EQ(*code, 0) << t.err();
  EXPECT_EQ(t.err(), "[b/t1 finished: exited]\n");
}

TEST_F(RemoteViewers, APersonsKeysReachTheProgramOnB) {
  add_b();
  const std::string address = run_on_b(R"(["sh"])");
  ASSERT_FALSE(address.empty());
  FramedClient fc(a());
  const uint32_t ch = attach(fc, address, false);
  ASSERT_NE(ch, 0u);
  fc.send(ch, wire::FrameKind::DATA, "echo TYPED-$((6*7))\r");
  EXPECT_TRUE(fc.data_until(ch, "TYPED-42"));
  // What the person typed is there on B, read directly.
  EXPECT_TRUE(eventually([&] {
    return at(b().call("terminal.read", R"({"terminal":"t1"})"), {"result", "text"}).find("TYPED-42") !=
           std::string::npos;
  }));
  // Closing the channel ends the viewer there, and B answers the close.
  fc.send(ch, wire::FrameKind::CLOSE, "");
  bool closed = false;
  for (auto f = fc.next_frame(ch); f; f = fc.next_frame(ch))
    if (f->kind == static_cast<uint8_t>(wire::FrameKind::CLOSE)) {
      closed = true;
      break;
    }
  EXPECT_TRUE(closed);
}

TEST_F(RemoteViewers, AViewerOutlivesALostLineAndIsPaintedAfresh) {
  add_b();
  const std::string address = run_on_b(R"x(["sh","-c","echo MARK-$((6*7)); exec sleep 1000"])x");
  ASSERT_FALSE(address.empty());
  FramedClient fc(a());
  const uint32_t ch = attach(fc, address, true);
  ASSERT_NE(ch, 0u);
  ASSERT_TRUE(fc.data_until(ch, "MARK-42"));

  std::vector<wire::Frame> others;
  // First the bridge on B, then B's core itself: each time the viewer is told, then painted again
  // over the next line (the program prints nothing more, so the mark can only come from a paint).
  for (const std::string_view what : {"bridge", "core"}) {
    SCOPED_TRACE(what);
    if (what == "bridge") {
      auto pids = bridges();
      ASSERT_FALSE(pids.empty());
      for (pid_t p : pids) kill(p, SIGKILL);
    } else {
      ASSERT_TRUE(wait_state("b", "connected"));
      const pid_t pid = b().pid();
      b_core.reset();
      kill(pid, SIGKILL);
    }
    ASSERT_TRUE(fc.data_until(ch, kLineLost, std::chrono::seconds(30), &others));
    ASSERT_TRUE(fc.data_until(ch, "MARK-42", std::chrono::seconds(60), &others));
  }
  for (const wire::Frame& f : others) EXPECT_NE(f.kind, static_cast<uint8_t>(wire::FrameKind::CLOSE));
  // Still the same program there.
  EXPECT_EQ(at(b().call("terminal.get", R"({"terminal":"t1"})"), {"result", "state"}), json_text("live"));
}

// A viewer whose terminal on B ends while the line is down hears, once the line is back, how it
// ended, as over a line that stayed up; the same when the terminal was removed there meanwhile
// (then how it ended is not known any more).
TEST_F(RemoteViewers, AViewerWhoseTerminalEndedWhileTheLineWasDownIsToldSo) {
  struct Case {
    std::string name;
    bool removed_there;
    std::string closing;
  };
  const Case cases[] = {
      {"finished there", false, "[b/t1 finished: exited]\n"},
      {"finished and removed there", true, "[b/t1 finished: ended]\n"},
  };
  add_b();
  const auto program = rig.bin() / "zorvan-core";
  const auto aside = rig.root() / "zorvan-core.aside";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wait_state("b", "connected"));
    const auto go = env.root() / ("go-" + std::to_string(&c - cases));
    const std::string address = run_on_b(R"x(["sh","-c","echo MARK-$((6*7)); while [ ! -e )x" + go.string() +
                                         R"x( ]; do sleep 0.05; done; exit 3"])x");
    ASSERT_FALSE(address.empty());
    PersonTerminal t(env, {"attach", "--observe", address});
    ASSERT_TRUE(t.wait_for("MARK-42")) << t.out();

    // The line cannot come back while B has no program to answer it.
    std::filesystem::rename(program, aside);
    for (pid_t p : bridges()) kill(p, SIGKILL);
    ASSERT_TRUE(t.wait_for("line to b lost")) << t.out();
    const std::string local = address.substr(address.find('/') + 1);
    std::ofstream(go).put('\n');
    ASSERT_TRUE(eventually([&] {
      return at(b().call("terminal.get", R"({"terminal":)" + json_text(local) + "}"), {"result", "state"}) ==
             json_text("finished");
    }));
    if (c.removed_there) {
      json::Value rm = b().call("terminal.rm", R"({"terminal":)" + json_text(local) + "}");
      ASSERT_NE(rm.find("result"), nullptr) << json::write(rm);
    }
    std::filesystem::rename(aside, program);

    auto code = t.wait_exit();
    ASSERT_TRUE(code) << t.out();
    EXPECT_EQ(*code, 0) << t.err();
    std::string closing = c.closing;
    closing.replace(closing.find("b/t1"), 4, address);
    EXPECT_EQ(t.err(), closing);
  }
}

// `zc machine rm` ends the viewers relayed from that machine; they are told why, not that the
// terminal keeps running (from here it is gone).
TEST_F(RemoteViewers, AViewerOfAMachineThatIsRemovedIsToldSo) {
  add_b();
  const std::string address = run_on_b(R"x(["sh","-c","echo MARK-$((6*7)); exec sleep 1000"])x");
  ASSERT_EQ(address, "b/t1");
  PersonTerminal t(env, {"attach", address});
  ASSERT_TRUE(t.wait_for("MARK-42")) << t.out();
  CliResult rm = run_zc(env, {"machine", "rm", "b"});
  ASSERT_EQ(rm.code, 0) << rm;
  auto code = t.wait_exit();
  ASSERT_TRUE(code) << t.out();
  EXPECT_EQ(*code, 0) << t.err();
  EXPECT_EQ(t.err(), "[b/t1 finished: machine removed]\n");
}

}  // namespace
}  // namespace zc::test
