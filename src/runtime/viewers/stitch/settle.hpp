// Waiting for a full-screen program to finish redrawing, and scrolling it: the primitives of a
// stitched history read. Each takes the runtime lock for one short look and never across a sleep;
// the waits poll on the calling coroutine's executor.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/sync.hpp"
#include "runtime/viewers/stitch/align.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::stitch {

using runtime::Clock;

// The terminal's screen rows now; none when it has no emulator.
std::optional<Capture> capture(runtime::Runtime& rt, uint32_t id);

// Whether a person typed into the terminal through a viewer while its input was held.
bool person_typed(runtime::Runtime& rt, uint32_t id);

// `count` wheel steps (up: toward older lines) as one input frame to the program; nothing is sent
// when the terminal, its holder link or the program's mouse reporting is missing.
void send_wheel(runtime::Runtime& rt, uint32_t id, bool up, uint64_t count);

// The first capture once the program is quiet (no synchronized output, no output for 10 ms); none
// at the deadline, when a person typed, or when the emulator went.
asio::awaitable<std::optional<Capture>> wait_quiet(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                                   Clock::time_point deadline);

struct Settled {
  Capture capture;
  bool settled = false;  // the whole quiet time passed since `start`
};

// The screen after a scroll sent at `start`, once it stopped changing; `q` is the read's quiet time,
// raised at most once per call (to at most 1 s) and kept by the caller for its later waits. None at
// the deadline, when the emulator went, or (with `stop_on_typing`) when a person typed.
asio::awaitable<std::optional<Settled>> settle(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                               Clock::time_point start, Clock::time_point deadline,
                                               Clock::duration& q, bool stop_on_typing);

// The first capture that stayed unchanged for a whole second; none at the deadline.
asio::awaitable<std::optional<Capture>> stable_capture(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                                       Clock::time_point deadline);

// A timer sleep on the calling coroutine's executor.
asio::awaitable<void> sleep_for(Clock::duration d);

}  // namespace zc::stitch
