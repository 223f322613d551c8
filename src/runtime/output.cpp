// The output path: one read of a program's output, as its holder sent it, through the relay into
// the terminal's emulator, with the emulator's answers sent back to the program and what the
// output reported (statuses, title, modes) applied to the terminal's record. Everything happens
// under the state lock, before the link's next frame is read.
#include <algorithm>

#include "holder/proto.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "runtime/news.hpp"
#include "runtime/viewer_facts.hpp"
#include "runtime/viewers/viewers.hpp"
#include "vt/relay.hpp"

namespace zc::runtime {

namespace {

namespace proto = holder::proto;

std::optional<std::string> root_word(const Terminal& t) {
  if (!t.status) return std::nullopt;
  return t.status->state;
}

// A copy of the viewer bytes to each tap of the terminal; taps whose reader has gone are dropped.
void feed_taps(Live& live, const std::string& bytes) {
  if (bytes.empty()) return;
  std::erase_if(live.output_taps, [&](QueueSender<std::string>& tap) { return tap.send(bytes) == Sent::Gone; });
}

// The emulator's answers, with any it gave while the program's holder could not be reached, go to
// the program together; without a link they wait for the next frame that finds one.
void pass_answers(Live& live, uint32_t id, HolderLink* link, std::string answers) {
  if (!link) {
    live.unsent_answers += answers;
    return;
  }
  answers.insert(0, std::exchange(live.unsent_answers, {}));
  if (!answers.empty()) send_answers(*link, id, answers);
}

}  // namespace

void handle_output(Runtime& rt, RuntimeState& s, uint32_t id, std::string_view payload) {
  auto tit = s.registry.terminals.find(id);
  Terminal* t = tit == s.registry.terminals.end() ? nullptr : &tit->second;
  // Output of a terminal already removed starts no record for it.
  Live* live = t ? &s.lives[id] : s.lives.find(id);
  if (!live) return;
  live->last_output = Clock::now();
  ++live->output_count;
  if (t) t->printed += static_cast<uint64_t>(std::count(payload.begin(), payload.end(), '\n'));
  // A terminal being stitched still changes, but nobody may see the scrolling that reads it.
  const bool muted = live->stitching;
  HolderLink* answer_link = t && t->holder ? find_link(s, *t->holder) : nullptr;

  if (!live->emulator) {
    live->unsent_answers.clear();
    return;
  }
  vt::Emulator& emu = *live->emulator;
  if (!live->relay) live->relay.emplace();
  vt::RelayState& relay = *live->relay;
  if (live->output_at) *live->output_at += payload.size();

  std::string viewer_bytes = vt::relay::feed_output(relay, emu, payload);
  const std::optional<bool> win32 = std::exchange(relay.win32_change, std::nullopt);
  if (!muted) {
    feed_taps(*live, viewer_bytes);
    keep_printed(s, id, viewer_bytes);
  }

  vt::Effects fx = emu.take_effects();
  pass_answers(*live, id, answer_link, std::move(fx.replies));
  std::string title;
  if (fx.title_changed) title = emu.title();
  const bool alternate = emu.alternate_screen();
  if (!t) return;
  // From here on `t` stays valid: announcing a change never removes a terminal.

  if (win32 && *win32 != t->win32_input) {
    t->win32_input = *win32;
    persist_registry(rt, s);
  }
  if (alternate) t->full_screen = true;

  if (!fx.reports.empty()) {
    bool word_changed = false;
    for (const vt::StatusReport& report : fx.reports) {
      const auto before = root_word(*t);
      const vt::ReportEffect effect = vt::status::apply_report(vt::status_fields(*t), report, rt.now_ms());
      word_changed |= root_word(*t) != before;
      status_report(rt, s, id, effect);
    }
    // The root word is what waiters and the next core care about; other reports can wait for the
    // deferred save.
    if (word_changed) {
      persist_registry(rt, s);
    } else {
      rt.mark_dirty();
    }
  }
  if (fx.title_changed) {
    t->title = title;
    rt.mark_dirty();
    json::Value data = json::Value::object();
    data.set("title", std::move(title));
    emit_terminal_event(rt, s, "title", id, std::move(data));
  }
  // Last, so that a paint made here carries the status records this output reported.
  if (!muted) viewers::relay_output(s, id, viewer_bytes);
}

}  // namespace zc::runtime
