// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/viewers/stitch/stitch.hpp"


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <variant>

#include "base/knob.hpp"
#include "holder/proto.hpp"
#include "runtime/race.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "runtime/typing_state.hpp"
#include "runtime/viewers/paint.hpp"
#include "runtime/viewers/stitch/settle.hpp"
#include "runtime/viewers/viewers.hpp"
#include "vt/keys.hpp"

namespace zc::stitch {

namespace {

using namespace std::chrono_literals;
using runtime::Live;
using runtime::Runtime;
using runtime::RuntimeState;

constexpr Clock::duration kFirstQuiet = 120ms;
constexpr uint64_t kStepsPerScroll = 3;
constexpr Clock::duration kProbeWait = 2s;
constexpr Clock::duration kRestoreFloor = 9s;
constexpr Clock::duration kRestoreMargin = 1s;
constexpr uint64_t kDefaultStitchMs = 15000;
// Beyond this a deadline is as good as never, and a time point could no longer hold it.
constexpr uint64_t kLongestStitchMs = uint64_t{1} << 40;

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

Clock::duration stitch_time() {
  const uint64_t ms = base::parse_ms_knob(std::getenv("ZC_STITCH_MS")).value_or(kDefaultStitchMs);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kLongestStitchMs)));
}

bool screen_only_word(std::string_view w) { return w == "working" || w == "blocked" || w == "error"; }

// The last `rows` + `lines` rows of a gathered history as the read's text.
StitchedText text_of(const std::vector<std::string>& history, uint64_t rows, uint64_t lines, bool reached_top) {
  const uint64_t take = std::min<uint64_t>(rows + std::min<uint64_t>(lines, UINT64_MAX - rows), history.size());
  std::vector<std::string> tail(history.end() - static_cast<std::ptrdiff_t>(take), history.end());
  return {join_trimmed_lines(tail), reached_top || sat_sub(history.size(), rows) >= lines};
}

struct Verdict {
  enum class Kind : uint8_t { NotEligible, Cached, Stitch } kind = Kind::NotEligible;
  StitchedText cached;
};

// Whether the terminal can be scrolled now, in the order the checks cost nothing to the program:
// a terminal that is not eligible never gets input. State locked.
Verdict precheck(RuntimeState& s, uint32_t id, uint64_t lines) {
  Verdict v;
  auto tit = s.registry.terminals.find(id);
  if (tit == s.registry.terminals.end() || !tit->second.live()) return v;
  Live* live = s.lives.find(id);
  if (!live || !live->emulator) return v;
  if (tit->second.status && screen_only_word(tit->second.status->state)) return v;
  if (!live->emulator->alternate_screen()) return v;
  if (vt::wheel_bytes(*live->emulator, true).empty()) return v;

  if (live->stitch_cache && live->last_output && live->output_count == live->stitch_cache->output_count) {
    const StitchCache& c = *live->stitch_cache;
    if (c.reached_top || sat_sub(c.history.size(), c.rows) >= lines) {
      v.kind = Verdict::Kind::Cached;
      v.cached = text_of(c.history, c.rows, lines, true);
      return v;
    }
  }
  v.kind = Verdict::Kind::Stitch;
  return v;
}

struct Gathered {
  std::vector<std::string> history;
  bool reached_top = false;
};

// One read's state. `up_unreturned` is what an abandoned read still has to send back down (a
// probe's one step is not undone: whether it moved the view is not known until it settled).
struct Read {
  std::shared_ptr<Runtime> rt;
  uint32_t id = 0;
  uint64_t lines = 0;
  Clock::time_point deadline;
  Clock::duration q = kFirstQuiet;
  Capture first;
  uint64_t rows = 0;
  uint64_t steps_up = 0;
  uint64_t up_unreturned = 0;
};

// Keeps what an abandoned read would send back where the core's stop finds it.
void note_undo(const Read& r) {
  auto s = r.rt->lock();
  Live* live = s->lives.find(r.id);
  if (!live) return;
  std::string bytes;
  if (live->emulator) {
    const std::string down = vt::wheel_bytes(*live->emulator, false);
    for (uint64_t i = 0; i < r.up_unreturned; ++i) bytes += down;
  }
  if (bytes.empty())
    live->stitch_undo.reset();
  else
    live->stitch_undo = std::move(bytes);
}

// The end of every read that closed the hold, whatever it gathered: the hold reopens, the keys a
// person typed meanwhile reach the program once, and the viewers see the screen as it is now.
std::optional<StitchedText> finish(Runtime& rt, uint32_t id, uint64_t lines, uint64_t rows,
                                   std::optional<Gathered> got) {
  auto s = rt.lock();
  Live* live = s->lives.find(id);
  std::string held;
  if (live) {
    live->stitching = false;
    live->stitch_undo.reset();
    live->typing.holding = false;
    live->typing.typed_while_holding = false;
    held = std::exchange(live->typing.held, {});
  }
  if (!held.empty())
    (void)runtime::queue_input(*s, id, held);

  if (live && live->emulator && s->registry.terminals.contains(id) && !live->viewers.empty()) {
    // Every viewer missed the scrolling, so every one gets the screen again, whether it already
    // owed a paint or not (that mark stays the viewers' business).
    const std::string paint = viewers::first_paint(*s, id, 0);
    const bool unknown = !live->emulator->continuation_known();
    for (const auto& v : live->viewers) {
      v->continuation_unknown = unknown;
      if (v->connection) viewers::paint_viewer(*v, paint);
    }
  }

  if (!got) return std::nullopt;
  StitchedText out = text_of(got->history, rows, lines, got->reached_top);
  if (held.empty()) {
    // Keys typed meanwhile may change the view the history ends with: nothing is remembered then.
    if (live) live->stitch_cache = StitchCache{live->output_count, std::move(got->history), rows, got->reached_top};
  }
  return out;
}

// Runs `finish` for a read dropped while it held the terminal (its request abandoned, the core
// stopping): the wheel steps it sent up go back down at once, since nothing can wait any more.
struct Holding {
  Read* read = nullptr;
  ~Holding() {
    if (!read) return;
    if (read->up_unreturned) send_wheel(*read->rt, read->id, false, read->up_unreturned);
    (void)finish(*read->rt, read->id, read->lines, read->rows, std::nullopt);
  }
};

asio::awaitable<void> acquire_into(std::shared_ptr<runtime::InputLock> entry, runtime::InputLock::Held& held) {
  held = co_await runtime::InputLock::acquire(std::move(entry));
}

asio::awaitable<void> undo_probe(Read& r) {
  send_wheel(*r.rt, r.id, true, 1);
  (void)co_await stable_capture(r.rt, r.id, Clock::now() + kProbeWait);
}

// Wheel steps down until the first view is back and stays for a second; false when the deadline
// came first.
asio::awaitable<bool> restore_view(Read& r) {
  send_wheel(*r.rt, r.id, false, r.steps_up);
  r.up_unreturned = 0;
  note_undo(r);
  const Clock::time_point deadline =
      Clock::now() + std::max(r.q * static_cast<int64_t>(std::min<uint64_t>(r.steps_up, INT32_MAX)), kRestoreFloor) +
      kRestoreMargin;
  for (;;) {
    auto got = co_await settle(r.rt, r.id, Clock::now(), deadline, r.q, false);
    if (!got) co_return false;
    if (same_view(got->capture, r.first)) {
      auto again = co_await stable_capture(r.rt, r.id, deadline);
      if (!again) co_return false;
      if (same_view(*again, r.first)) co_return true;
      continue;
    }
    if (got->settled) send_wheel(*r.rt, r.id, false, std::max<uint64_t>(r.rows / 2, 1));
  }
}

asio::awaitable<std::optional<Gathered>> stitch_history(Read& r) {
  auto first = co_await wait_quiet(r.rt, r.id, r.deadline);
  if (!first) co_return std::nullopt;
  r.first = std::move(*first);
  r.rows = r.first.size();

  // One step down: a view already at the newest end does not move, any other does.
  send_wheel(*r.rt, r.id, false, 1);
  Clock::time_point t = Clock::now();
  std::optional<Settled> probe;
  do {
    probe = co_await settle(r.rt, r.id, t, r.deadline, r.q, true);
  } while (probe && !probe->settled);
  if (!probe) {
    auto c = co_await stable_capture(r.rt, r.id, Clock::now() + kProbeWait);
    if (!c || same_view(*c, r.first)) {
      co_return std::nullopt;
    }
    co_await undo_probe(r);
    co_return std::nullopt;
  }
  if (!same_view(probe->capture, r.first)) {
    co_await undo_probe(r);
    co_return std::nullopt;
  }

  const uint64_t target = r.lines + r.rows;
  Gathered g{r.first, false};
  Capture previous = r.first;
  bool ok = true;
  bool no_move = false;
  bool leave = false;
  while (!leave && g.history.size() < target) {
    send_wheel(*r.rt, r.id, true, kStepsPerScroll);
    r.steps_up += kStepsPerScroll;
    r.up_unreturned += kStepsPerScroll;
    note_undo(r);
    t = Clock::now();
    for (;;) {
      auto got = co_await settle(r.rt, r.id, t, r.deadline, r.q, true);
      if (!got) {
        ok = false;
        leave = true;
        break;
      }
      const Alignment a = align_and_merge(g.history, previous, got->capture);
      if (a == Alignment::Merged) {
        previous = std::move(got->capture);
        no_move = false;
        break;
      }
      if (!got->settled) continue;  // still redrawing: look again from the same scroll
      if (a == Alignment::Failed) {
        ok = false;
        leave = true;
        break;
      }
      if (!no_move) {
        no_move = true;
        break;
      }
      // Two scrolls in a row did not move the view: the top, unless a second's look says otherwise.
      auto stable = co_await stable_capture(r.rt, r.id, r.deadline);
      if (!stable) {
        ok = false;
        leave = true;
        break;
      }
      const Alignment settled_view = align_and_merge(g.history, previous, *stable);
      if (settled_view == Alignment::Merged) {
        previous = std::move(*stable);
        no_move = false;
        break;
      }
      // A view that moved where nothing joins it to what was gathered (scrolls answered late, all
      // at once, past a screen) is no top: rows between are missing.
      if (settled_view == Alignment::Failed) {
        ok = false;
        leave = true;
        break;
      }
      g.reached_top = true;
      leave = true;
      break;
    }
  }

  const bool restored = co_await restore_view(r);
  if (!ok || !restored) co_return std::nullopt;
  co_return g;
}

}  // namespace

asio::awaitable<std::optional<StitchedText>> read_history(std::shared_ptr<Runtime> rt, uint64_t lines, uint32_t id) {
  // The deadline covers the wait for the input lock too, so a read never hangs behind another
  // sender's unbounded wait for a person to go quiet.
  const Clock::time_point deadline = Clock::now() + stitch_time();
  std::shared_ptr<runtime::InputLock> entry;
  {
    auto s = rt->lock();
    Verdict v = precheck(*s, id, lines);
    if (v.kind == Verdict::Kind::NotEligible) co_return std::nullopt;
    if (v.kind == Verdict::Kind::Cached) co_return std::move(v.cached);
    entry = runtime::input_lock_entry(*s, id);
  }

  runtime::InputLock::Held held;
  if (co_await runtime::first_of(acquire_into(entry, held), runtime::sleep_until(deadline)) != 0)
    co_return std::nullopt;

  Read r;
  r.rt = rt;
  r.id = id;
  r.lines = lines;
  r.deadline = deadline;
  Holding holding;
  {
    auto s = rt->lock();
    Verdict v = precheck(*s, id, lines);
    if (v.kind == Verdict::Kind::NotEligible) co_return std::nullopt;
    if (v.kind == Verdict::Kind::Cached) co_return std::move(v.cached);
    Live& live = s->lives[id];
    live.typing.holding = true;
    live.stitching = true;
    holding.read = &r;
  }

  std::optional<Gathered> got = co_await stitch_history(r);
  holding.read = nullptr;
  co_return finish(*rt, id, lines, r.rows, std::move(got));
}

}  // namespace zc::stitch
