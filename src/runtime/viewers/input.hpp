// A person's input through a viewer, once the viewer is found and is not an observer: it stamps
// the terminal's `last_typed`, and either waits in the hold of an automated input or goes to the
// program at once.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

namespace zc::runtime {
struct Runtime;
struct RuntimeState;
}  // namespace zc::runtime

namespace zc::wire {
struct ConnectionOutput;
}  // namespace zc::wire

namespace zc::viewers {

// Typed input (`automatic` false) sets `last_typed` to now and goes into the person's line; while an automated input holds the
// terminal the bytes are appended to `held` (typed ones set `typed_while_holding`), otherwise they
// are written as one holder input frame. State locked, for the whole frame.
void take_terminal_input(runtime::RuntimeState& s, uint32_t id, std::string_view bytes, bool automatic);

// Paces a viewer's client: ends once the input waiting for the program of the terminal the
// channel views is within the bound (or the viewer, or the program, is gone). Its connection reads
// no frame meanwhile, so its client's writes wait and nothing it typed is dropped.
asio::awaitable<void> pace_viewer_input(runtime::Runtime& rt, const wire::ConnectionOutput* connection,
                                        uint32_t channel);

}  // namespace zc::viewers
