/*
 * Picks the finished terminals that have outstayed their limits and removes them. The registry is
 * first turned into entries carrying the time each age counts from; these are sorted and tested by
 * count, then by age. The ids are all collected before the first removal, so removing cannot upset
 * the walk over the map.
 */
#include "runtime/retention.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/address.hpp"
#include "base/knob.hpp"
#include "runtime/runtime.hpp"

namespace zc::runtime {

uint64_t parse_retain_ms(const char* text) { return base::parse_ms_knob(text).value_or(kDefaultRetainMs); }

uint64_t retain_ms() { return parse_retain_ms(std::getenv("ZC_RETAIN_MS")); }

std::vector<SweepEntry> finished_entries(const std::map<uint32_t, Terminal>& terminals) {
  std::vector<SweepEntry> out;
  for (const auto& [id, t] : terminals) {
    if (!t.finished_ms) continue;
    SweepEntry e{*t.finished_ms, id, *t.finished_ms};
    if (t.parent) {
      if (auto pid = base::parse_address(*t.parent)) {
        auto p = terminals.find(*pid);
        if (p != terminals.end() && p->second.live()) {
          // Unseen news under a live parent suspends the age limit; once seen, age runs from the
          // later of finish and look. Without a live parent it runs from the finish.
          if (t.seen < t.news) e.age_base.reset();
          else if (t.seen_ms) e.age_base = std::max(*t.finished_ms, *t.seen_ms);
        }
      }
    }
    out.push_back(e);
  }
  return out;
}

std::vector<uint32_t> next_to_sweep(std::vector<SweepEntry> entries, uint64_t now, uint64_t retain) {
  std::sort(entries.begin(), entries.end(), [](const SweepEntry& a, const SweepEntry& b) {
    return a.finished_ms != b.finished_ms ? a.finished_ms < b.finished_ms : a.id < b.id;
  });
  // With 503 entries the three oldest go, even those without an age base.
  const size_t skip = entries.size() < kMaxFinished ? 0 : entries.size() - kMaxFinished;
  std::vector<uint32_t> out;
  for (size_t p = 0; p < entries.size(); ++p) {
    const SweepEntry& e = entries[p];
    if (p < skip) {
      out.push_back(e.id);
      continue;
    }
    if (e.age_base) {
      // A clock behind the base gives age 0 instead of wrapping to a huge one.
      uint64_t age = now > *e.age_base ? now - *e.age_base : 0;
      if (age > retain) out.push_back(e.id);
    }
  }
  return out;
}

void sweep_finished(Runtime& rt, RuntimeState& s) {
  for (uint32_t id : next_to_sweep(finished_entries(s.registry.terminals), rt.now_ms(), retain_ms()))
    remove_terminal(rt, s, id);
}

}  // namespace zc::runtime
