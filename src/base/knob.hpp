// The `ZC_*_MS` knobs of the environment: unsigned decimal milliseconds.
#pragma once

#include <cstdint>
#include <optional>

namespace zc::base {

// Decimal digits with one optional leading "+", fitting 64 bits; none for an unset, empty or any
// other text (a lone "+", a sign "-", a unit, a fraction), so each knob applies its own default.
std::optional<uint64_t> parse_ms_knob(const char* text);

}  // namespace zc::base
