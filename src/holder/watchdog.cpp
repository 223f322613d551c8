/*
 * Decides, one check per period and under the state lock, whether a missing core link calls for
 * nothing, a new core or the holder's end. Attempts to start a core are kept in the shared state,
 * and those of the last 300 seconds lengthen the wait before the next one. Time, sleep, start,
 * exit and log go through the hooks.
 */
#include "holder/watchdog.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/knob.hpp"

namespace zc::holder {

Clock::duration parse_grace(const char* text) {
  auto ms = base::parse_ms_knob(text);
  if (!ms) return kDefaultGrace;
  uint64_t v = *ms;
  // Far beyond any useful wait, and still small enough that no clock arithmetic overflows.
  constexpr uint64_t kCeiling = 1'000'000'000'000ULL;  // about 31 years
  v = std::clamp<uint64_t>(v, 1, kCeiling);
  return std::chrono::milliseconds(v);
}

Clock::duration watchdog_period(Clock::duration grace) {
  return std::min<Clock::duration>(grace, std::chrono::milliseconds(100));
}

void watchdog_check(HolderState& s, const WatchdogHooks& hooks) {
  using namespace std::chrono;
  Locked lk = s.lock();
  if (s.link) return;
  const auto now = hooks.now();
  const auto elapsed = now > s.lost_at ? now - s.lost_at : Clock::duration::zero();
  if (elapsed < s.grace) return;
  if (s.terminals.empty()) {
    hooks.exit(lk);
    return;
  }
  const auto t = now;
  std::erase_if(s.starts, [&](Clock::time_point st) { return st <= t && t - st >= seconds(300); });
  const size_t n = s.starts.size();
  // With a grace of 3 s, two recent starts ask for 12 s since the newest; five ask for 60 s, as 96
  // s exceeds the cap.
  if (n > 0) {
    // grace × 2^min(n, 6), at most 60 s; a grace of 60 s or more needs no product at all.
    const auto wait = s.grace >= seconds(60)
                          ? Clock::duration(seconds(60))
                          : std::min<Clock::duration>(s.grace * (int64_t{1} << std::min<size_t>(n, 6)), seconds(60));
    const auto newest = *std::max_element(s.starts.begin(), s.starts.end());
    const auto since = t > newest ? t - newest : Clock::duration::zero();
    if (since < wait) return;
  }
  // Recorded before the attempt, so a failed start counts towards the back-off too; the new
  // lost_at makes the grace run afresh.
  s.starts.push_back(t);
  s.lost_at = t;
  // The state stays usable by other threads while the core is started.
  lk.unlock();
  if (auto r = hooks.start_core(); !r) {
    RpcError e = RpcError::app("unavailable", "cannot start core: " + r.error().message,
                               "check the core log in the state directory");
    hooks.log("holder: cannot start core: " + e.debug_text());
  }
}

void core_watchdog(std::shared_ptr<HolderState> s, WatchdogHooks hooks) {
  const auto period = watchdog_period(s->grace);
  for (;;) {
    hooks.sleep(period);
    watchdog_check(*s, hooks);
  }
}

}  // namespace zc::holder
