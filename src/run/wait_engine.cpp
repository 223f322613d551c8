// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once co_spawn is inlined
// here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/wait_engine.hpp"

#include <array>
#include <asio/use_awaitable.hpp>
#include <random>

#include "base/address.hpp"
#include "base/utf8.hpp"
#include "platform/identity.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "run/children.hpp"
#include "run/wait_sources.hpp"

namespace zc::run {

namespace {

using api::WaitReason;
using api::WaitResult;
using runtime::Clock;
using runtime::Runtime;
using runtime::Terminal;

// A terminal without a status gives no word at all, and an empty word differs from "working", so
// one that has reported but has no status counts as stopped in a plain wait.
std::optional<std::string> root_word(const Terminal& t) {
  if (!t.status) return std::nullopt;
  return t.status->state;
}

bool is_word(const std::optional<std::string>& w, std::string_view a, std::string_view b) {
  return w && (*w == a || *w == b);
}

// Gone, finished, or kept live after losing its program.
bool not_running(const Terminal* t) { return !t || !child_running(*t); }

// The low 32 bits of an integer member of an event's data.
std::optional<int32_t> event_int(const json::Value* data, std::string_view key) {
  // Data that is missing or not an object ends in a null `v`, so the caller gets nothing rather
  // than an error.
  const json::Value* v = data && data->is_object() ? data->find(key) : nullptr;
  if (!v || !v->is_integer()) return std::nullopt;
  // Going through unsigned bits keeps the sign: -1 becomes all ones, its low 32 bits are
  // 0xFFFFFFFF, and they read back as -1. 4294967295 gives the same answer.
  uint64_t bits = 0;
  if (auto i = v->get_i64()) bits = static_cast<uint64_t>(*i);
  else if (auto u = v->get_u64()) bits = *u;
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

// The word at data.status.state, or nothing as soon as one level is missing or has the wrong type.
std::optional<std::string> event_word(const json::Value* data) {
  if (!data || !data->is_object()) return std::nullopt;
  const json::Value* status = data->find("status");
  if (!status || !status->is_object()) return std::nullopt;
  const json::Value* state = status->find("state");
  if (!state || !state->is_string()) return std::nullopt;
  return state->as_string();
}

// One generator for each thread, so waits on different threads share no generator state and need
// no lock for it. `seed | 1` keeps the seed from being zero.
std::minstd_rand& rotation() {
  thread_local std::minstd_rand r = [] {
    uint32_t seed = 0;
    platform::random_bytes({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
    return std::minstd_rand(seed | 1);
  }();
  return r;
}

// The order must match the `ready` array in wait_terminal, whose index is cast straight to this
// type.
enum class Source : uint8_t { Event, Output, Deadline };

}  // namespace

// ---- results --------------------------------------------------------------------------------

namespace {

// `given` has two levels: an empty outer optional means "use the record's word", while an outer
// one holding nothing means "report no status". The state lock is taken here, so the callers in
// this file end their own hold first.
WaitResult snapshot_with(Runtime& rt, uint32_t id, bool ended, WaitReason reason,
                         const std::optional<std::optional<std::string>>& given) {
  WaitResult r;
  r.terminal = base::format_address(id);
  r.ended = ended;
  r.reason = reason;
  auto s = rt.lock();
  auto it = s->registry.terminals.find(id);
  const Terminal* t = it == s->registry.terminals.end() ? nullptr : &it->second;
  if (given) r.status = *given;
  else if (t) r.status = root_word(*t);
  if (t) {
    r.turn = t->turn;
    r.exit_code = t->exit_code;
    r.signal = t->signal;
  }
  return r;
}

}  // namespace

WaitResult snapshot_result(Runtime& rt, uint32_t id, bool ended, WaitReason reason, CurrentWord) {
  return snapshot_with(rt, id, ended, reason, std::nullopt);
}

WaitResult snapshot_result(Runtime& rt, uint32_t id, bool ended, WaitReason reason,
                           std::optional<std::string> status) {
  // The outer optional is filled even when `status` is empty, which is how an explicit "no word"
  // stays apart from CurrentWord.
  return snapshot_with(rt, id, ended, reason, std::optional<std::optional<std::string>>(std::move(status)));
}

// Reads a record the caller supplies and takes no lock. `stopped` decides first: when it is false
// the reason is Running, whatever the record says about the program.
WaitResult child_result(const Terminal& t, bool stopped) {
  WaitResult r;
  r.terminal = t.address;
  r.ended = stopped;
  r.status = root_word(t);
  r.turn = t.turn;
  r.exit_code = t.exit_code;
  r.signal = t.signal;
  if (!stopped) r.reason = WaitReason::Running;
  else r.reason = not_running(&t) ? WaitReason::Exit : WaitReason::Status;
  return r;
}

Clock::time_point wait_deadline(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  // A zero or negative time-out makes the deadline ready in the loop's first round; the checks
  // made before the loop still come first.
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  // Compares with the room left before the far end, because adding a huge time-out to `now` first
  // would already overflow.
  if (timeout >= runtime::kNoDeadline - now) return runtime::kNoDeadline;
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// ---- registration -----------------------------------------------------------------------------

WaiterGuard::WaiterGuard(std::shared_ptr<Runtime> rt, runtime::RuntimeState& s, std::string caller, uint32_t id)
    : rt_(std::move(rt)), key_(std::pair{std::move(caller), id}) {
  // A missing count starts at zero. Two waits by one caller on the same terminal make it 2, and
  // the entry stays until both guards have let go.
  ++s.waiters[*key_];
}

WaiterGuard::WaiterGuard(WaiterGuard&& o) noexcept : rt_(std::move(o.rt_)), key_(std::move(o.key_)) {
  // A moved-from optional still counts as filled, so without this reset both guards would count
  // the same wait out.
  o.key_.reset();
}

WaiterGuard& WaiterGuard::operator=(WaiterGuard&& o) noexcept {
  if (this != &o) {
    // The wait held so far is counted out before the new one is taken over. This takes the state
    // lock unless the guard is empty.
    release();
    rt_ = std::move(o.rt_);
    key_ = std::move(o.key_);
    o.key_.reset();
  }
  return *this;
}

WaiterGuard::~WaiterGuard() { release(); }

void WaiterGuard::release() {
  // An empty, moved-from or already released guard stops here, before touching the lock.
  if (!key_ || !rt_) return;
  {
    auto s = rt_->lock();
    auto it = s->waiters.find(*key_);
    if (it != s->waiters.end() && --it->second == 0) s->waiters.erase(it);
  }
  key_.reset();
  // Dropped only after the block above has ended its lock: this may be the last reference to the
  // runtime that owns the state.
  rt_.reset();
}

// ---- the engine -------------------------------------------------------------------------------

asio::awaitable<WaitResult> wait_terminal(std::shared_ptr<Runtime> rt, uint32_t id,
                                          std::optional<uint32_t> caller_id, WaitFor what) {
  auto in = std::make_shared<Inbox>();
  std::optional<Terminal> copy;
  // What was printed before the tap that still counts, and where in the output the next chunk
  // the wait reads starts.
  runtime::Printed::Since earlier;
  uint64_t read_to = 0;
  // Subscriber, tap, earlier output and copy under one hold: nothing published after the copy can
  // be missed, and no chunk is both earlier and tapped.
  {
    auto s = rt->lock();
    auto [etx, erx] = runtime::queue<json::Value>();
    runtime::events::Filter filter;
    filter.terminal = base::format_address(id);
    s->events.subscribers.push_back({std::move(filter), runtime::events::InProcess{std::move(etx)}});
    in->events = std::move(erx);
    // A terminal already gone is answered below, with no record made for it.
    if (what.output && s->registry.terminals.contains(id)) {
      runtime::Live& live = s->lives[id];
      auto [otx, orx] = runtime::queue<std::string>();
      live.output_taps.push_back(std::move(otx));
      in->output = std::move(orx);
      if (live.printed) {
        // A caller with no stored position asks from 0. `read_to` then follows the start that
        // comes back, not `from`, so later byte counts line up with the chunks actually returned.
        uint64_t from = 0;
        if (what.caller)
          if (auto m = live.output_seen.find(*what.caller); m != live.output_seen.end()) from = m->second;
        earlier = live.printed->since(from);
        read_to = earlier.start;
      }
    }
    auto it = s->registry.terminals.find(id);
    if (it != s->registry.terminals.end()) copy = it->second;
  }

  // Past this check `copy` surely holds a record, which the lines below rely on when they read it.
  if (not_running(copy ? &*copy : nullptr))
    co_return snapshot_result(*rt, id, true, WaitReason::Exit, CurrentWord{});
  // With a baseline of 4, a record already at turn 5 ends the wait here; one still at turn 4 goes
  // on.
  if (what.baseline && copy->turn > *what.baseline)
    co_return snapshot_result(*rt, id, true, WaitReason::Status, CurrentWord{});
  std::optional<std::string> last = root_word(*copy);
  // These two words end every kind of wait, though a baseline wait also needs the program to have
  // reported. An output wait ignores other words such as "idle", as does a baseline wait at its
  // start; a plain wait ends on any word but "working" once the program has reported.
  const bool stuck = is_word(last, "blocked", "error");
  // A program that never reported counts as working until an event says otherwise.
  const bool stopped = what.output   ? stuck
                       : what.baseline ? copy->reported && stuck
                                       : copy->reported && last != "working";
  if (stopped) co_return snapshot_result(*rt, id, true, WaitReason::Status, CurrentWord{});

  const auto deadline = wait_deadline(what.timeout);
  // Kept as a floor for the result's turn, since the record may be gone when the exit event is
  // handled.
  const uint64_t turn_at_start = copy->turn;
  copy.reset();
  TextWindow window;
  // The caller's next output wait on this terminal starts right after the text that matched, so
  // what the program printed after it in the same burst still counts for that wait.
  auto matched = [&] {
    if (what.caller) {
      auto s = rt->lock();
      // Without this check, indexing `lives` would make a new entry for a terminal that has gone.
      if (s->registry.terminals.contains(id)) {
        uint64_t& seen = s->lives[id].output_seen[*what.caller];
        // Another wait by the same caller may have moved the position further meanwhile; it must
        // not go back.
        seen = std::max(seen, read_to);
      }
    }
    return snapshot_result(*rt, id, true, WaitReason::Output, CurrentWord{});
  };
  // Earlier output goes through the same window before any tapped chunk, so a text that began
  // before the tap and ends after it is still found.
  for (const std::string& chunk : earlier.chunks) {
    if (!what.output) break;
    if (auto end = window.add(plain_text(chunk), *what.output)) {
      // Positions count raw bytes, not plain ones. In ESC "[31mready" CR LF, "ready" ends at plain
      // byte 5 but raw byte 10, so `read_to` moves by 10 and the line end is left for the next
      // wait.
      read_to += plain_text_source(chunk, *end);
      co_return matched();
    }
    read_to += chunk.size();
  }
  earlier.chunks.clear();

  for (;;) {
    // Read before the message mark is checked, so that a change made between that check and the
    // sleep is measured against the older generation and does not go unnoticed.
    const uint64_t ticket = rt->changed.generation();
    if (caller_id) {
      // The outer optional tells whether there was a message, the inner one who sent it, if known.
      // Exchanging the mark under the lock uses it up, so one mark ends only one wait.
      std::optional<std::optional<std::string>> mark;
      {
        auto s = rt->lock();
        if (runtime::Live* live = s->lives.find(*caller_id)) mark = std::exchange(live->message_mark, std::nullopt);
      }
      if (mark) {
        WaitResult r = snapshot_result(*rt, id, false, WaitReason::Message, CurrentWord{});
        r.from = std::move(*mark);
        co_return r;
      }
    }

    in->gather();
    // A closed event queue counts as ready even with no events left; otherwise the wait could
    // sleep on until its deadline. The order is that of Source.
    const std::array<bool, 3> ready{!in->event_items.empty() || in->events_closed, !in->chunks.empty(),
                                    Clock::now() >= deadline};
    // The search for a ready source starts at a random place and wraps round. With events and the
    // deadline ready, a start at 0 picks the event and a start at 1 or 2 the deadline, so steady
    // output cannot keep the others from their turn.
    const size_t first = rotation()() % ready.size();
    std::optional<Source> pick;
    for (size_t k = 0; k < ready.size() && !pick; ++k) {
      size_t i = (first + k) % ready.size();
      if (ready[i]) pick = static_cast<Source>(i);
    }
    if (!pick) {
      // Only a wait with a caller terminal passes the ticket, as only it has message marks to look
      // for.
      co_await sleep_until_any(rt, in, caller_id ? std::optional(ticket) : std::nullopt, deadline);
      continue;
    }

    if (*pick == Source::Deadline) co_return snapshot_result(*rt, id, false, WaitReason::Timeout, CurrentWord{});

    if (*pick == Source::Output) {
      // One chunk a round, so message marks and the deadline are looked at again between chunks.
      std::string chunk = std::move(in->chunks.front());
      in->chunks.pop_front();
      if (auto end = window.add(plain_text(chunk), *what.output)) {
        read_to += plain_text_source(chunk, *end);
        co_return matched();
      }
      read_to += chunk.size();
      continue;
    }

    // Events queued before the bus closed are handled first, since this is reached only once the
    // list is empty.
    if (in->event_items.empty())  // the bus let go of the subscription
      co_return snapshot_result(*rt, id, true, WaitReason::Exit, CurrentWord{});
    json::Value event = std::move(in->event_items.front());
    in->event_items.pop_front();
    const json::Value* type = event.is_object() ? event.find("type") : nullptr;
    if (!type || !type->is_string()) continue;
    const std::string& kind = type->as_string();
    const json::Value* data = event.find("data");
    if (kind == "lost" || kind == "removed" || kind == "finished") {
      WaitResult r = snapshot_result(*rt, id, true, WaitReason::Exit, std::nullopt);
      // The record's own values win; the event's data fills the gaps, as when the record has
      // already been removed.
      if (!r.exit_code) r.exit_code = event_int(data, "exit_code");
      if (!r.signal) r.signal = event_int(data, "signal");
      // A removed record gives turn 0; if the wait began at turn 7, the answer still says 7.
      r.turn = std::max(r.turn, turn_at_start);
      co_return r;
    }
    if (kind != "status") continue;
    std::optional<std::string> word = event_word(data);
    if (what.output) {
      if (is_word(word, "blocked", "error"))
        co_return snapshot_result(*rt, id, true, WaitReason::Status, std::move(word));
      last = std::move(word);
      continue;
    }
    // A repeated word is no news: after "idle", another "idle" is passed over, but "working"
    // replaces `last`, so the next "idle" ends the wait. An event without a readable word is
    // compared in the same way, as an empty word.
    if (word == "working" || word == last) {
      last = std::move(word);
      continue;
    }
    co_return snapshot_result(*rt, id, true, WaitReason::Status, std::move(word));
  }
}

asio::awaitable<WaitResult> wait_registered(std::shared_ptr<Runtime> rt, uint32_t id,
                                            std::optional<std::string> caller, WaitFor what) {
  WaiterGuard guard;
  if (caller) {
    auto s = rt->lock();
    // Assigned while the lock is held: `guard` is still empty and the temporary is emptied by the
    // move, so neither one's release tries to take the lock again.
    guard = WaiterGuard(rt, *s, *caller, id);
  }
  // A caller that does not parse as an address is still counted as waiting, but has no message
  // marks to watch.
  std::optional<uint32_t> caller_id = caller ? base::parse_address(*caller) : std::nullopt;
  if (what.output) what.caller = caller;
  WaitResult r = co_await wait_terminal(rt, id, caller_id, std::move(what));
  runtime::mark_news_seen(*rt, caller, id);
  co_return r;
}

asio::awaitable<WaitResult> wait_one(std::shared_ptr<Runtime> rt, uint32_t id, std::optional<std::string> caller,
                                     WaitFor what) {
  WaitResult r = co_await wait_registered(rt, id, caller, std::move(what));
  // By now wait_registered has finished and its guard has counted this wait out, so the caller's
  // own wait no longer holds the terminal back.
  runtime::reap_after_parent_read(*rt, caller, id);
  co_return r;
}

// ---- the output text ------------------------------------------------------------------------

namespace {

// Reads a chunk into `out` as plain_text does until `out` holds `limit` bytes; tells how many bytes
// of the chunk that took.
size_t scan_plain(std::string_view chunk, std::string& out, size_t limit) {
  enum class In : uint8_t { Text, Escape, Csi, String, StringEscape };
  In in = In::Text;
  size_t i = 0;
  while (i < chunk.size()) {
    // Checked before the next character is read, so the count stops right after the one that
    // filled `out`; an escape sequence behind it stays in the rest. A limit of 0 gives 0.
    if (out.size() >= limit) return i;
    const base::Utf8Step st = base::utf8_step(chunk, i);
    const char32_t c = st.status == base::Utf8Step::valid ? st.cp : char32_t{0xFFFD};
    const size_t len = st.len;
    switch (in) {
      case In::Text:
        // Tabs and carriage returns are dropped along with the other controls, so a wanted text
        // that contains one never matches.
        if (c == 0x1B) in = In::Escape;
        else if (c == 0xFFFD) base::append_utf8(out, c);
        else if (c == '\n' || (c >= 0x20 && (c < 0x7F || c > 0x9F))) out.append(chunk.substr(i, len));
        break;
      case In::Escape:
        in = c == '[' ? In::Csi : (c == 'P' || c == ']' || c == '_') ? In::String : In::Text;
        break;
      case In::Csi:
        // Parameters such as "31" lie below 0x40; a final character such as "m" ends the sequence
        // and is dropped with it.
        if (c >= 0x40 && c <= 0x7E) in = In::Text;
        break;
      case In::StringEscape:
        if (c == '\\') {
          in = In::Text;
          break;
        }
        // An ESC without its backslash is dropped; what follows is more of the string.
        in = In::String;
        // The same character is looked at again as part of the string, so in ESC ESC "\" the
        // second ESC can still begin the terminator, and a BEL after an ESC still ends the string.
        [[fallthrough]];
      case In::String:
        if (c == 0x07) in = In::Text;
        else if (c == 0x1B) in = In::StringEscape;
        break;
    }
    i += len;
  }
  return i;
}

}  // namespace

std::string plain_text(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  scan_plain(chunk, out, SIZE_MAX);
  return out;
}

size_t plain_text_source(std::string_view chunk, size_t text_bytes) {
  std::string out;
  // Runs the same scanner as plain_text, so the two counts agree. A count that falls inside a
  // character is carried to that character's end.
  return scan_plain(chunk, out, text_bytes);
}

std::optional<size_t> TextWindow::add(std::string_view text, std::string_view wanted) {
  // Text already held was searched for the same text when it came: only a match reaching into the
  // new text is new, so a busy program's chunks cost their own length, not the window's.
  const size_t held = text_.size();
  size_t from = 0;
  // With 10 bytes held and 5 wanted, the search starts at 6, the first place where a match ends in
  // the new text. An empty text starts at the very end and matches there with a count of 0. A
  // changed text, or one longer than what is held, is searched for from the beginning.
  if (wanted == searched_for_ && wanted.size() <= held) from = held - wanted.size() + (wanted.empty() ? 0 : 1);
  else searched_for_ = wanted;
  text_.append(text);
  if (size_t at = text_.find(wanted, from); at != std::string::npos)
    return std::max(at + wanted.size(), held) - held;
  if (text_.size() > kLimit) {
    // At 70000 bytes the cut falls at 37232. It then moves forward past UTF-8 continuation bytes,
    // so slightly less than kKeep may remain.
    size_t cut = text_.size() - kKeep;
    while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
    text_.erase(0, cut);
  }
  return std::nullopt;
}

}  // namespace zc::run
