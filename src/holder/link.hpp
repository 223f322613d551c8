// The core link: one connection at a time, from its Hello to its end. A writer thread per link
// sends whole frames in queue order; one loop reads the core's frames and hands each to the row of
// its kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "holder/state.hpp"

namespace zc::holder {

// One core connection, from its first frame to its end.
void serve_core(const std::shared_ptr<HolderState>& state, platform::Socket pipe);

// Queues one frame on the current link; dropped when no core is linked.
void link_send(HolderState& s, const Locked& held, std::string frame);

// Ends the current link as "crash".
void end_link_crash(HolderState& s, const Locked& held);

// Ends the current link as "handover": what is queued is still written, then the writer ends.
void end_link_for_handover(HolderState& s, const Locked& held);

// Returns when the backlog is closed, pending is at most `limit`, or the time-out has passed.
void wait_for_backlog(LinkBacklog& b, uint64_t limit, std::optional<Clock::duration> timeout);

}  // namespace zc::holder
