// What a program's end leaves behind besides the record: the end data its followers get, the
// kept terminal's wait before a new shell, and the screen files, which a thread of their own
// writes in order so the state lock never waits for the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "runtime/sync.hpp"

namespace zc::runtime {

struct Runtime;
struct RuntimeState;
struct Terminal;

// {exit_code, finished_ms, reason, signal} from the stored record.
json::Value end_data(const Terminal& t);

// The wait before a kept terminal's next shell: 1500 ms after a run of at least 10 s, otherwise
// one step up 1500, 3000, 6000, 12000, 30000, 60000 from the previous wait.
uint64_t restart_backoff_ms(std::optional<uint64_t> program_started_ms, uint64_t previous_delay_ms,
                            uint64_t now_ms);

// Whether the system is shutting down, through the runtime's hook when a test set one.
bool host_shutting_down(const Runtime& rt);

// Hands a snapshot to the screen-file writer, which writes screens/t<id>.snap outside the state
// lock, in the order handed in. A write whose terminal is gone by then is dropped; a failed one
// is logged ("core: cannot save screen of {}: {}") and deletes the older file, so a stale screen
// is never read as this one. State locked.
void queue_screen_file(Runtime& rt, RuntimeState& s, uint32_t id, std::string bytes);

// Blocks, without the state lock, until every screen file queued before the call is dealt with;
// false when the deadline came first.
bool await_screen_files(Runtime& rt, Clock::time_point deadline);

}  // namespace zc::runtime
