/*
 * Reads a millisecond setting digit by digit and refuses the whole text at the first problem.
 */
#include "base/knob.hpp"

#include <string_view>

namespace zc::base {

std::optional<uint64_t> parse_ms_knob(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since v * 10 + d would wrap: 18446744073709551615 passes, one
    // more is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace zc::base
