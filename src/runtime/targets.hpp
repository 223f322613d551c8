// Resolving a request's target to a terminal of this core, the parent of a children wait, label
// changes, and the retention of finished terminals; all work on a registry whose lock the caller
// holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "runtime/terminal.hpp"

namespace zc::runtime {

using TerminalMap = std::map<uint32_t, runtime::Terminal>;

// This core's own names and the other cores it knows, for telling local targets from remote ones.
struct Cores {
  std::string name;  // this core's name
  std::string id;    // this core's id
  std::vector<std::pair<std::string, std::string>> machines;  // configured machines: (name, core id)
  std::vector<std::pair<std::string, std::string>> peers;     // cores that dialled in: (name, core id)
};

// The local part of a target: "t7", "name", or "{this core's name or id}/t7".
Result<std::string> strip_own_machine(std::string_view target, std::string_view name, std::string_view id);
// The first live terminal with that name, in id order.
std::optional<uint32_t> find_by_name(const TerminalMap& map, std::string_view name);
// An address names its id only; otherwise a live terminal by name, else any by name (lowest id).
Result<uint32_t> resolve_local(const TerminalMap& map, std::string_view text);
Result<uint32_t> resolve_target(const TerminalMap& map, std::string_view target, std::string_view name,
                                std::string_view id);

// "{peer name}/{rest}" when the target names a core that dialled in; none otherwise.
std::optional<std::string> find_remote_target(std::string_view text, const Cores& cores);

struct LocalParent {
  uint32_t id;
  std::string address;
  friend bool operator==(const LocalParent&, const LocalParent&) = default;
};
struct RemoteParent {
  std::string target;
  friend bool operator==(const RemoteParent&, const RemoteParent&) = default;
};
using ParentRef = std::variant<LocalParent, RemoteParent>;

// The parent of a children wait: the named terminal, else the caller's terminal.
Result<ParentRef> resolve_parent(const TerminalMap& map, const std::optional<std::string>& terminal,
                                 const std::optional<std::string>& caller, const Cores& cores);

// Keys holding "=" are refused before anything changes; an empty value removes the label.
Result<void> apply_labels(TerminalMap& map, uint32_t id, const api::TextMap& changes);

// ---- Retention of finished terminals ----

inline constexpr size_t kMaxFinished = 500;
inline constexpr uint64_t kDefaultRetainMs = 86400000;

// ZC_RETAIN_MS as a decimal u64 with an optional leading "+", else 24 hours.
uint64_t retain_ms();
uint64_t parse_retain_ms(const char* text);

struct SweepEntry {
  uint64_t finished_ms;
  uint32_t id;
  std::optional<uint64_t> age_base;
};
// One entry per finished terminal, in id order.
std::vector<SweepEntry> finished_entries(const TerminalMap& map);
// The ids to remove: beyond the newest 500, and those whose age base is older than `retain`.
std::vector<uint32_t> next_to_sweep(std::vector<SweepEntry> entries, uint64_t now, uint64_t retain);
// The ids that retention no longer allows, in removal order (now and ZC_RETAIN_MS read here).
std::vector<uint32_t> sweep_finished(const TerminalMap& map);

}  // namespace zc::runtime
