// Program status records kept per terminal from the OSC 7501 reports in its output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include "json/record.hpp"
#include "vt/status_report.hpp"  // StatusReport

namespace zc::vt {

// One 7501 record. Words are the program's own; nothing is translated.
struct Status {
  std::string state;  // never "clear"
  std::optional<std::string> kind;
  std::optional<uint8_t> progress;
  std::string app;
  std::string title;
  std::string msg;

  static Status from_report(const StatusReport& r);

  friend bool operator==(const Status&, const Status&) = default;
};
// {state, kind?, progress?, app?, title?, msg?}: kind and progress only when present, the texts
// only when not empty.
const json::Record& declaration(json::Of<Status>);

// What one applied report means for events, turns and a person's attention.
struct ReportEffect {
  bool changed = false;
  bool root_changed = false;
  bool turn_advanced = false;
  bool needs_attention = false;

  friend bool operator==(const ReportEffect&, const ReportEffect&) = default;
};

using StatusRecords = std::map<std::string, Status>;  // byte order of the ids
inline constexpr size_t kMaxStatusRecords = 255;

// The fields of a terminal record that status bookkeeping reads and writes, by reference, so any
// record holding them can be passed (see `status_fields`).
struct StatusFields {
  std::optional<Status>& status;
  std::optional<uint64_t>& status_ms;
  StatusRecords& records;
  uint64_t& turn;
  bool& reported;
};

// Binds the same-named members of a terminal record.
template <class Record>
StatusFields status_fields(Record& t) {
  return StatusFields{t.status, t.status_ms, t.records, t.turn, t.reported};
}

namespace status {

// Milliseconds since the Unix epoch from the system clock; 0 for a clock before the epoch.
uint64_t now_ms();

// Applies one report; `now` stamps `status_ms` when the root's word changes.
ReportEffect apply_report(StatusFields t, const StatusReport& report, uint64_t now);
inline ReportEffect apply_report(StatusFields t, const StatusReport& report) {
  return apply_report(t, report, now_ms());
}
template <class Record>
  requires(!std::is_same_v<Record, StatusFields>)
ReportEffect apply_report(Record& t, const StatusReport& report) {
  return apply_report(status_fields(t), report);
}

// Stamps `status_ms` with `now` when the root's word differs from `previous` (absent counts as a
// word of its own).
void stamp_status_change(StatusFields t, std::optional<std::string> previous, uint64_t now);
inline void stamp_status_change(StatusFields t, std::optional<std::string> previous) {
  stamp_status_change(t, std::move(previous), now_ms());
}
template <class Record>
  requires(!std::is_same_v<Record, StatusFields>)
void stamp_status_change(Record& t, std::optional<std::string> previous) {
  stamp_status_change(status_fields(t), std::move(previous));
}

// When the program ends: the root and every record go, a root that was "working" ends its turn,
// and `status_ms` is stamped; the effect is that of a "clear" without id (but `reported` stays).
ReportEffect program_ended(StatusFields t, uint64_t now);
inline ReportEffect program_ended(StatusFields t) { return program_ended(t, now_ms()); }
template <class Record>
  requires(!std::is_same_v<Record, StatusFields>)
ReportEffect program_ended(Record& t) {
  return program_ended(status_fields(t));
}

}  // namespace status
}  // namespace zc::vt
