// Who sets a live terminal's size and display facts: the most recently active viewer that is not
// an observer; without one, the headless size and no display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/types.hpp"

namespace zc::runtime {
struct Runtime;
struct RuntimeState;
struct Viewer;
}  // namespace zc::runtime

namespace zc::viewers {

// The owner's position in an attach-ordered list: among non-observers the latest activity wins, a
// viewer never active ranks below every active one, and among equals the later attach wins.
std::optional<size_t> size_owner(const std::vector<std::shared_ptr<runtime::Viewer>>& list);

// Re-decides the terminal's size and display from its viewers and applies them: emulator,
// record, program, observers that asked for notices, the `size` event. State locked.
void pick_size(runtime::Runtime& rt, runtime::RuntimeState& s, uint32_t id);

// Gives the emulator the display's colours and cell size (none: leaves them) and sends the program
// the answers the emulator owes it. State locked.
void apply_display(runtime::RuntimeState& s, uint32_t id, const api::Display* display);

}  // namespace zc::viewers
