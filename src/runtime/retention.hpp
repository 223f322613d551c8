// Retention of finished terminals: at most the newest 500 stay, and each goes once it has been
// finished longer than the retention time (ZC_RETAIN_MS, 24 hours by default), unless its live
// parent has not yet seen all of its news.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "runtime/terminal.hpp"

namespace zc::runtime {

struct Runtime;
struct RuntimeState;

inline constexpr size_t kMaxFinished = 500;
inline constexpr uint64_t kDefaultRetainMs = 86400000;

// ZC_RETAIN_MS as a decimal u64 with an optional leading "+", else 24 hours. Read at every call,
// so a changed value counts at the next sweep.
uint64_t retain_ms();
uint64_t parse_retain_ms(const char* text);

struct SweepEntry {
  uint64_t finished_ms;
  uint32_t id;
  std::optional<uint64_t> age_base;  // none: no age limit
};
// One entry per finished terminal, in id order.
std::vector<SweepEntry> finished_entries(const std::map<uint32_t, Terminal>& terminals);
// The ids to remove: beyond the newest 500, and those whose age base is older than `retain`.
std::vector<uint32_t> next_to_sweep(std::vector<SweepEntry> entries, uint64_t now, uint64_t retain);

// Removes (runtime::remove_terminal) every finished terminal retention no longer allows, oldest
// first. State locked; never fails.
void sweep_finished(Runtime& rt, RuntimeState& s);

}  // namespace zc::runtime
