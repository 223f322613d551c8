// The refusals of texts that a request hands to the system, one text or one environment at a time:
// "{key} holds a NUL byte", and env names that are empty or hold "=". Apart from the launch, so the
// file and command bodies that need only these stay clear of the launch's heavy headers.
#pragma once

#include <string_view>

#include "api/types.hpp"
#include "base/error.hpp"

namespace zc::run {

Result<void> check_text(std::string_view key, std::string_view text);
Result<void> check_env(const api::TextMap& env);

}  // namespace zc::run
