#include "runtime/viewers/stitch/settle.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "holder/proto.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "vt/keys.hpp"

namespace zc::stitch {

namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kPoll = 5ms;
// Output younger than this means the program is still in the middle of a redraw.
constexpr Clock::duration kOutputPause = 10ms;
constexpr Clock::duration kMaxQuiet = 1s;
constexpr Clock::duration kStableQuiet = 1s;
// Synchronized output: the program has said the screen is half drawn.
constexpr std::uint16_t kSyncMode = 2026;

// Output arrived too recently to count as a pause; a stamp later than now (a clock read before
// the output path wrote it) counts as recent too.
bool recent_output(const runtime::RuntimeState& s, uint32_t id, Clock::time_point now) {
  const runtime::Live* live = s.lives.find(id);
  if (!live || !live->last_output) return false;
  return *live->last_output > now || now - *live->last_output < kOutputPause;
}

bool synchronized(const runtime::RuntimeState& s, uint32_t id) {
  const runtime::Live* live = s.lives.find(id);
  return live && live->emulator && live->emulator->mode(kSyncMode);
}

std::optional<uint64_t> output_count(const runtime::RuntimeState& s, uint32_t id) {
  const runtime::Live* live = s.lives.find(id);
  if (!live || !live->last_output) return std::nullopt;
  return live->output_count;
}

Clock::duration since(Clock::time_point start, Clock::time_point now) {
  return now > start ? now - start : Clock::duration::zero();
}

}  // namespace

std::optional<Capture> capture(runtime::Runtime& rt, uint32_t id) {
  auto s = rt.lock();
  vt::Emulator* emu = runtime::emulator_of(*s, id);
  if (!emu) return std::nullopt;
  return emu->screen_lines();
}

bool person_typed(runtime::Runtime& rt, uint32_t id) {
  auto s = rt.lock();
  const runtime::Live* live = s->lives.find(id);
  return live && live->typing.typed_while_holding;
}

void send_wheel(runtime::Runtime& rt, uint32_t id, bool up, uint64_t count) {
  auto s = rt.lock();
  vt::Emulator* emu = runtime::emulator_of(*s, id);
  if (!emu) return;
  const std::string step = vt::wheel_bytes(*emu, up);
  if (step.empty() || count == 0) return;
  std::string bytes;
  bytes.reserve(step.size() * count);
  for (uint64_t i = 0; i < count; ++i) bytes += step;
  // No terminal, holder or link: the steps are dropped, and the next wait sees the view unmoved.
  (void)runtime::queue_input(*s, id, bytes);
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<Capture>> wait_quiet(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                                   Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool quiet;
    {
      auto s = rt->lock();
      quiet = !synchronized(*s, id) && !recent_output(*s, id, now);
    }
    if (quiet) co_return capture(*rt, id);
    if (now >= deadline || person_typed(*rt, id)) co_return std::nullopt;
    co_await sleep_for(kPoll);
  }
}

asio::awaitable<std::optional<Settled>> settle(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                               Clock::time_point start, Clock::time_point deadline,
                                               Clock::duration& q, bool stop_on_typing) {
  const std::optional<uint64_t> baseline = output_count(*rt->lock(), id);
  bool raised = false;
  for (;;) {
    co_await sleep_for(kPoll);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return std::nullopt;
    if (stop_on_typing && person_typed(*rt, id)) co_return std::nullopt;
    bool busy, changed;
    {
      auto s = rt->lock();
      busy = synchronized(*s, id) || recent_output(*s, id, now);
      changed = output_count(*s, id) != baseline;
    }
    // A program that reacts slowly gets a longer quiet time, for this wait and the read's later
    // ones: three times how long it took to show its first change.
    if (changed && !raised) {
      raised = true;
      q = std::min(std::max(q, 3 * since(start, now)), kMaxQuiet);
    }
    const bool settled = now - start >= q;
    if (!changed && !settled) continue;
    if (changed && busy) continue;
    auto c = capture(*rt, id);
    if (!c) co_return std::nullopt;
    co_return Settled{std::move(*c), settled};
  }
}

asio::awaitable<std::optional<Capture>> stable_capture(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                                       Clock::time_point deadline) {
  for (;;) {
    Clock::duration q = kStableQuiet;
    auto r = co_await settle(rt, id, Clock::now(), deadline, q, false);
    if (!r) co_return std::nullopt;
    if (r->settled) co_return std::move(r->capture);
  }
}

}  // namespace zc::stitch
