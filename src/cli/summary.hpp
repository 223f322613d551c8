// The small record of a terminal that commands print for programs, instead of its whole view.
#pragma once

#include "json/json.hpp"

namespace zc::cli {

// The terminal summary of a terminal's public view (a `Terminal` or a `RunResult`).
json::Value terminal_summary(const json::Value& view);

}  // namespace zc::cli
