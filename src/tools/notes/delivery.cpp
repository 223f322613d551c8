// Typing notes into a parent on this machine: wait until it can take input, type everything
// pending as one paste and one Enter, and go again until an attempt finds nothing.
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <map>

#include "base/address.hpp"
#include "settings/config.hpp"
#include "run/refusals.hpp"
#include "run/typing.hpp"
#include "runtime/end.hpp"
#include "runtime/live.hpp"
#include "runtime/saved_screen.hpp"
#include "tools/notes/notes.hpp"
#include "tools/notes/texts.hpp"
#include "runtime/pool.hpp"

namespace zc::tools::notes {

namespace {

using runtime::Clock;
using runtime::RuntimeState;
using runtime::Terminal;

// A readiness wait looks again at least this often, even without a change notification.
constexpr auto kReadyPeriod = std::chrono::seconds(60);
// After a refused attempt (a lost parent waiting for its shell, one that got busy): the task
// never spins on a parent that refuses every attempt.
constexpr auto kRefusedPause = std::chrono::seconds(1);
constexpr auto kNoteGap = std::chrono::milliseconds(200);

const Terminal* find(const RuntimeState& s, uint32_t id) {
  auto it = s.registry.terminals.find(id);
  return it == s.registry.terminals.end() ? nullptr : &it->second;
}

bool live(const RuntimeState& s, uint32_t id) {
  const Terminal* t = find(s, id);
  return t && t->live();
}

bool blocked(const Terminal& t) {
  return t.status && t.status->state == "blocked";
}

// For its notes a parent has reported only while the program that reported runs in front: an
// agent that exits back to its shell leaves its status behind, and the shell would run the lines
// of a note. The group is known once the holder answered after the last status change.
bool reported_for_notes(const Terminal& t) {
  return t.reported && t.status_group.has_value();
}

// `pgid` (the holder's answer now) is the group that was in front when the status last changed.
bool reporter_in_front(const Terminal& t, int32_t pgid) {
  return reported_for_notes(t) && pgid > 0 && *t.status_group == pgid;
}

// Ready to take a note as far as the record tells, or gone for good (which the task then finds
// out). Whether the reporter is still in front is the holder's to say.
bool ready(const RuntimeState& s, uint32_t id) {
  const Terminal* t = find(s, id);
  return !t || !t->live() || (reported_for_notes(*t) && !blocked(*t));
}

// What can bring a parent's reporter back in front, or show that it is not: a new status (and its
// group), what the foreground poller sees in front, the end of the program.
struct Sight {
  bool live = false;
  bool reported = false;
  std::optional<std::string> word;
  std::optional<int32_t> group;
  std::optional<int32_t> front;
  uint64_t turn = 0;
  friend bool operator==(const Sight&, const Sight&) = default;
};

Sight sight_of(const RuntimeState& s, uint32_t id) {
  const Terminal* t = find(s, id);
  if (!t) return {};
  Sight v{t->live(), t->reported, std::nullopt, t->status_group, std::nullopt, t->turn};
  if (t->status) v.word = t->status->state;
  if (t->foreground) v.front = t->foreground->pid;
  return v;
}

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Waits until `pass` holds for the parent's state, or the period ends; whether it held.
template <class Pass>
asio::awaitable<bool> wait_for_state(runtime::Runtime& rt, Pass pass) {
  const Clock::time_point deadline = Clock::now() + kReadyPeriod;
  for (;;) {
    // Generation first, then the look: a change in between ends the wait at once.
    const uint64_t seen = rt.changed.generation();
    if (pass(*rt.lock())) co_return true;
    if (!co_await rt.changed.wait(seen, deadline)) co_return false;
  }
}

asio::awaitable<void> wait_ready(std::shared_ptr<runtime::Runtime> rt, uint32_t id) {
  for (;;) {
    if (!co_await wait_for_state(*rt, [&](const RuntimeState& s) { return ready(s, id); })) continue;
    if (!live(*rt->lock(), id)) co_return;
    const int32_t pgid = co_await run::holder_request(rt, id);
    Sight before;
    {
      auto s = rt->lock();
      const Terminal* t = find(*s, id);
      if (!t || !t->live() || (ready(*s, id) && reporter_in_front(*t, pgid))) co_return;
      before = sight_of(*s, id);
    }
    // Someone else is in front: nothing to ask again until something that could change that did.
    co_await wait_for_state(*rt, [&](const RuntimeState& s) { return sight_of(s, id) != before; });
  }
}

RpcError busy_refusal() {
  return RpcError::app("busy", "the parent got busy");
}

std::chrono::milliseconds notes_quiet(const std::string& config_file) {
  std::optional<double> seconds;
  if (auto c = settings::config::load(config_file)) seconds = c->notes_quiet;
  return quiet_from(seconds, run::quiet_period());
}

}  // namespace

// The snapshot texts of the plain programs among the parent's due children, read on the
// blocking pool after their screen files are written.
asio::awaitable<std::map<uint32_t, std::optional<std::string>>> read_tails(std::shared_ptr<runtime::Runtime> rt,
                                                                          std::vector<uint32_t> ids) {
  std::map<uint32_t, std::optional<std::string>> screens;
  if (ids.empty()) co_return screens;
  co_await runtime::on_blocking_pool(*rt, [&] {
    (void)runtime::await_screen_files(*rt, Clock::now() + std::chrono::seconds(10));
    for (uint32_t id : ids) screens[id] = runtime::saved_screen_text(rt->paths.state_dir, rt->paths.config_file, id);
  });
  co_return screens;
}

std::chrono::milliseconds quiet_from(std::optional<double> notes_quiet, std::chrono::milliseconds fallback) {
  // Far beyond any quiet worth waiting for, and far from where a deadline would overflow.
  constexpr auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max() / 4);
  if (!notes_quiet) return std::min(fallback, cap);
  const double seconds = *notes_quiet;
  if (std::isnan(seconds) || seconds <= 0) return std::chrono::milliseconds(0);
  const double ms = seconds * 1000.0;
  if (ms >= static_cast<double>(cap.count())) return cap;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

asio::awaitable<Result<bool>> type_into_terminal(std::shared_ptr<runtime::Runtime> rt, uint32_t parent) {
  const Clock::duration quiet = notes_quiet(rt->paths.config_file);
  const std::string address = base::format_address(parent);

  std::vector<uint32_t> plain;
  {
    auto s = rt->lock();
    for (uint32_t id : children_with_news(*s, address))
      if (needs_tail(*find(*s, id))) plain.push_back(id);
  }
  const std::map<uint32_t, std::optional<std::string>> screens = co_await read_tails(rt, std::move(plain));

  std::vector<std::string> received;
  {
    auto s = rt->lock();
    if (runtime::Live* live = s->lives.find(parent)) received = std::exchange(live->received_notes, {});
  }

  std::vector<std::pair<uint32_t, uint64_t>> told;
  bool typed = false;
  // Asked after the person-quiet wait: the program that reported may have left meanwhile.
  int32_t front = -1;
  run::Ask ask = [&]() -> asio::awaitable<void> { front = co_await run::holder_request(rt, parent); };
  auto prepare = [&](RuntimeState& s) -> Result<std::vector<run::InputStep>> {
    const Terminal* p = find(s, parent);
    if (!p || !p->live()) return fail(run::finished_refusal(address));
    if (run::is_lost(*p)) return fail(run::lost_refusal(p->address));
    if (!reporter_in_front(*p, front) || blocked(*p)) return fail(busy_refusal());

    std::vector<std::string> notes;
    for (uint32_t id : children_with_news(s, address)) {
      const Terminal& child = *find(s, id);
      std::optional<std::string> screen;
      if (needs_tail(child)) {
        auto it = screens.find(id);
        if (it == screens.end()) continue;
        screen = it->second;
      }
      notes.push_back(compose_note(child, child.address, screen));
      told.emplace_back(id, child.news);
    }
    for (const std::string& text : received) notes.push_back(clean_received(text));
    if (notes.empty()) return std::vector<run::InputStep>{};

    const vt::Emulator* emu = runtime::emulator_of(s, parent);
    const bool bracketed = emu && emu->mode(vt::Mode::bracketed_paste);
    typed = true;
    return std::vector<run::InputStep>{run::InputStep::write(run::paste_text(join_notes(notes), bracketed)),
                                       run::InputStep::wait(kNoteGap), run::InputStep::write("\r")};
  };

  if (auto r = co_await run::deliver_steps(rt, parent, quiet, prepare, run::Typist::Input, ask); !r) {
    if (!received.empty()) {
      auto s = rt->lock();
      runtime::Live* live = s->lives.find(parent);
      if (!live) co_return fail(std::move(r.error()));
      std::vector<std::string>& queued = live->received_notes;
      queued.insert(queued.begin(), std::make_move_iterator(received.begin()),
                    std::make_move_iterator(received.end()));
    }
    co_return fail(std::move(r.error()));
  }
  if (!told.empty()) {
    auto s = rt->lock();
    for (const auto& [id, news] : told) {
      auto it = s->registry.terminals.find(id);
      if (it != s->registry.terminals.end()) it->second.noted = std::max(it->second.noted, news);
    }
    runtime::persist_registry(*rt, *s);
  }
  co_return typed;
}

asio::awaitable<void> deliver_local_task(std::shared_ptr<runtime::Runtime> rt, uint32_t parent) {
  const bool enabled = settings::config::notes_enabled(rt->paths.config_file);
  const std::string address = base::format_address(parent);
  for (;;) {
    co_await wait_ready(rt, parent);
    {
      auto s = rt->lock();
      if (!enabled || !live(*s, parent)) {
        if (runtime::Live* live = s->lives.find(parent)) live->notes_delivering = false;
        co_return;
      }
    }
    Result<bool> typed = co_await type_into_terminal(rt, parent);
    if (!typed) {
      co_await pause(kRefusedPause);
      continue;
    }
    if (*typed) continue;
    // Nothing typed: the task ends in the same hold of the lock that found nothing pending, so a
    // news signal is either seen by it or finds the parent out of `notes_delivering`.
    auto s = rt->lock();
    runtime::Live* live = s->lives.find(parent);
    if (!children_with_news(*s, address).empty() || (live && !live->received_notes.empty())) continue;
    if (live) live->notes_delivering = false;
    co_return;
  }
}

}  // namespace zc::tools::notes
