// What a machine's line is now, and the few numbers that decide when it is dialled again or given
// up. Nothing here waits; the supervisor and the session call it under the runtime lock.
#include <algorithm>
#include <cmath>

#include "base/knob.hpp"
#include "remote/session.hpp"

namespace zc::remote {

namespace {

constexpr std::chrono::milliseconds kDefaultCap{30'000};
constexpr double kDefaultTimeoutSeconds = 30.0;

}  // namespace

void set_line_failure(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& machine_id,
                      std::string_view text) {
  auto& links = state(s).links;
  // A machine that keeps failing keeps the time it first went down, whatever the failures say.
  std::optional<uint64_t> since;
  if (auto it = links.find(machine_id); it != links.end()) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, NeedsLogin> || std::is_same_v<T, NeedsUpdate> ||
                        std::is_same_v<T, Unreachable>)
            since = v.since_ms;
        },
        it->second);
  }
  const uint64_t since_ms = since ? *since : rt.now_ms();
  LinkState next;
  if (text == "needs_update")
    next = NeedsUpdate{since_ms};
  else if (text == "needs_login")
    next = NeedsLogin{since_ms};
  else
    next = Unreachable{std::string(text), since_ms};
  links[machine_id] = std::move(next);
  rt.changed.notify();
}

void end_link(runtime::RuntimeState& s, const std::string& machine_id) {
  auto& remote = state(s);
  if (auto it = remote.tasks.find(machine_id); it != remote.tasks.end()) {
    it->second.abort();
    remote.tasks.erase(it);
  }
  remote.links.erase(machine_id);
}

std::chrono::milliseconds reconnect_cap(const char* text) {
  auto ms = base::parse_ms_knob(text);
  if (!ms) return kDefaultCap;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(*ms, kLongestWait.count())));
}

std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, std::chrono::milliseconds cap) {
  return std::min(delay * 2, std::min(cap, kLongestWait));
}

std::chrono::nanoseconds silence_limit(std::optional<double> machine_timeout, std::chrono::milliseconds heartbeat) {
  double base = kDefaultTimeoutSeconds;
  if (machine_timeout && std::isfinite(*machine_timeout) && *machine_timeout > 0) base = *machine_timeout;
  const double longest = std::chrono::duration<double>(kLongestWait).count();
  const double total = std::min(base + std::chrono::duration<double>(heartbeat).count(), longest);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(total * 1e9)));
}

}  // namespace zc::remote
