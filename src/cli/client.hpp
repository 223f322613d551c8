// The core client: one fresh connection per call, one request line, one reply line; the core is
// started when none answers.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "json/json.hpp"

namespace zc::cli::client {

// Calls `method` with `params` on this session's core, starting the core when none answers. The
// answer is the reply's `result`, or its error (or the client's own `unavailable` errors).
Result<json::Value> call_core(const base::paths::Paths& paths, std::string_view method, const json::Value& params);

}  // namespace zc::cli::client
