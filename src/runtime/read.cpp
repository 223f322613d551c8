#include "runtime/read.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/address.hpp"
#include "base/knob.hpp"
#include "runtime/end.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "runtime/saved_screen.hpp"
#include "runtime/targets.hpp"
#include "runtime/pool.hpp"

namespace zc::runtime {

namespace {

// A full-screen program is never scrolled for more than this many history lines.
constexpr uint64_t kStitchedDepth = 1000;

uint64_t sat_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Lines split at "\n" after the trailing newlines are gone; a "\r" before a "\n" goes with it.
std::vector<std::string_view> split_lines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
}

// The visible screen, trailing blanks of each row and trailing empty rows left out.
std::string visible_screen(const vt::Emulator& e) {
  std::vector<std::string> rows = e.screen_lines();
  for (auto& r : rows) r.erase(r.find_last_not_of(' ') + 1);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += '\n';
    out += rows[i];
  }
  return out;
}

bool screen_only_state(std::string_view word) { return word == "working" || word == "blocked" || word == "error"; }

}  // namespace

RpcError removed_error(uint32_t id) {
  return RpcError::app("not_found", base::format_address(id) + " was removed", "see `zc ls --all`");
}

Result<Terminal> clone_terminal(Runtime& rt, uint32_t id) {
  auto s = rt.lock();
  auto it = s->registry.terminals.find(id);
  if (it == s->registry.terminals.end()) return fail(removed_error(id));
  return it->second;
}

Result<uint32_t> resolve_own_target(Runtime& rt, std::string_view target) {
  auto s = rt.lock();
  return resolve_target(s->registry.terminals, target, rt.core_name, rt.core_id);
}

api::ReadResult read_window(const std::optional<std::string>& text, uint64_t lines, const ReadFacts& facts) {
  const uint64_t n = lines;
  const uint64_t rows = facts.rows;
  std::vector<std::string_view> all = text ? split_lines(*text) : std::vector<std::string_view>{};
  const uint64_t count = all.size();

  api::ReadResult r;
  r.complete = text.has_value() && facts.exact;
  const uint64_t above = std::min(n, sat_sub(count, rows));
  const uint64_t skip = sat_sub(count, sat_add(n, rows));
  if (lines > above && facts.printed > sat_add(above, rows)) r.complete = false;
  if (lines > 0 && !facts.live && facts.full_screen) r.complete = false;
  for (uint64_t i = skip; i < count; ++i) {
    if (i > skip) r.text += '\n';
    r.text += all[i];
  }
  r.how = lines == 0 ? api::ReadHow::Screen : api::ReadHow::History;
  return r;
}

namespace {

// A read of a terminal by id, and how many lines of history above its screen the terminal holds
// (counted for plain reads when `count_held` asks for it; otherwise 0).
struct IdRead {
  api::ReadResult result;
  uint64_t held = 0;
};

asio::awaitable<Result<IdRead>> read_id(std::shared_ptr<Runtime> rt, uint32_t id, uint64_t lines,
                                        StitchedRead stitched, bool count_held) {
  IdRead out;
  bool plain = false;
  bool saved = false;   // the text comes from the saved snapshot, read after the lock is let go
  bool scroll = false;  // a full-screen program's history: the stitched read, without the lock
  std::optional<std::string> text;
  ReadFacts facts;
  uint64_t total = 0;  // the lines of the live terminal's whole text, when counted
  {
    auto s = rt->lock();
    auto it = s->registry.terminals.find(id);
    if (it == s->registry.terminals.end()) co_return fail(removed_error(id));
    const Terminal& t = it->second;
    const Live* record = s->lives.find(id);
    const vt::Emulator* live = record && record->emulator ? &*record->emulator : nullptr;
    if (live && live->alternate_screen() && lines > 0 && stitched) {
      scroll = true;
    } else if (live && live->alternate_screen() && lines > 0) {
      // A full-screen program's history is only had by scrolling it: the screen stands in,
      // marked incomplete.
      out.result.text = visible_screen(*live);
      out.result.how = api::ReadHow::Screen;
      out.result.complete = false;
      if (t.status && screen_only_state(t.status->state)) out.result.why = t.status->state;
    } else {
      plain = true;
      facts = {t.live(), t.screen == Screen::Exact, t.rows, t.printed, t.full_screen};
      // The window below keeps at most its lines and a screenful; one line more keeps its count of
      // what lies above the same as over the whole text. Formatting only that much keeps a read of
      // a long history short under the lock.
      const uint64_t want = sat_add(sat_add(lines, t.rows), 1);
      if (live) {
        text = live->plain_text_tail(static_cast<size_t>(std::min<uint64_t>(want, SIZE_MAX)));
        if (count_held) total = live->plain_line_count();
      } else {
        saved = true;
      }
    }
  }
  if (saved) {
    // A program that just ended has its screen file written behind its end: a read right after
    // the exit waits for it rather than answering an empty screen. The wait and the decoding are
    // the blocking pool's, not the run-time thread's.
    co_await on_blocking_pool(*rt, [&] {
      (void)await_screen_files(*rt, Clock::now() + std::chrono::seconds(10));
      text = saved_screen_text(rt->paths.state_dir, rt->paths.config_file, id);
    });
    if (count_held && text) total = split_lines(*text).size();
  }
  if (plain) {
    out.result = read_window(text, lines, facts);
    out.held = sat_sub(total, facts.rows);
  }
  if (scroll) out.result = co_await stitched(rt, std::min<uint64_t>(lines, kStitchedDepth), id);
  co_return out;
}

}  // namespace

asio::awaitable<Result<api::ReadResult>> read_terminal(std::shared_ptr<Runtime> rt, api::ReadParams p,
                                                       StitchedRead stitched) {
  auto id = resolve_own_target(*rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  mark_news_seen(*rt, p.caller, *id);
  auto read = co_await read_id(rt, *id, p.lines, stitched, false);
  if (!read) co_return fail(std::move(read.error()));
  if (auto w = co_await await_persisted(*rt, Saving::look); !w) co_return fail(std::move(w.error()));
  co_return std::move(read->result);
}

asio::awaitable<std::string> run_output(std::shared_ptr<Runtime> rt, uint32_t id) {
  uint64_t lines = kRunDepth;
  {
    auto s = rt->lock();
    const Live* live = s->lives.find(id);
    if (live && live->emulator && live->emulator->alternate_screen()) lines = 0;
  }
  auto read = co_await read_id(rt, id, lines, nullptr, lines > 0);
  co_return read ? cut_output(read->result.text, id, read->held) : std::string();
}

std::string cut_output(std::string_view text, uint32_t id, uint64_t held) {
  const bool short_read = held > kRunDepth;
  if (text.size() <= kOutputLimit && !short_read) return std::string(text);
  std::string_view kept = text;
  if (text.size() > kOutputLimit) {
    size_t start = text.size() - kOutputLimit;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    kept = text.substr(start);
    if (size_t nl = kept.find('\n'); nl != std::string_view::npos) kept.remove_prefix(nl + 1);
  }
  return "[zc] earlier output cut: zc read " + base::format_address(id) + " --lines " +
         std::to_string(std::max(held, kRunDepth)) + "\n" + std::string(kept);
}

std::chrono::milliseconds ready_timeout() {
  return std::chrono::milliseconds(base::parse_ms_knob(std::getenv("ZC_READY_MS")).value_or(60000));
}

}  // namespace zc::runtime
