// The shape of a terminal's scope token: "0-" and 32 lower-case hexadecimal digits.
#pragma once

#include <string_view>

namespace zc::test {

inline bool is_scope_token(std::string_view s) {
  if (s.size() != 34 || !s.starts_with("0-")) return false;
  for (char c : s.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace zc::test
