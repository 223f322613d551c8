// Messages held for another core while no line to it is up: a bounded list, oldest dropped first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "runtime/persistence.hpp"

namespace zc::runtime {

struct RuntimeState;
struct Runtime;

inline constexpr size_t kOutboxMaxMessages = 1000;
inline constexpr size_t kOutboxMaxBytes = size_t{1} << 20;

// Appends `message` to the outbox of `owner` (a peer's or machine's name), then drops the oldest
// messages while more than 1,000 are held or their compact JSON passes 1 MiB, logging
// "core: outbox for <owner> full: dropped a message" for each.
void push_outbox(std::vector<json::Value>& outbox, json::Value message, std::string_view owner,
                 const LogFn& log = {});

// Sends `message` to the core of the machine `machine_id` now when its line is up, else keeps it in
// that machine's outbox (under the lock the caller holds) for the line's next start.
void send_to_machine(Runtime& rt, RuntimeState& s, const std::string& machine_id, json::Value message);

}  // namespace zc::runtime
