// `terminal.wait`: one terminal, or a parent's children, until the wait is over or checks in;
// answered once the registry changes it made are on disk.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "api/types.hpp"
#include "base/error.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::run {

// How long a wait may last: `seconds` when given, else the configuration's `wait_timeout`, else
// 180 s. A configuration that cannot be read, and a time-out that is negative, not a number or too
// large, are refusals.
Result<std::chrono::nanoseconds> wait_timeout(const runtime::Runtime& rt, std::optional<double> seconds);

asio::awaitable<Result<api::WaitResult>> terminal_wait(std::shared_ptr<runtime::Runtime> rt, api::WaitParams p);

}  // namespace zc::run
