// The viewer facts a new terminal starts with: its size when no viewer gives one, and the colours
// and cell size its emulator answers the program with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/types.hpp"
#include "base/config.hpp"
#include "base/error.hpp"
#include "vt/model.hpp"

namespace zc::vt {
class Emulator;
}

namespace zc::runtime {

// (cols, rows): 200x120 without a `headless` setting, else its "COLSxROWS" (each 1-65535); a bad
// setting is a `config` error.
Result<std::pair<uint16_t, uint16_t>> headless_size(const base::config::Config& config);
// "#rrggbb" (either case) as a colour; anything else is none.
std::optional<vt::Rgb> parse_hex_color(const std::optional<std::string>& text);
// Gives the emulator the display's readable colours and its cell size; the rest stays as it was.
void apply_colors(const api::Display& display, vt::Emulator& emulator);

}  // namespace zc::runtime
