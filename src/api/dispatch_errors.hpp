// What the dispatcher answers by itself, the shared reading of `timeout` parameters, and what this
// build says of itself. Free of Asio, so the lower layers and their tests can use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"

namespace zc::api {

// What `hello` and `server.status` say of this build.
inline constexpr std::string_view kVersion = "0.1.18";
inline constexpr uint32_t kGeneration = 1;

// -32601 unknown_method "unknown method {}" with the name as given.
RpcError unknown_method(std::string_view name);
// A writer's outcome as a result: its error becomes -32603 internal, positioned when it can be.
Result<json::Value> json_error(std::expected<json::Value, json::ParseError> written);
Result<json::Value> json_error(std::expected<json::Value, std::string> written);

// A `timeout` in seconds: absent gives none; below 0, NaN and 2^64 s or more fail with
// "timeout must be 0 or more seconds, not {}". Rounded to the nanosecond; values beyond what
// nanoseconds hold (about 292 years) saturate there.
Result<std::optional<std::chrono::nanoseconds>> parse_timeout(std::optional<double> seconds);

// A number as messages quote a request's value: plain decimal, the fewest digits that read back, no
// fraction on whole numbers (600, 600.5, -1, NaN).
std::string plain_number(double d);

}  // namespace zc::api
