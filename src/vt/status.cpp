/*
 * Keeps a terminal's root status and its map of records by id in step with incoming reports, and
 * declares how a status is written as JSON. apply_report and program_ended save the root's state
 * word before they change anything, then pass it to stamp_status_change, which moves the timestamp
 * only if the word differs. Both count a turn when the root stops being "working". StatusFields is
 * passed by value but holds references, so the writes land in the caller's record.
 */
#include "vt/status.hpp"

#include <chrono>

#include "json/codec.hpp"

namespace zc::vt {

// Does not test for "clear"; apply_report handles that word before it calls this. The report's id
// is dropped here and lives on only as the map key.
Status Status::from_report(const StatusReport& r) {
  return Status{r.state, r.kind, r.progress, r.app, r.title, r.msg};
}

const json::Record& declaration(json::Of<Status>) {
  using P = json::Presence;
  using E = json::Emit;
  static constexpr json::Field fields[]{
      json::field<&Status::state>("state", P::Required, E::Always, "idle, working, done, blocked or error."),
      json::field<&Status::kind>("kind", P::Optional, E::Some, "permission, question or auth (blocked only, when the program said)."),
      json::field<&Status::progress>("progress", P::Optional, E::Some, "0..100 (working or blocked, when the program said)."),
      json::field<&Status::app>("app", P::Default, E::NotEmpty, ""),
      json::field<&Status::title>("title", P::Default, E::NotEmpty, ""),
      json::field<&Status::msg>("msg", P::Default, E::NotEmpty, "")};
  static constexpr auto d = json::record<Status>(
      "Status", fields, {.doc = "One 7501 record. Words are the program's own; nothing is translated."});
  return d;
}

namespace status {

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The test comes before the cast, since a negative count would wrap to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

namespace {

bool is_alert(const std::string& word) { return word == "error" || word == "blocked"; }

// Removes `id` and every id nested under it ("id/..."), in one pass over the map.
void remove_with_nested(StatusRecords& records, const std::string& id) {
  for (auto it = records.lower_bound(id); it != records.end();) {
    const std::string& key = it->first;
    if (key.compare(0, id.size(), id) != 0) break;  // past every id that begins with `id`
    // Ids sharing the prefix need not be nested: with `id` "a", the key "a-b" sorts before "a/x"
    // and must be skipped, not end the loop.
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
  // A copy, because the branches below replace or reset the status.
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
    // A known id is replaced before the size limit is looked at, so updating a full map evicts
    // nothing.
    if (it != t.records.end()) {
      it->second = Status::from_report(report);
    } else {
      while (t.records.size() >= kMaxStatusRecords) t.records.erase(t.records.begin());
      // The loop above evicts the smallest id in byte order, not the oldest: with 255 stored, one
      // goes and this makes 255 again.
      t.records.emplace(report.id, Status::from_report(report));
    }
  }

  stamp_status_change(t, previous, now);

  // A cleared root also ends the turn; "working" followed by "working" does not.
  if (was_working && (!t.status || t.status->state != "working")) {
    ++t.turn;
    effect.turn_advanced = true;
  }
  // Only a new alert word counts: "blocked" to "error" sets this, "error" to "error" does not.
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
  // The root is gone by now, so the stamp moves only if there was one.
  stamp_status_change(t, std::move(previous), now);
  return effect;
}

}  // namespace status
}  // namespace zc::vt
