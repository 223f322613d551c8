// Texts quoted for messages.
#pragma once

#include <string>
#include <string_view>

namespace zc::base {

// A text quoted as a debug string: double quotes, backslash escapes.
std::string debug_quote(std::string_view s);

}  // namespace zc::base
