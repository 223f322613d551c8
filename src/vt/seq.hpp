// The escape sequences the emulator writes itself: a repaint for a viewer, the script that lines
// libvterm up with a restored terminal, and the fix-ups around a cursor restore. One writer, so
// all three say a thing the same way.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vt/model.hpp"

namespace zc::vt::seq {

// CUP to a 0-based row and column.
void cursor_to(std::string& o, int row, int col);
// SM or RM of an ANSI mode (dec false) or a DEC private mode.
void mode(std::string& o, std::uint16_t number, bool dec, bool on);
// DECSCUSR for a shape and blink.
void cursor_style(std::string& o, CursorShape shape, bool blink);
// DECSTBM and DECSLRM, 0-based inclusive.
void top_bottom_margins(std::string& o, int top, int bottom);
void left_right_margins(std::string& o, int left, int right);
// Clears every tab stop, then sets those given (one flag per column).
void tab_stops(std::string& o, const std::vector<bool>& tabs);

// Character sets: designations of G0..G3 (0 ASCII, 1 DEC special graphics, 2 British) and the
// sets shifted into GL and GR. `every`: each designation and both shifts, whatever they are;
// otherwise only what differs from a new terminal's.
enum class Charsets : bool { changed, every };
void charsets(std::string& o, const std::array<std::uint8_t, 4>& g, std::uint8_t gl, std::uint8_t gr, Charsets which);

}  // namespace zc::vt::seq
