// `machine.exec`: one program without a terminal, answered with exactly what it wrote and how it
// ended, everything it started ended with it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/types.hpp"
#include "base/error.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::tools::exec {

inline constexpr uint32_t kMaxExecs = 16;
inline constexpr double kMaxSeconds = 600;
inline constexpr double kDefaultSeconds = 60;
inline constexpr size_t kInputLimit = size_t{8} << 20;
inline constexpr size_t kOutputLimit = size_t{8} << 20;
inline constexpr size_t kErrorLimit = size_t{1} << 20;

// What the parameters ask for, once they passed every check that needs no system call.
struct Request {
  std::vector<std::string> argv;
  std::chrono::nanoseconds limit{};
  std::optional<std::string> input;  // none: stdin is /dev/null
};

// The checks in their order: argv or line, the time limit, the input, then the NUL and env-name
// rules.
Result<Request> check_request(const api::ExecParams& params);

// The whole method: the checks, a place among the running commands, the marker, the start, the run
// and the answer. `from_core`: the caller is another machine's core (relative folders start at HOME).
asio::awaitable<Result<api::ExecResult>> machine_exec(std::shared_ptr<runtime::Runtime> rt, api::ExecParams params,
                                                      bool from_core);

}  // namespace zc::tools::exec
