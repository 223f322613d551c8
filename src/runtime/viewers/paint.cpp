#include "runtime/viewers/paint.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "api/base64.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "wire/output.hpp"
#include "runtime/viewers/viewers.hpp"

namespace zc::viewers {

namespace {

constexpr char CAN = 0x18;

// The viewers of `id` that owe a replacement paint and whose channel can take one now.
std::vector<runtime::Viewer*> owing_paint(runtime::RuntimeState& s, uint32_t id,
                                          const wire::ConnectionOutput* connection) {
  std::vector<runtime::Viewer*> out;
  runtime::Live* live = s.lives.find(id);
  if (!live) return out;
  for (const auto& v : live->viewers) {
    if (!v->repaint_pending || !v->connection) continue;
    if (connection && v->connection.get() != connection) continue;
    std::lock_guard lk(v->connection->mu);
    if (wire::channel_can_send(v->connection->state, v->channel)) out.push_back(v.get());
  }
  return out;
}

}  // namespace

std::string status_record(std::string_view id, const vt::Status& st) {
  std::string out = "\x1b]7501;state=";
  out += st.state;
  auto field = [&out](std::string_view key, std::string_view value) {
    out += ':';
    out += key;
    out += '=';
    out += value;
  };
  if (!id.empty()) field("id", id);
  if (st.kind && !st.kind->empty()) field("kind", *st.kind);
  if (st.progress) field("progress", std::to_string(unsigned{*st.progress}));
  if (!st.app.empty()) field("app", st.app);
  if (!st.title.empty()) field("title", api::encode_base64(st.title));
  if (!st.msg.empty()) field("msg", api::encode_base64(st.msg));
  out += "\x1b\\";
  return out;
}

std::string encode_status_records(const runtime::Terminal& t, std::string_view screen) {
  std::string out;
  out.reserve(screen.size() + 64);
  out += CAN;
  out += screen;
  out += t.win32_input ? "\x1b[?9001h" : "\x1b[?9001l";
  if (t.status) out += status_record({}, *t.status);
  for (const auto& [id, st] : t.records) out += status_record(id, st);
  return out;
}

namespace {

// `history_budget`: the most the paint's history part may take.
std::string paint_of(runtime::RuntimeState& s, uint32_t id, uint64_t history, size_t history_budget) {
  const vt::Emulator& emu = *runtime::emulator_of(s, id);
  std::string paint =
      encode_status_records(s.registry.terminals.at(id), emu.repaint_bytes(history, history_budget));
  if (emu.continuation_known()) paint += emu.continuation();
  return paint;
}

}  // namespace

std::string first_paint(runtime::RuntimeState& s, uint32_t id, uint64_t history) {
  return paint_of(s, id, history, SIZE_MAX);
}

void queue_paint(wire::OutputState& out, uint32_t channel, std::string paint) {
  if (wire::queue_channel_output(out, channel, paint)) return;
  auto it = out.channels.find(channel);
  if (it != out.channels.end()) it->second.pending = std::move(paint);
}

void paint_viewer(runtime::Viewer& v, std::string paint) {
  std::unique_lock lk(v.connection->mu);
  queue_paint(v.connection->state, v.channel, std::move(paint));
  v.connection->wake(lk);
}

bool send_to_viewer(runtime::Viewer& v, std::string_view bytes) {
  std::unique_lock lk(v.connection->mu);
  const bool queued = wire::queue_channel_output(v.connection->state, v.channel, bytes);
  v.connection->wake(lk);
  return queued;
}

void repaint(runtime::RuntimeState& s, uint32_t id, const wire::ConnectionOutput* connection) {
  vt::Emulator* emu = runtime::emulator_of(s, id);
  if (!emu || !s.registry.terminals.contains(id)) return;
  const std::vector<runtime::Viewer*> due = owing_paint(s, id, connection);
  if (due.empty()) return;
  // One paint for all of them, so every viewer shows the same instant.
  const std::string paint = first_paint(s, id, 0);
  const bool unknown = !emu->continuation_known();
  for (runtime::Viewer* v : due) {
    paint_viewer(*v, paint);
    v->repaint_pending = false;
    v->continuation_unknown = unknown;
  }
}

}  // namespace zc::viewers

namespace zc::viewers {

std::string first_paint_within(runtime::RuntimeState& s, uint32_t id, uint64_t history, size_t limit) {
  // The history goes into what the rest of the paint leaves of the limit, row by row from the
  // newest: its cost follows the bytes kept, not the rows asked for.
  std::string bare = first_paint(s, id, 0);
  if (history == 0 || bare.size() >= limit) return bare;
  return paint_of(s, id, history, limit - bare.size());
}

}  // namespace zc::viewers

namespace zc::viewers {

void relay_output(runtime::RuntimeState& s, uint32_t id, std::string_view bytes) {
  runtime::Live* live = s.lives.find(id);
  if (!live || live->viewers.empty() || !live->emulator || !s.registry.terminals.contains(id)) return;
  const bool known = live->emulator->continuation_known();
  std::optional<std::string> paint;  // built once, and only when somebody needs it
  auto the_paint = [&]() -> const std::string& {
    if (!paint) paint = first_paint(s, id, 0);
    return *paint;
  };
  std::vector<runtime::Viewer*> overflowed;
  for (const auto& v : live->viewers) {
    // A viewer owed a replacement paint gets nothing until the paint.
    if (v->repaint_pending) continue;
    if (v->continuation_unknown) {
      // Its paint lacked the sequence in progress; once the emulator can tell it again, a paint of
      // this moment puts the viewer back in step.
      if (!known) continue;
      v->continuation_unknown = false;
      paint_viewer(*v, the_paint());
      continue;
    }
    if (!bytes.empty() && !send_to_viewer(*v, bytes)) overflowed.push_back(v.get());
  }
  // A viewer too slow for its channel's cap lost its pending output; it starts again from a paint.
  for (runtime::Viewer* v : overflowed) {
    v->continuation_unknown = !known;
    paint_viewer(*v, the_paint());
  }
}

void end_viewers(runtime::RuntimeState& s, uint32_t id, std::string_view end_data) {
  runtime::Live* live = s.lives.find(id);
  if (!live || live->viewers.empty()) return;
  std::vector<std::shared_ptr<runtime::Viewer>> list = std::exchange(live->viewers, {});
  // The final screen for a viewer still owed a paint, whatever its credit: the channel closes
  // only once everything queued on it is out.
  std::optional<std::string> paint;
  const bool owed = std::ranges::any_of(list, [](const auto& v) { return v->repaint_pending; });
  if (owed && live->emulator && s.registry.terminals.contains(id)) paint = first_paint(s, id, 0);
  for (const auto& v : list) {
    std::unique_lock lk(v->connection->mu);
    if (v->repaint_pending && paint) queue_paint(v->connection->state, v->channel, *paint);
    wire::close_channel(v->connection->state, v->channel, end_data);
    v->connection->wake(lk);
  }
}

}  // namespace zc::viewers
