// The core watchdog's schedule, driven by a virtual clock and a fake launcher.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "holder/watchdog.hpp"

using namespace std::chrono_literals;
using zc::holder::Clock;
using zc::holder::HolderState;
using zc::holder::WatchdogHooks;

namespace {

struct Sim {
  HolderState state;
  Clock::time_point now = Clock::time_point() + 1000h;  // far from the clock's epoch
  Clock::time_point loss;
  std::vector<Clock::duration> starts;  // relative to the loss
  std::vector<std::string> logs;
  int exits = 0;
  bool fail_starts = false;
  WatchdogHooks hooks;

  explicit Sim(Clock::duration grace, bool with_terminal = true) {
    state.grace = grace;
    state.lost_at = now;
    loss = now;
    if (with_terminal) state.terminals.try_emplace(1);
    hooks.now = [this] { return now; };
    hooks.start_core = [this]() -> zc::Result<void> {
      starts.push_back(now - loss);
      if (fail_starts) return zc::fail(zc::RpcError::internal("No such file or directory (os error 2)"));
      return {};
    };
    hooks.exit = [this](const zc::holder::Locked& held) {
      EXPECT_TRUE(held.owns_lock() && held.mutex() == &state.m) << "the holder ends under the state lock";
      ++exits;
    };
    hooks.log = [this](const std::string& l) { logs.push_back(l); };
  }

  // Runs checks every period (as the thread would) until `until` after the loss.
  void run(Clock::duration until) {
    const auto period = zc::holder::watchdog_period(state.grace);
    while (now - loss < until) {
      now += period;
      zc::holder::watchdog_check(state, hooks);
    }
  }
};

std::vector<Clock::duration> ms(std::initializer_list<long> v) {
  std::vector<Clock::duration> out;
  for (long x : v) out.push_back(std::chrono::milliseconds(x));
  return out;
}

}  // namespace

TEST(HolderWatchdog, BackOffSchedule) {
  struct Case {
    Clock::duration grace;
    Clock::duration horizon;
    std::vector<Clock::duration> expect;
  } cases[] = {
      // 50 ms: delays of 100, 200, 400, 800, 1600 ms, then 3.2 s (factor 64 reached).
      {50ms, 10000ms, ms({50, 150, 350, 750, 1550, 3150, 6350, 9550})},
      // The default: 3, 9, 21, 45, 93, 153 s, then one every 60 s (cap), old starts forgotten.
      {3000ms, 400s, ms({3000, 9000, 21000, 45000, 93000, 153000, 213000, 273000, 333000, 393000})},
      // A long grace: the delay cap is 60 s, but each start waits a full grace since the last.
      {120000ms, 500s, ms({120000, 240000, 360000, 480000})},
  };
  for (auto& c : cases) {
    Sim sim(c.grace);
    sim.run(c.horizon);
    EXPECT_EQ(sim.starts, c.expect) << c.grace.count();
    EXPECT_EQ(sim.exits, 0);
    EXPECT_TRUE(sim.logs.empty());
  }
}

TEST(HolderWatchdog, LinkedCoreMeansNoStart) {
  Sim sim(50ms);
  sim.state.link.emplace();
  sim.run(5000ms);
  EXPECT_TRUE(sim.starts.empty());
  EXPECT_EQ(sim.exits, 0);
}

TEST(HolderWatchdog, NoTerminalsEndsTheHolderAfterTheGrace) {
  Sim sim(3000ms, /*with_terminal=*/false);
  sim.run(2900ms);
  EXPECT_EQ(sim.exits, 0);
  sim.run(3000ms);
  EXPECT_EQ(sim.exits, 1);
  EXPECT_TRUE(sim.starts.empty());
}

TEST(HolderWatchdog, FailedStartIsLoggedAndCounted) {
  Sim sim(50ms);
  sim.fail_starts = true;
  sim.run(400ms);
  EXPECT_EQ(sim.starts, ms({50, 150, 350}));
  ASSERT_EQ(sim.logs.size(), 3u);
  EXPECT_EQ(sim.logs[0],
            "holder: cannot start core: RpcError { code: -32000, kind: \"unavailable\", message: \"cannot start "
            "core: No such file or directory (os error 2)\", hint: \"check the core log in the state directory\" }");
}

TEST(HolderWatchdog, StartsOlderThan300sNoLongerCount) {
  // grace 1 s: with one counted start the wait is 2 s, with two it is 4 s.
  for (auto age : {300s, 299s}) {
    Sim sim(1000ms);
    sim.state.lost_at = sim.now - 10s;
    sim.state.starts = {sim.now - age, sim.now - 3s};
    zc::holder::watchdog_check(sim.state, sim.hooks);
    EXPECT_EQ(sim.starts.size(), age == 300s ? 1u : 0u) << age.count();
  }
}

TEST(HolderWatchdog, GraceKnob) {
  struct Case {
    const char* text;
    Clock::duration expect;
  } cases[] = {
      {nullptr, 3000ms}, {"", 3000ms},  {"2500", 2500ms}, {"+2500", 2500ms}, {"-2500", 3000ms},
      {"+", 3000ms},     {"2.5", 3000ms}, {"12a", 3000ms}, {" 12", 3000ms},  {"18446744073709551616", 3000ms},
      {"50", 50ms},      {"0", 1ms},
  };
  for (const auto& c : cases) EXPECT_EQ(zc::holder::parse_grace(c.text), c.expect) << (c.text ? c.text : "unset");
  // The largest number is taken, and saturates instead of overflowing the clock.
  auto big = zc::holder::parse_grace("18446744073709551615");
  EXPECT_GT(big, std::chrono::hours(24 * 365 * 30));
  EXPECT_EQ(zc::holder::watchdog_period(big), 100ms);
  EXPECT_EQ(zc::holder::watchdog_period(50ms), 50ms);
}
