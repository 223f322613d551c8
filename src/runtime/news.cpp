/*
 * Turns the effect of a status report into events and counted news. status_report first settles
 * whether the launch task's first turn is over, then emits its events, and only then looks the
 * terminal up again to count at most one news. count_news raises the counter and, for a parent
 * that asked for it, queues a note on rt.notes_tx.
 */
#include "runtime/news.hpp"

#include "base/address.hpp"
#include "json/record.hpp"
#include "runtime/foreground.hpp"
#include "runtime/runtime.hpp"

namespace zc::runtime {

namespace {

bool word_is(const Terminal& t, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  if (!t.status) return false;
  const std::string& w = t.status->state;
  return w == a || (!b.empty() && w == b) || (!c.empty() && w == c);
}

}  // namespace

void status_report(Runtime& rt, RuntimeState& s, uint32_t id, vt::ReportEffect effect) {
  auto it = s.registry.terminals.find(id);
  if (it == s.registry.terminals.end()) return;
  Terminal& t = it->second;

  bool task_turn_done = false;
  // The field holds a turn number: with 3 stored, the first turn lasts until the count reaches 4,
  // or until the root status changes to one of the three words. The reset lets this happen once
  // per stored number.
  if (t.first_task_turn &&
      (t.turn > *t.first_task_turn || (effect.root_changed && word_is(t, "blocked", "error", "done")))) {
    t.first_task_turn.reset();
    task_turn_done = true;
  }

  if (effect.changed) {
    json::Object records;
    for (const auto& [rid, rec] : t.records) records.emplace(rid, json::record_value(rec));
    json::Value data = json::Value::object();
    data.set("status", t.status ? json::record_value(*t.status) : json::Value());
    data.set("records", json::Value(std::move(records)));
    data.set("reported", t.reported);
    emit_terminal_event(rt, s, "status", id, std::move(data));
  }
  if (effect.turn_advanced) {
    json::Value data = json::Value::object();
    data.set("turn", t.turn);
    data.set("state", t.status ? json::Value(t.status->state) : json::Value());
    emit_terminal_event(rt, s, "turn", id, std::move(data));
  }
  // Notes go only to the program in front now: one that exits back to its shell leaves its
  // status behind, and the shell would run what a note says.
  if (effect.changed) ask_status_group(rt, s, id);
  // The events may have looked the record up again; find it afresh.
  it = s.registry.terminals.find(id);
  if (it == s.registry.terminals.end()) return;
  if ((effect.turn_advanced || effect.needs_attention || task_turn_done) && it->second.live()) {
    count_news(rt, s.registry, id);
  }
}

void count_news(Runtime& rt, Registry& registry, uint32_t id) {
  auto it = registry.terminals.find(id);
  if (it == registry.terminals.end()) return;
  Terminal& t = it->second;
  ++t.news;
  const bool told = std::exchange(t.told_parent, false);
  // The flag was cleared just above, so it covers this one news. If news goes from 4 to 5 with the
  // flag set, seen becomes 5 too; in the states blocked and error seen is left where it was. The
  // note below does not depend on the flag.
  if (told && t.live() && !word_is(t, "blocked", "error")) t.seen = t.news;
  if (t.parent && t.notify) {
    NoteMessage m{};
    if (auto pid = base::parse_address(*t.parent)) {
      m.kind = NoteMessage::Kind::LocalParentNews;
      m.id = *pid;
    } else {
      m.kind = NoteMessage::Kind::RemoteParentNews;
      m.address = *t.parent;
    }
    rt.notes_tx.send(std::move(m));
  }
}

}  // namespace zc::runtime
