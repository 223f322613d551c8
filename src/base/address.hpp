// Terminal addresses (t1 … t9, t10 … t9z, t100 …) and the rule for terminal and machine names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zc::base {

inline constexpr std::string_view kAddressAlphabet = "0123456789bcdfghjkmnpqrstvwxyz";

// The address of an id (at least 1).
std::string format_address(uint32_t id);
// The id of an address, or none for any text that is not one.
std::optional<uint32_t> parse_address(std::string_view text);
// The value 0..29 of a character of the address alphabet (-1 for any other character).
int address_digit(char c);

// 1-32 of a-z 0-9 - _ . starting with a letter or digit, not shaped like an address; else
// invalid_params.
Result<void> check_name(std::string_view name);
// Free text made a valid name, or "local" when nothing valid is left.
std::string sanitize_name(std::string_view text);

}  // namespace zc::base
