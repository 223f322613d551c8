// What a program's status reports mean for those not looking at its screen: the `status` and
// `turn` events, the end of a launch task's first turn, and the news a parent agent hears about.
#pragma once

#include <cstdint>

#include "vt/status.hpp"

namespace zc::runtime {

struct Runtime;
struct RuntimeState;
struct Registry;

// Announces what applying a report (or several) did to terminal `id`: its `status` event when
// anything changed, its `turn` event when a turn ended, and one news for a live terminal whose
// turn ended, which newly needs attention or whose launch task finished its first turn. State
// locked; a terminal missing from the registry is left alone.
void status_report(Runtime& rt, RuntimeState& s, uint32_t id, vt::ReportEffect effect);

// One more news for terminal `id`, the parent's notes woken when it asked for them. State locked;
// a terminal missing from the registry is left alone.
void count_news(Runtime& rt, Registry& registry, uint32_t id);

}  // namespace zc::runtime
