// The core watchdog: while no core is linked, the holder starts one after its grace period (backing
// off when starts fail to link), and ends itself once it holds no program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "holder/state.hpp"

namespace zc::holder {

// ZC_HOLDER_GRACE_MS: unsigned decimal milliseconds with an optional leading "+"; unset, empty or
// anything else is 3000 ms. 0 acts as 1 ms, so nothing spins; huge values saturate.
Clock::duration parse_grace(const char* text);

// What the watchdog does with the world; replaced in tests.
struct WatchdogHooks {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::duration)> sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
  // Starts `zc serve` detached.
  std::function<Result<void>()> start_core;
  // Ends the holder.
  std::function<void(const Locked& held)> exit;
  std::function<void(const std::string&)> log;
};

// One check of the core watchdog, with the state lock taken inside.
void watchdog_check(HolderState& s, const WatchdogHooks& hooks);
// The time between two checks.
Clock::duration watchdog_period(Clock::duration grace);
// The thread body: never returns.
[[noreturn]] void core_watchdog(std::shared_ptr<HolderState> s, WatchdogHooks hooks);

}  // namespace zc::holder
