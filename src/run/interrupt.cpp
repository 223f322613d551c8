// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/interrupt.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/dispatch_errors.hpp"
#include "base/address.hpp"
#include "run/refusals.hpp"
#include "run/typing.hpp"
#include "run/wait_engine.hpp"
#include "runtime/live.hpp"
#include "runtime/read.hpp"
#include "runtime/runtime.hpp"
#include "vt/keys.hpp"

namespace zc::run {

namespace {

using api::Outcome;
using runtime::Clock;
using runtime::Runtime;
using runtime::RuntimeState;
using runtime::Terminal;

// Pace at which watch_foreground asks again who holds the foreground; watch_status waits on
// rt.changed instead.
constexpr auto kPoll = std::chrono::milliseconds(50);

// The pointer leads into the registry, so use it only while the state lock is held and look it up
// again after each co_await.
const Terminal* find(const RuntimeState& s, uint32_t id) {
  auto it = s.registry.terminals.find(id);
  return it == s.registry.terminals.end() ? nullptr : &it->second;
}

// Until the deadline or until the program is no longer working; then what it came to.
asio::awaitable<Outcome> watch_status(Runtime& rt, uint32_t id, Clock::time_point deadline) {
  for (;;) {
    // Taken before the state is read, so a status change just after the look still wakes the wait
    // below.
    const uint64_t seen = rt.changed.generation();
    {
      auto s = rt.lock();
      const Terminal* t = find(*s, id);
      if (!t) co_return Outcome::Stopped;
      if (!t->live()) co_return Outcome::Exited;
      // A program with no status at all counts as not working and gives Stopped.
      const bool working = t->status && t->status->state == "working";
      if (!working) co_return Outcome::Stopped;
      // The deadline comes last: a program found stopped at the very deadline is reported as
      // Stopped, not StillWorking.
      if (Clock::now() >= deadline) co_return Outcome::StillWorking;
    }
    co_await rt.changed.wait(seen, deadline);
  }
}

// Until the deadline, every 50 ms: the program's end, or (when something else ran in front before
// the key) the program itself back in front, as a shell is once its child stopped.
asio::awaitable<Outcome> watch_foreground(std::shared_ptr<Runtime> rt, uint32_t id, int32_t pid, int32_t before,
                                          Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto s = rt->lock();
      const Terminal* t = find(*s, id);
      if (!t || !t->live()) co_return Outcome::Exited;
    }
    // If the program itself was in front before the key, finding it there again proves nothing, so
    // the holder is not asked and only its end or the deadline decides. With pid 100 and 140 in
    // front before, seeing 100 later means Stopped.
    if (before != pid && co_await holder_request(rt, id) == pid) co_return Outcome::Stopped;
    if (Clock::now() >= deadline) co_return Outcome::Unknown;
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<Result<Interrupted>> interrupt(std::shared_ptr<Runtime> rt, uint32_t id,
                                               std::chrono::nanoseconds watch) {
  // Copied out under the lock, because the terminal's record must not be used across the awaits
  // that follow.
  bool reported = false;
  int32_t pid = 0;
  {
    auto s = rt->lock();
    const Terminal* t = find(*s, id);
    if (!t) co_return fail(RpcError::app("not_found", "terminal removed"));
    if (is_lost(*t)) co_return fail(lost_refusal(t->address));
    reported = t->reported;
    pid = t->pid ? static_cast<int32_t>(*t->pid) : 0;
  }
  int32_t before = -1;
  // Asked before the key goes in: afterwards the foreground may already have changed and there
  // would be nothing to compare with. For a reporting program `before` stays -1 and is not used.
  if (!reported) before = co_await holder_request(rt, id);

  // Shared because the key is chosen inside `prepare`, which is moved away, while the name is
  // still needed here for the answer.
  auto key = std::make_shared<std::string>();
  Prepare prepare = [id, reported, key](RuntimeState& s) -> Result<std::vector<InputStep>> {
    const std::string address = base::format_address(id);
    const Terminal* t = find(s, id);
    // Checked again although done above: the terminal may have ended or lost its program during
    // the awaits in between.
    if (!t || !t->live()) return fail(finished_refusal(address));
    if (is_lost(*t)) return fail(lost_refusal(t->address));
    *key = t->stop ? *t->stop : reported ? "esc" : "ctrl+c";
    const vt::Emulator* emulator = runtime::emulator_of(s, id);
    if (!emulator) return fail(finished_refusal(address));
    auto bytes = vt::encode_key(*emulator, *key);
    if (!bytes) return fail(std::move(bytes.error()));
    return std::vector<InputStep>{InputStep::write(std::move(*bytes))};
  };
  if (auto typed = co_await deliver_steps(rt, id, Clock::duration::zero(), std::move(prepare), Typist::StopKey);
      !typed)
    co_return fail(std::move(typed.error()));

  // Counted from after the delivery, so time spent getting the key in does not shorten the watch.
  const Clock::time_point deadline = wait_deadline(watch);
  Outcome outcome;
  if (reported)
    outcome = co_await watch_status(*rt, id, deadline);
  else
    outcome = co_await watch_foreground(rt, id, pid, before, deadline);
  co_return Interrupted{outcome, std::move(*key)};
}

asio::awaitable<Result<api::InterruptResult>> terminal_interrupt(std::shared_ptr<Runtime> rt,
                                                                 api::InterruptParams p) {
  auto watch = api::parse_timeout(p.timeout);
  if (!watch) co_return fail(std::move(watch.error()));
  auto id = runtime::resolve_own_target(*rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  // The 10 seconds replace only an absent timeout; a given zero stays zero.
  auto done = co_await interrupt(rt, *id, watch->value_or(std::chrono::seconds(10)));
  if (!done) co_return fail(std::move(done.error()));
  // By now the key has been pressed, so an error from here does not mean that the terminal was
  // left untouched.
  if (auto written = co_await runtime::await_persisted(*rt, runtime::Saving::look); !written)
    co_return fail(std::move(written.error()));
  co_return api::InterruptResult{done->outcome, std::move(done->key)};
}

}  // namespace zc::run
