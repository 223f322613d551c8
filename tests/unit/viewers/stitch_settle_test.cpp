// Waiting for a full-screen program to finish redrawing after a wheel scroll, against a terminal
// whose output a test thread feeds through the core's output path on a schedule.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "support/typing_fixture.hpp"
#include "runtime/viewers/input.hpp"
#include "runtime/viewers/stitch/settle.hpp"
#include "vt/keys.hpp"

namespace zc::stitch {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

// What a program printed at a time after the feed started.
struct Chunk {
  Clock::duration at;
  std::string bytes;
};

struct StitchSettle : test::TypingFixture {
  uint32_t id = 0;
  std::thread feeder;
  std::atomic<bool> stop_feeding{false};

  void SetUp() override {
    TypingFixture::SetUp();
    id = live();
  }
  void TearDown() override {
    stop_feeding = true;
    if (feeder.joinable()) feeder.join();
    TypingFixture::TearDown();
  }

  // Output as the holder reader delivers it: one whole chunk under the state lock.
  void output(std::string_view bytes) {
    auto s = rt->lock();
    runtime::handle_output(*rt, *s, id, bytes);
  }
  // Feeds the chunks at their times from `t0` on a thread of their own.
  void feed(Clock::time_point t0, std::vector<Chunk> chunks) {
    feeder = std::thread([this, t0, chunks = std::move(chunks)] {
      for (const Chunk& c : chunks) {
        while (!stop_feeding && Clock::now() < t0 + c.at) std::this_thread::sleep_for(1ms);
        if (stop_feeding) return;
        output(c.bytes);
      }
    });
  }
  // A clock line every `period` until the test ends.
  void clock_every(Clock::duration period) {
    feeder = std::thread([this, period] {
      for (int tick = 0; !stop_feeding; ++tick) {
        output("\x1b[H" + std::to_string(tick));
        const auto until = Clock::now() + period;
        while (!stop_feeding && Clock::now() < until) std::this_thread::sleep_for(1ms);
      }
    });
  }

  std::optional<Settled> settle_now(Clock::time_point from, Clock::duration& q, bool stop_on_typing = true,
                                    Clock::duration limit = 20s) {
    return start(settle(rt, id, from, Clock::now() + limit, q, stop_on_typing)).get();
  }

  static bool shows(const Capture& c, std::string_view text) {
    for (const auto& r : c)
      if (r.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(StitchSettle, CaptureAndTyping) {
  output("hello");
  auto c = capture(*rt, id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 24u);
  EXPECT_EQ(c->at(0).substr(0, 6), "hello ");
  EXPECT_FALSE(capture(*rt, id + 100));

  EXPECT_FALSE(person_typed(*rt, id));
  // Keys of a person while the hold is closed mark it; automatic viewer input does not.
  rt->lock()->lives[id].typing.holding = true;
  viewers::take_terminal_input(*rt->lock(), id, "\x1b[I", true);
  EXPECT_FALSE(person_typed(*rt, id));
  viewers::take_terminal_input(*rt->lock(), id, "k", false);
  EXPECT_TRUE(person_typed(*rt, id));
  EXPECT_EQ(typing(id).held, "\x1b[Ik");
}

TEST_F(StitchSettle, WheelStepsGoOutAsOneInputFrame) {
  const std::string sgr_on = "\x1b[?1049h\x1b[?1000h\x1b[?1006h";
  struct Case {
    const char* name;
    std::string modes;
    bool link;
    bool up;
    uint64_t count;
    bool sent;
  };
  const Case cases[] = {
      {"three steps up", sgr_on, true, true, 3, true},
      {"one step down", sgr_on, true, false, 1, true},
      {"no mouse reporting", "\x1b[?1049h", true, true, 3, false},
      {"mouse reporting turned off again", sgr_on + "\x1b[?1000l", true, true, 3, false},
      {"the holder link went", sgr_on, false, true, 3, false},
  };
  for (const Case& c : cases) {
    const uint32_t t = live();
    rt->lock()->lives[t].emulator.value().write(c.modes);
    if (!c.link) rt->lock()->registry.terminals.at(t).holder = "gone";
    send_wheel(*rt, t, c.up, c.count);
    std::vector<std::string> got = queued_inputs();
    if (!c.sent) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    const std::string step = vt::wheel_bytes(rt->lock()->lives[t].emulator.value(), c.up);
    // SGR wheel reports: button 64 up, 65 down.
    ASSERT_TRUE(step.starts_with(c.up ? "\x1b[<64;" : "\x1b[<65;")) << c.name;
    std::string want;
    for (uint64_t i = 0; i < c.count; ++i) want += step;
    EXPECT_EQ(got[0], want) << c.name;
  }
  // A terminal without an emulator gets nothing either.
  rt->lock()->lives[id].emulator.reset();
  send_wheel(*rt, id, true, 3);
  EXPECT_TRUE(queued_inputs().empty());
}

TEST_F(StitchSettle, QuietProgramSettlesAfterTheQuietTime) {
  output("screen");
  Clock::duration q = 120ms;
  // The scroll went nowhere (no link): nothing changes, and the wait ends settled.
  rt->lock()->registry.terminals.at(id).holder = "gone";
  send_wheel(*rt, id, true, 3);
  const auto t = Clock::now();
  auto r = settle_now(t, q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->settled);
  EXPECT_GE(Clock::now() - t, 120ms);
  EXPECT_EQ(q, 120ms);
  EXPECT_TRUE(shows(r->capture, "screen"));
}

// A wait driven by the test's own thread, so that output can be placed exactly between its polls:
// the wait takes its baseline at once, and polls only while the test runs `ctx`.
struct Driven {
  asio::io_context ctx;
  std::future<std::optional<Settled>> result;
  Driven(std::shared_ptr<runtime::Runtime> rt, uint32_t id, Clock::time_point from, Clock::time_point deadline,
         Clock::duration& q, bool stop_on_typing) {
    result = asio::co_spawn(ctx, settle(std::move(rt), id, from, deadline, q, stop_on_typing), asio::use_future);
    ctx.poll();
  }
  std::optional<Settled> finish() {
    ctx.run();
    return result.get();
  }
};

TEST_F(StitchSettle, LateRedrawIsLeftToLaterWaits) {
  Clock::duration q = 120ms;
  const auto t = Clock::now();
  feed(t, {{2s, "late"}});
  auto r = settle_now(t, q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->settled);
  EXPECT_FALSE(shows(r->capture, "late"));
  EXPECT_EQ(q, 120ms);

  // The next wait of the read, under way when the redraw comes, sees it.
  Driven next(rt, id, Clock::now(), Clock::now() + 20s, q, true);
  feeder.join();
  auto again = next.finish();
  ASSERT_TRUE(again);
  EXPECT_TRUE(shows(again->capture, "late"));
}

TEST_F(StitchSettle, EarlyRedrawRaisesTheQuietTime) {
  Clock::duration q = 120ms;
  const auto t = Clock::now();
  Driven w(rt, id, t, t + 20s, q, true);
  while (Clock::now() < t + 50ms) std::this_thread::sleep_for(1ms);
  output("redrawn");
  auto r = w.finish();
  ASSERT_TRUE(r);
  // The wait ended once the output paused, with the redraw on screen.
  EXPECT_TRUE(shows(r->capture, "redrawn"));
  // Three times the time the change was first seen, which is after the chunk came.
  EXPECT_GE(q, 150ms);
  EXPECT_LE(q, 1s);

  // The raised time holds for the read's later waits: a quiet one takes at least that long.
  const Clock::duration raised = q;
  const auto t2 = Clock::now();
  auto quiet = settle_now(t2, q);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->settled);
  EXPECT_GE(Clock::now() - t2, raised);
  EXPECT_EQ(q, raised);
}

TEST_F(StitchSettle, QuietTimeIsRaisedOncePerWait) {
  // A redraw that holds synchronized output: seen early, finished later.
  Clock::duration q = 120ms;
  const auto t = Clock::now();
  Driven w(rt, id, t, t + 20s, q, true);
  while (Clock::now() < t + 60ms) std::this_thread::sleep_for(1ms);
  output("\x1b[?2026hhalf");
  while (q == 120ms && w.result.wait_for(0s) != std::future_status::ready) w.ctx.run_one();
  ASSERT_NE(w.result.wait_for(0s), std::future_status::ready);
  const Clock::duration first = q;
  if (first >= 1s) GTEST_SKIP() << "the first poll came too late to tell a second raise";
  // Late enough that raising it again would give more.
  while (Clock::now() < t + first / 3 + 100ms) std::this_thread::sleep_for(1ms);
  output(" whole\x1b[?2026l");
  auto r = w.finish();
  ASSERT_TRUE(r);
  EXPECT_TRUE(shows(r->capture, "half whole"));
  EXPECT_EQ(q, first);
}

TEST_F(StitchSettle, QuietTimeIsCappedAtOneSecond) {
  Clock::duration q = 900ms;
  const auto t = Clock::now();
  Driven w(rt, id, t, t + 20s, q, true);
  while (Clock::now() < t + 500ms) std::this_thread::sleep_for(1ms);
  output("slow");
  auto r = w.finish();
  ASSERT_TRUE(r);
  EXPECT_TRUE(shows(r->capture, "slow"));
  EXPECT_EQ(q, 1s);
}

TEST_F(StitchSettle, SynchronizedOutputHeldIsBusyUntilTheDeadline) {
  Clock::duration q = 120ms;
  const auto t = Clock::now();
  Driven w(rt, id, t, t + 1500ms, q, true);
  output("\x1b[?2026hframe");
  EXPECT_FALSE(w.finish());
  // Nor is the program quiet for a first capture while it holds the mode.
  EXPECT_FALSE(start(wait_quiet(rt, id, Clock::now() + 300ms)).get());
  output("\x1b[?2026l");
  auto c = start(wait_quiet(rt, id, Clock::now() + 20s)).get();
  ASSERT_TRUE(c);
  EXPECT_TRUE(shows(*c, "frame"));
}

TEST_F(StitchSettle, WaitQuietWaitsForAPauseInOutput) {
  // A burst of output every 2 ms for a while: no first capture before it pauses.
  const auto t = Clock::now();
  std::vector<Chunk> burst;
  for (int i = 0; i < 100; ++i) burst.push_back({std::chrono::milliseconds(2 * i), "\x1b[H" + std::to_string(i)});
  burst.push_back({202ms, "\x1b[Hdone"});
  feed(t, burst);
  feeder.join();
  auto c = start(wait_quiet(rt, id, Clock::now() + 20s)).get();
  ASSERT_TRUE(c);
  EXPECT_TRUE(shows(*c, "done"));

  // No emulator: nothing to capture.
  rt->lock()->lives[id].emulator.reset();
  EXPECT_FALSE(start(wait_quiet(rt, id, Clock::now() + 20s)).get());
}

TEST_F(StitchSettle, APersonTypingEndsTheWait) {
  rt->lock()->lives[id].typing.holding = true;
  Clock::duration q = 120ms;
  output("\x1b[?2026h");
  const auto t = Clock::now();
  Driven w(rt, id, t, t + 20s, q, true);
  while (Clock::now() < t + 100ms) std::this_thread::sleep_for(1ms);
  viewers::take_terminal_input(*rt->lock(), id, "x", false);
  // The frame is finished too, so only the keys can make the next poll give up.
  output("done\x1b[?2026l");
  EXPECT_FALSE(w.finish());
  EXPECT_EQ(typing(id).held, "x");
  output("\x1b[?2026h");

  // Nor is a first capture taken while the program is busy and a person typed: at once, before
  // the frame ends.
  {
    asio::io_context ctx;
    auto quiet = asio::co_spawn(ctx, wait_quiet(rt, id, Clock::now() + 20s), asio::use_future);
    ctx.poll();
    output("\x1b[?2026l");
    ctx.run();
    EXPECT_FALSE(quiet.get());
  }

  // Without stop-on-typing the keys do not end a wait: the program finishing its frame does.
  output("\x1b[?2026h");
  Driven kept(rt, id, Clock::now(), Clock::now() + 20s, q, false);
  output("kept\x1b[?2026l");
  auto r = kept.finish();
  ASSERT_TRUE(r);
  EXPECT_TRUE(shows(r->capture, "donekept"));
}

TEST_F(StitchSettle, StableCaptureNeedsAWholeQuietSecond) {
  output("still");
  const auto t = Clock::now();
  auto c = start(stable_capture(rt, id, t + 20s)).get();
  ASSERT_TRUE(c);
  EXPECT_GE(Clock::now() - t, 1s);
  EXPECT_TRUE(shows(*c, "still"));
}

TEST_F(StitchSettle, StableCaptureOfAClockGivesUpAtTheDeadline) {
  clock_every(500ms);
  EXPECT_FALSE(start(stable_capture(rt, id, Clock::now() + 3s)).get());
}

TEST_F(StitchSettle, CapturesNeverShowHalfAChunk) {
  // Each chunk redraws the whole screen in one letter; a capture taken while they arrive shows one
  // letter only, whichever chunk it follows.
  feeder = std::thread([this] {
    for (int n = 0; n < 300 && !stop_feeding; ++n) {
      std::string frame = "\x1b[H";
      const char letter = static_cast<char>('a' + n % 26);
      for (int y = 0; y < 24; ++y) {
        frame += std::string(80, letter);
        if (y < 23) frame += "\r\n";
      }
      output(frame);
    }
  });
  int mixed = 0;
  for (int i = 0; i < 300; ++i) {
    auto c = capture(*rt, id);
    ASSERT_TRUE(c);
    const char first = c->front().front();
    for (const auto& r : *c)
      if (r.find_first_not_of(first) != std::string::npos) ++mixed;
  }
  feeder.join();
  EXPECT_EQ(mixed, 0);
}

TEST_F(StitchSettle, RowsScrolledOffTheAlternateScreenStayOutOfTheHistory) {
  output("primary 1\r\nprimary 2\r\n");
  const std::string before = rt->lock()->lives[id].emulator.value().history_text(1000);
  std::string many = "\x1b[?1049h";
  for (int i = 0; i < 100; ++i) many += "alt " + std::to_string(i) + "\r\n";
  output(many);
  auto c = capture(*rt, id);
  ASSERT_TRUE(c);
  EXPECT_TRUE(shows(*c, "alt 99"));
  EXPECT_FALSE(shows(*c, "alt 10 "));
  const std::string after = rt->lock()->lives[id].emulator.value().history_text(1000);
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.find("alt"), std::string::npos);
  output("\x1b[?1049l");
  auto back = capture(*rt, id);
  ASSERT_TRUE(back);
  EXPECT_TRUE(shows(*back, "primary 2"));
}

}  // namespace
}  // namespace zc::stitch
