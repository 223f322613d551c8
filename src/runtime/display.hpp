// The viewer facts a launch gives a new terminal's emulator.
#pragma once

#include "api/types.hpp"

namespace zc::vt {
class Emulator;
}

namespace zc::runtime {

// Gives the emulator the display's readable colours and its cell size; the rest stays as it was.
void apply_colors(const api::Display& display, vt::Emulator& emulator);

}  // namespace zc::runtime
