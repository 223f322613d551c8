#include "vt/status.hpp"

#include <chrono>

namespace zc::vt {

Status Status::from_report(const StatusReport& r) {
  return Status{r.state, r.kind, r.progress, r.app, r.title, r.msg};
}

json::Value Status::to_value() const {
  json::Value v = json::Value::object();
  v.set("state", state);
  if (kind) v.set("kind", *kind);
  if (progress) v.set("progress", static_cast<uint64_t>(*progress));
  if (!app.empty()) v.set("app", app);
  if (!title.empty()) v.set("title", title);
  if (!msg.empty()) v.set("msg", msg);
  return v;
}

namespace status {

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

namespace {

bool is_alert(const std::string& word) { return word == "error" || word == "blocked"; }

// Removes `id` and every id nested under it ("id/..."), in one pass over the map.
void remove_with_nested(StatusRecords& records, const std::string& id) {
  for (auto it = records.lower_bound(id); it != records.end();) {
    const std::string& key = it->first;
    if (key.compare(0, id.size(), id) != 0) break;  // past every id that begins with `id`
    if (key.size() == id.size() || key[id.size()] == '/') {
      it = records.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

ReportEffect apply_report(StatusFields t, const StatusReport& report, uint64_t now) {
  const bool was_working = t.status && t.status->state == "working";
  std::optional<std::string> previous;
  if (t.status) previous = t.status->state;
  std::optional<std::string> previous_alert;
  if (previous && is_alert(*previous)) previous_alert = previous;

  ReportEffect effect;
  effect.changed = true;
  t.reported = true;

  if (report.state == "clear") {
    if (report.id.empty()) {
      t.status.reset();
      t.records.clear();
      effect.root_changed = true;
    } else {
      remove_with_nested(t.records, report.id);
    }
  } else if (report.id.empty()) {
    t.status = Status::from_report(report);
    effect.root_changed = true;
  } else {
    auto it = t.records.find(report.id);
    if (it != t.records.end()) {
      it->second = Status::from_report(report);
    } else {
      while (t.records.size() >= kMaxStatusRecords) t.records.erase(t.records.begin());
      t.records.emplace(report.id, Status::from_report(report));
    }
  }

  stamp_status_change(t, previous, now);

  if (was_working && (!t.status || t.status->state != "working")) {
    ++t.turn;
    effect.turn_advanced = true;
  }
  if (t.status && is_alert(t.status->state) && previous_alert != t.status->state) {
    effect.needs_attention = true;
  }
  return effect;
}

void stamp_status_change(StatusFields t, std::optional<std::string> previous, uint64_t now) {
  std::optional<std::string> current;
  if (t.status) current = t.status->state;
  if (current == previous) return;
  t.status_ms = now;
}

ReportEffect program_ended(StatusFields t, uint64_t now) {
  std::optional<std::string> previous;
  if (t.status) previous = t.status->state;
  ReportEffect effect;
  effect.changed = true;
  effect.root_changed = true;
  t.status.reset();
  t.records.clear();
  if (previous == "working") {
    ++t.turn;
    effect.turn_advanced = true;
  }
  stamp_status_change(t, std::move(previous), now);
  return effect;
}

}  // namespace status
}  // namespace zc::vt
