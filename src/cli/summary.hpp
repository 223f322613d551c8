// The small record of a terminal that commands print for programs, instead of its whole view.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.hpp"

namespace zc::cli {

// The terminal summary of a terminal's public view (a `Terminal` or a `RunResult`).
json::Value terminal_summary(const json::Value& view);

// The summary of each element of a list's `terminals` array, in order; a missing or non-array
// value gives an empty array.
json::Value terminal_summaries(const json::Value* terminals);

// Of each machine value, its `name`, `state`, `since_ms` and `why` that are present and not null.
json::Value machine_summaries(const json::Value& machines);

// What runs in the terminal: the app its program reported, else the last "/"-piece of argv[0].
std::string agent_text(const json::Value& view);

// A machine's state phrase ("unreachable for 1m (timeout)", "needs login …"), its age measured
// against `now_ms` (wall clock, milliseconds since the epoch).
std::string machine_state_phrase(const json::Value& machine, uint64_t now_ms);
// The same against the current wall clock.
std::string machine_state_phrase(const json::Value& machine);

}  // namespace zc::cli
