// The core's links to its holders: handshakes with holders that misbehave (a fake holder on a raw
// socket) and holder starts.
#include <gtest/gtest.h>

#include "e2e/runtime_fake_holder.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;
namespace hp = zc::holder::proto;

// ---- handshakes that fail ------------------------------------------------------------------

TEST(RuntimeLinkHandshake, MisbehavingHoldersFailWithTheirText) {
  // short_waits goes in as the harness's tune, so it changes the hooks before the runtime is made.
  // All cases share this one harness, so each must leave the state without links for the next.
  RuntimeHarness h(short_waits);
  // Must come after the harness, whose constructor sets the build text from the built zc.
  const std::string own = hp::build_text();
  struct Case {
    std::string name;
    bool fresh;
    std::function<void(int)> reply;  // after the Hello was read; then the fake reads until the core lets go
    std::string error;
  } cases[] = {
      {"closes at once", true, [](int fd) { ::shutdown(fd, SHUT_WR); }, "holder sent no welcome"},
      {"silent", true, [](int) {}, "holder sent no welcome"},
      {"output first", false, [](int fd) { write_raw(fd, frame_bytes(103, 1, "x")); }, "holder sent no welcome"},
      {"oversize", false,
       [](int fd) {
         // Bytes 5 to 8 of the header hold the payload length, low byte first: 1 + 1 * 16777216 =
         // 16777217, the number in the error. No payload follows, so the length alone must be
         // refused.
         std::string hdr = frame_bytes(101, 0, "");
         hdr[5] = 1, hdr[6] = 0, hdr[7] = 0, hdr[8] = 1;  // 16 MiB + 1
         write_raw(fd, hdr);
       },
       "holder frame of 16777217 bytes"},
      {"tail missing before output", false,
       [own](int fd) {
         // The welcome names terminals 1 and 2, but only 2 gets its tail before output of 1
         // arrives.
         write_raw(fd, frame_bytes(101, 0, welcome_json(own, {1, 2})));
         write_raw(fd, frame_bytes(102, 2, "two"));
         write_raw(fd, frame_bytes(103, 1, "out"));
       },
       "holder sent no tail"},
      {"tail never comes", false,
       [own](int fd) {
         // Terminal 7 is announced and the connection stays open, so only the core's own time
         // limit can end this handshake.
         write_raw(fd, frame_bytes(101, 0, welcome_json(own, {7})));
       },
       "holder sent no tail"},
      {"other build, fresh", true,
       [](int fd) {
         // The build differs and the holder counts as freshly started, which makes it an error;
         // found later, such a holder is linked, as a test below shows.
         write_raw(fd, frame_bytes(101, 0, welcome_json("1:2:3")));
       },
       "holder build 1:2:3 differs from core build " + own},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHolder fake(fake_path(h, "fake.sock"), [&](int fd, FakeHolder& self) {
      if (self.take(fd)) c.reply(fd);
      // Whatever else the core writes before it lets go.
      while (self.take(fd)) {
      }
    });
    auto r = handshake_with(h, fake.path(), c.fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Stopped before the frames are read, so that the list no longer grows while it is checked.
    fake.stop();
    auto frames = fake.frames();
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, 1);
    EXPECT_EQ(frames[0].payload, R"({"version":3})");
    if (c.name == "other build, fresh") {
      // An ASSERT, because the next line reads the second frame.
      ASSERT_EQ(frames.size(), 2u) << "Hello, then ExitWhenEmpty";
      EXPECT_EQ(frames[1].kind, 9);
      EXPECT_EQ(frames[1].payload, "");
    } else {
      EXPECT_EQ(frames.size(), 1u) << "nothing after the Hello";
    }
    auto s = h.rt->lock();
    EXPECT_TRUE(s->holders.empty());
    EXPECT_TRUE(s->unlinked_holders.empty());
  }
}

TEST(RuntimeLinkHandshake, UnreadableWelcomeFailsWithTheReadersText) {
  RuntimeHarness h(short_waits);
  FakeHolder fake(fake_path(h, "fake.sock"), [](int fd, FakeHolder& self) {
    if (!self.take(fd)) return;
    // A whole frame with valid JSON, but without the pid, which the error must name.
    write_raw(fd, frame_bytes(101, 0, R"({"version":1,"instance":"x"})"));
    FakeHolder::drain(fd);
  });
  auto r = handshake_with(h, fake.path(), false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("pid"), std::string::npos) << r.error();
}

TEST(RuntimeLinkHandshake, AHolderOfAnotherBuildFoundLaterIsLinkedToDrain) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, 'o');
  FakeHolder fake(fake_path(h, "old.sock"), [&](int fd, FakeHolder& self) { well_behaved(fd, self, "1:2:3", inst); });
  // Listed as a known holder without a link; the handshake must move it from here to the links.
  h.rt->lock()->unlinked_holders[inst] = fake.path();
  auto r = handshake_with(h, fake.path(), false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  {
    auto s = h.rt->lock();
    ASSERT_EQ(s->holders.size(), 1u);
    EXPECT_FALSE(s->holders[0].current);
    EXPECT_EQ(s->holders[0].instance, inst);
    EXPECT_EQ(s->holders[0].pid, 4242u);
    EXPECT_TRUE(s->unlinked_holders.empty()) << "linked again";
  }
  // Shut down while the fake still reads, so that it receives the stop frame, the kind 7 checked
  // last. The destructor's second call then finds nothing left to do.
  h.shut_down();
  fake.stop();
  auto frames = fake.frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, 1);
  EXPECT_EQ(frames[1].kind, 9) << "told to drain before anything else";
  EXPECT_EQ(frames.back().kind, 7);
}

// ---- holder starts ---------------------------------------------------------------------------

TEST(RuntimeLinkStart, RefusedWhileStoppingOrRestarting) {
  RuntimeHarness h;
  // Two separate flags refuse a start: this one on the runtime and `stopping` in the locked state.
  // Each is set alone, one against the blocking start and one against the coroutine, and both give
  // the same text.
  h.rt->restarting = true;
  auto r = runtime::start_holder_process(h.rt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the core is stopping or restarting");
  h.rt->restarting = false;
  h.rt->lock()->stopping = true;
  auto async = h.run(runtime::start_holder(h.rt));
  ASSERT_TRUE(async);
  ASSERT_FALSE(*async);
  EXPECT_EQ(async->error().message, "the core is stopping or restarting");
  EXPECT_TRUE(h.holder_pids().empty());
}

TEST(RuntimeLinkStart, ACurrentLinkIsEnough) {
  RuntimeHarness h;
  // Nobody reads rx, but it stays in scope so that the made-up link's queue keeps its receiving
  // end.
  auto [tx, rx] = runtime::queue<std::string>();
  {
    auto s = h.rt->lock();
    HolderLink l;
    l.frames = std::move(tx);
    l.instance = std::string(32, 'b');
    l.current = true;
    s->holders.push_back(std::move(l));
  }
  EXPECT_TRUE(runtime::start_holder_process(h.rt));
  EXPECT_TRUE(h.holder_pids().empty());
  // The made-up link has no process behind it; it is taken out before the harness stops its
  // holders.
  h.rt->lock()->holders.clear();
}

TEST(RuntimeLinkStart, ConnectWaitsForALateSocketAndGivesUpAfterFiveSeconds) {
  RuntimeHarness h;
  const std::string path = fake_path(h, "late.sock");
  // Optional, so that the socket can be created later, on the starter thread, after connecting has
  // begun.
  std::optional<FakeHolder> late;
  std::thread starter([&] {
    std::this_thread::sleep_for(300ms);
    late.emplace(path, [](int fd, FakeHolder&) { FakeHolder::drain(fd); });
  });
  auto pipe = runtime::connect_holder_pipe(path, "holder");
  // Joined before any check: a std::thread destroyed while still joinable ends the whole process.
  starter.join();
  EXPECT_TRUE(pipe) << (pipe ? "" : pipe.error().message);
  // No socket is ever made at this path, so the call must use up its whole wait.
  pipe = runtime::connect_holder_pipe(fake_path(h, "never.sock"), "holder");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message, "holder did not start within 5 s");
}

TEST(RuntimeLinkStart, TerminalExists) {
  RuntimeHarness h;
  EXPECT_FALSE(runtime::terminal_exists(std::nullopt, *h.rt));
  EXPECT_FALSE(runtime::terminal_exists(3, *h.rt));
  {
    auto s = h.rt->lock();
    runtime::Terminal t;
    t.address = "t3";
    // A finished terminal still exists: what counts is the record, not a running program.
    t.state = runtime::TerminalState::Finished;
    s->registry.terminals[3] = t;
  }
  EXPECT_TRUE(runtime::terminal_exists(3, *h.rt));
}

}  // namespace
}  // namespace zc::test
