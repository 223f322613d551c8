// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/typing.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>

#include "base/address.hpp"
#include "base/knob.hpp"
#include "holder/proto.hpp"
#include "run/refusals.hpp"
#include "run/wait.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "vt/keys.hpp"

namespace zc::run {

namespace hp = holder::proto;
using runtime::Clock;
using runtime::RuntimeState;
using runtime::Terminal;

namespace {

constexpr auto kSettleDeadline = std::chrono::seconds(5);
constexpr uint64_t kSettledAgeMs = 9'999;  // older than this counts as settled at once
constexpr auto kSettlePoll = std::chrono::milliseconds(50);
constexpr uint64_t kPasteGapMs = 200;
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

const Terminal* find(const RuntimeState& s, uint32_t id) {
  auto it = s.registry.terminals.find(id);
  return it == s.registry.terminals.end() ? nullptr : &it->second;
}

// The hold ends however the delivery ends (a dropped task included): both flags clear and what a
// person typed meanwhile goes out as one frame, in the same hold of the state lock.
struct HoldEnd {
  runtime::Runtime* rt = nullptr;
  uint32_t id = 0;
  ~HoldEnd() {
    if (!rt) return;
    auto s = rt->lock();
    runtime::Live* live = s->lives.find(id);
    if (!live) return;  // the terminal went, and its record with it
    runtime::TypingState& t = live->typing;
    t.holding = false;
    t.typed_while_holding = false;
    std::string held = std::exchange(t.held, {});
    write_to_program(*s, id, held);
  }
};

// The steps, one by one; a terminal that goes meanwhile just receives nothing more. With
// `restarts_printed`, output waits from the last step on look at what follows it only: marked
// under the lock that writes that step, as a program that answers at once can be heard before
// anything after the write runs, and its answer must not count as earlier output.
asio::awaitable<void> run_steps(runtime::Runtime& rt, uint32_t id, std::vector<InputStep> steps,
                                bool restarts_printed) {
  for (size_t i = 0; i < steps.size(); ++i) {
    InputStep& step = steps[i];
    const bool last = restarts_printed && i + 1 == steps.size();
    switch (step.kind) {
      case InputStep::Kind::Pause:
        co_await sleep_for(step.pause);
        if (last) runtime::restart_printed(*rt.lock(), id);
        break;
      case InputStep::Kind::Bytes: {
        auto s = rt.lock();
        if (last) runtime::restart_printed(*s, id);
        write_to_program(*s, id, step.bytes);
        break;
      }
      case InputStep::Kind::TaskText: {
        auto s = rt.lock();
        if (last) runtime::restart_printed(*s, id);
        auto it = s->registry.terminals.find(id);
        if (it == s->registry.terminals.end() || !it->second.holder ||
            !runtime::find_link(*s, *it->second.holder))
          break;
        it->second.first_task_turn = it->second.turn;
        write_to_program(*s, id, step.bytes);
        runtime::persist_registry(rt, *s);
        rt.changed.notify();
        break;
      }
    }
  }
}

// How long since the terminal's output last moved, in ms; its age when it printed nothing yet.
uint64_t quiet_ms(const RuntimeState& s, uint32_t id, uint64_t age_ms) {
  const runtime::Live* live = s.lives.find(id);
  if (!live || !live->last_output) return age_ms;
  auto d = Clock::now() - *live->last_output;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The settle gate: the terminal is old enough, or its output has been quiet for ZC_SETTLE_MS.
asio::awaitable<Result<void>> settle(runtime::Runtime& rt, uint32_t id) {
  const auto deadline = Clock::now() + kSettleDeadline;
  for (;;) {
    std::string address;
    bool settled = true;
    {
      auto s = rt.lock();
      if (const Terminal* t = find(*s, id)) {
        address = t->address;
        const uint64_t now = rt.now_ms();
        const uint64_t age = now > t->created_ms ? now - t->created_ms : 0;
        if (age <= kSettledAgeMs)
          settled = quiet_ms(*s, id, age) >= static_cast<uint64_t>(env_ms("ZC_SETTLE_MS", 800).count());
      }
    }
    if (settled) co_return Result<void>();
    if (Clock::now() >= deadline) co_return fail(settle_refusal(address));
    co_await sleep_for(kSettlePoll);
  }
}

// Watches (without polling) whether the program went working after the text, at most ZC_STARTED_MS.
asio::awaitable<bool> started_watch(runtime::Runtime& rt, uint32_t id, uint64_t turn) {
  const auto deadline = Clock::now() + env_ms("ZC_STARTED_MS", 5000);
  auto started = [&](const Terminal& t) {
    return t.turn > turn || (t.status && t.status->state == "working");
  };
  for (;;) {
    const uint64_t g = rt.changed.generation();
    {
      auto s = rt.lock();
      const Terminal* t = find(*s, id);
      if (!t || !t->live() || started(*t)) break;
    }
    if (!co_await rt.changed.wait(g, deadline)) break;
  }
  auto s = rt.lock();
  const Terminal* t = find(*s, id);
  co_return t&& started(*t);
}

}  // namespace

std::chrono::milliseconds env_ms(const char* name, uint64_t fallback_ms) {
  const uint64_t v = base::parse_ms_knob(std::getenv(name)).value_or(fallback_ms);
  // Far beyond any wait worth keeping, and far enough from the clock's end that a deadline built
  // from it (now plus the wait, in the clock's nanoseconds) cannot overflow.
  constexpr uint64_t cap = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count() / 4);
  return std::chrono::milliseconds(static_cast<int64_t>(v > cap ? cap : v));
}

std::chrono::milliseconds quiet_period() {
  return env_ms("ZC_QUIET_MS", 3000);
}

void write_to_program(RuntimeState& s, uint32_t id, std::string_view bytes) {
  if (bytes.empty()) return;
  (void)runtime::queue_input(s, id, bytes);
}

namespace {

// The bytes an input's steps type.
uint64_t typed_size(const std::vector<InputStep>& steps) {
  uint64_t n = 0;
  for (const InputStep& step : steps)
    if (step.kind != InputStep::Kind::Pause) n += step.bytes.size();
  return n;
}

std::string address_of(const RuntimeState& s, uint32_t id) {
  const Terminal* t = find(s, id);
  return t ? t->address : base::format_address(id);
}

// Waits until the terminal's input has room for `size` bytes more, until `room_wait` (the
// configuration's wait time-out when none is given) after `began`. False at the deadline. The
// caller holds the input lock, so no other automated input can take the room meanwhile.
asio::awaitable<bool> wait_for_room(runtime::Runtime& rt, uint32_t id, uint64_t size, Clock::time_point began,
                                    std::optional<Clock::duration> room_wait) {
  std::optional<Clock::time_point> deadline;
  for (;;) {
    const uint64_t seen = rt.input_room.generation();
    {
      auto s = rt.lock();
      const Terminal* t = find(*s, id);
      // A program that is gone takes nothing more: the steps are dropped as they go.
      if (!t || !t->live() || runtime::has_input_room(*s, id, size)) co_return true;
    }
    if (!deadline) {
      if (!room_wait) {
        auto configured = wait_timeout(rt, std::nullopt);
        room_wait = configured ? std::chrono::duration_cast<Clock::duration>(*configured)
                               : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(180));
      }
      deadline = began + *room_wait;
    }
    if (Clock::now() >= *deadline) co_return false;
    (void)co_await rt.input_room.wait(seen, *deadline);
  }
}

}  // namespace

asio::awaitable<void> begin_unless_withdrawn() {
  // A call that may be withdrawn notes a cancel without throwing at its next wait (its connection
  // runs it so); any other keeps asio's usual cancellation, untouched here.
  if (co_await asio::this_coro::throw_if_cancelled()) co_return;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
}

asio::awaitable<Result<void>> deliver_steps(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                            Clock::duration quiet, Prepare prepare, Typist who, Ask ask,
                                            std::optional<Clock::duration> room_wait) {
  // The input's deadline counts from its start, its waits for the lock and for quiet included.
  const Clock::time_point began = Clock::now();
  std::shared_ptr<runtime::InputLock> entry = input_lock_entry(*rt->lock(), id);
  runtime::InputLock::Held held = co_await runtime::InputLock::acquire(std::move(entry));
  // A person who keeps typing keeps the input waiting: each look sleeps out exactly what is left.
  while (quiet > Clock::duration::zero()) {
    Clock::duration left{};
    {
      auto s = rt->lock();
      const runtime::Live* live = s->lives.find(id);
      if (live && live->typing.last_typed) left = quiet - (Clock::now() - *live->typing.last_typed);
    }
    if (left <= Clock::duration::zero()) break;
    co_await sleep_for(left);
  }
  // After the quiet wait, which may be long: the answer is as fresh as it can be when `prepare`
  // reads it.
  if (ask) co_await ask();
  std::vector<InputStep> steps;
  // Once a restart is asked for, nothing starts typing: the core could end between a text and
  // its submit key. The caller hears so at once, so that a cut call always means its input went
  // in (inputs already typing are finished before the handover) and one refused never does.
  // Typed now, a text would be glued onto the person's line and submitted with it.
  auto refusal = [&](RuntimeState& s) -> std::optional<RpcError> {
    if (rt->restarting.load()) return restarting_refusal();
    if (who != Typist::StopKey && !steps.empty() && s.lives[id].typing.line.unfinished)
      return person_typing_refusal(address_of(s, id));
    return std::nullopt;
  };
  bool admitted = false;
  {
    auto s = rt->lock();
    if (rt->restarting.load()) co_return fail(restarting_refusal());
    auto r = prepare(*s);
    if (!r) co_return fail(std::move(r.error()));
    steps = std::move(*r);
    if (auto no = refusal(*s)) co_return fail(std::move(*no));
    // Most inputs find room at once and go on without a wait.
    admitted = who == Typist::StopKey || runtime::has_input_room(*s, id, typed_size(steps));
  }
  // The whole input waits for room, or none of it goes in: a program that does not read its
  // input makes the caller wait out its deadline, and its input is never typed later. The stop
  // key never waits: it is how a program that reads nothing is stopped.
  if (!admitted && !co_await wait_for_room(*rt, id, typed_size(steps), began, room_wait))
    co_return fail(not_reading_refusal(address_of(*rt->lock(), id)));
  // Nothing is awaited from here to the first step, so a withdrawal either comes in time or not at all.
  co_await begin_unless_withdrawn();
  {
    auto s = rt->lock();
    if (!admitted)
      if (auto no = refusal(*s)) co_return fail(std::move(*no));
    s->lives[id].typing.holding = true;
  }
  HoldEnd end{rt.get(), id};
  const bool restarts_printed = who != Typist::StopKey && !steps.empty();
  co_await run_steps(*rt, id, std::move(steps), restarts_printed);
  co_return Result<void>();
}

bool is_settle_refusal(const RpcError& e) {
  return e.kind == "unavailable" &&
         std::string_view(e.message).ends_with("is still starting: its output has not settled");
}

std::string paste_text(std::string_view text, bool bracketed) {
  std::string out;
  out.reserve(text.size() + (bracketed ? 12 : 0));
  if (bracketed) out += kPasteStart;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, kPasteEnd.size()) == kPasteEnd) {
      i += kPasteEnd.size();
      continue;
    }
    out.push_back(text[i++]);
  }
  if (bracketed) out += kPasteEnd;
  return out;
}

asio::awaitable<Result<TypedText>> send_text(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                             std::string text, std::optional<std::string> expected,
                                             bool force, bool launch_task,
                                             std::optional<Clock::duration> room_wait) {
  {
    auto s = rt->lock();
    if (const Terminal* t = find(*s, id); t && is_lost(*t)) co_return fail(lost_refusal(t->address));
  }
  if (auto settled = co_await settle(*rt, id); !settled) co_return fail(std::move(settled.error()));
  TypedText out;
  bool reported = false;
  auto prepare = [&](RuntimeState& s) -> Result<std::vector<InputStep>> {
    const Terminal* t = find(s, id);
    if (!t || !t->live()) return fail(finished_refusal(base::format_address(id)));
    if (is_lost(*t)) return fail(lost_refusal(t->address));
    std::optional<std::string> word;
    if (t->status) word = t->status->state;
    if (word == "blocked" && !force)
      return fail(blocked_refusal(t->address, t->status->kind.value_or("waiting")));
    if (expected && word != expected)
      return fail(status_mismatch(t->address, word.value_or("silent"), *expected));
    // A live terminal always has its emulator; without one the keys read as in a fresh terminal.
    const vt::Emulator* emu = runtime::emulator_of(s, id);
    const bool has_emu = emu != nullptr;
    std::string submit = "\r";
    if (t->submit) {
      auto enc = vt::encode_key(*t->submit, has_emu ? vt::KeyModes::of(*emu) : vt::KeyModes{});
      if (!enc) return fail(std::move(enc.error()));
      submit = std::move(*enc);
    }
    const auto gap = std::chrono::milliseconds(t->paste_gap_ms.value_or(kPasteGapMs));
    out.status = std::move(word);
    out.turn = t->turn;
    reported = t->reported;
    return std::vector<InputStep>{
        InputStep::text(paste_text(text, has_emu && emu->mode(vt::Mode::bracketed_paste)),
                        launch_task),
        InputStep::wait(gap), InputStep::write(std::move(submit))};
  };
  if (auto r = co_await deliver_steps(rt, id, quiet_period(), prepare, Typist::Input, {}, room_wait); !r)
    co_return fail(std::move(r.error()));
  if (reported) out.started = co_await started_watch(*rt, id, out.turn);
  co_return out;
}

}  // namespace zc::run
