/*
 * Decides which size a terminal runs at and carries a change to everything that depends on it.
 * pick_size asks size_owner for the viewer in charge, or reads the headless size from the settings
 * when there is none, then hands the display to apply_display before it compares sizes. Only a
 * real change goes on to the emulator, the record, the holder, the viewers and the event. The
 * caller holds the state lock throughout; each viewer's connection mutex is taken inside it.
 */
#include "runtime/viewers/size.hpp"

#include "settings/config.hpp"
#include "holder/proto.hpp"
#include "runtime/display.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "runtime/viewer_facts.hpp"
#include "wire/output.hpp"
#include "runtime/viewers/viewers.hpp"

namespace zc::viewers {

namespace {

namespace proto = holder::proto;

// 200 columns by 120 rows, used when the settings yield no headless size.
constexpr api::InitialSize kFallbackSize{200, 120};

// A settings file that cannot be read counts as no settings; a bad `headless` as none either:
// only a launch reports it.
api::InitialSize headless(const runtime::Runtime& rt) {
  auto settings = settings::config::load(rt.paths.config_file);
  auto size = runtime::headless_size(settings ? *settings : settings::config::Config{});
  return size ? *size : kFallbackSize;
}

}  // namespace

std::optional<size_t> size_owner(const std::vector<std::shared_ptr<runtime::Viewer>>& list) {
  std::optional<size_t> owner;
  for (size_t i = 0; i < list.size(); ++i) {
    const runtime::Viewer& v = *list[i];
    if (v.observe) continue;
    if (!owner) {
      owner = i;
      continue;
    }
    const auto& best = list[*owner]->last_active;
    // An owner never active yields to any later non-observer, and >= gives ties to the later one:
    // activity {none, 5, 5, none} picks index 0, then 1, then 2, and stays at 2.
    if (!best || (v.last_active && *v.last_active >= *best)) owner = i;
  }
  return owner;
}

void apply_display(runtime::RuntimeState& s, uint32_t id, const api::Display* display) {
  vt::Emulator* found = runtime::emulator_of(s, id);
  if (!found) return;
  vt::Emulator& emu = *found;
  if (display) runtime::apply_colors(*display, emu);
  // Answers the emulator owes the program (a colour-scheme report after a change) go out now when
  // its holder can be reached; otherwise they wait in the emulator like the output path's do.
  auto t = s.registry.terminals.find(id);
  if (t == s.registry.terminals.end() || !t->second.holder) return;
  runtime::HolderLink* link = runtime::find_link(s, *t->second.holder);
  if (!link || emu.effects().replies.empty()) return;
  runtime::send_answers(*link, id, emu.effects().replies);
  // Dropped once sent, so the program does not get the same answers twice.
  emu.discard_replies(0);
}

void pick_size(runtime::Runtime& rt, runtime::RuntimeState& s, uint32_t id) {
  api::InitialSize size;
  std::optional<api::Display> display;
  runtime::Live* live = s.lives.find(id);
  const std::optional<size_t> owner = live ? size_owner(live->viewers) : std::nullopt;
  if (owner) {
    const runtime::Viewer& v = *live->viewers[*owner];
    size = {v.cols, v.rows};
    display = v.display;
  } else {
    size = headless(rt);
  }
  auto tit = s.registry.terminals.find(id);
  if (!live || !live->emulator || tit == s.registry.terminals.end()) return;
  apply_display(s, id, display ? &*display : nullptr);

  runtime::Terminal& t = tit->second;
  // A zero dimension or an unchanged size stops here, with colours already applied but no frame,
  // notice or event sent.
  if (size.cols == 0 || size.rows == 0 || (size.cols == t.cols && size.rows == t.rows)) return;
  live->emulator->resize(size.cols, size.rows);
  t.cols = size.cols;
  t.rows = size.rows;
  if (t.holder)
    if (runtime::HolderLink* link = runtime::find_link(s, *t.holder))
      link->frames.send(proto::encode_size(id, size.cols, size.rows));
  {
    // notify_resize alone decides, so an owner that set it is told too.
    for (const auto& v : live->viewers) {
      if (!v->notify_resize) continue;
      v->repaint_pending = true;
      std::unique_lock lk(v->connection->mu);
      wire::queue_resize(v->connection->state, v->channel, size.cols, size.rows);
      v->connection->wake(lk);
    }
  }
  rt.mark_dirty();
  json::Value data = json::Value::object();
  data.set("cols", uint64_t{size.cols});
  data.set("rows", uint64_t{size.rows});
  runtime::emit_terminal_event(rt, s, "size", id, std::move(data));
}

}  // namespace zc::viewers
