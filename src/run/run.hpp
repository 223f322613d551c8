// `terminal.run`: one program in a new terminal of this machine, chosen from an argument vector, a
// shell line, a template or the shell; optionally stayed with until it stops working, its text
// then handed back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include <asio/awaitable.hpp>

#include "api/types.hpp"
#include "runtime/read.hpp"
#include "base/error.hpp"
#include "run/templates.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::run {

// What a run starts: the final argument vector, the template that chose it (if any) and the first
// message to type once the program is ready (empty: none).
struct Program {
  std::vector<std::string> argv;
  std::optional<Template> tmpl;
  std::string first_message;
  friend bool operator==(const Program&, const Program&) = default;
};

// The program of a run: a template named by argv[0] (its parse error first of all), a shell line,
// argv as given, or this machine's shell; argv and line together are refused.
Result<Program> choose_program(const api::RunParams& p, const std::string& config_file);

// The whole of `terminal.run` on this machine.
asio::awaitable<Result<api::RunResult>> terminal_run(std::shared_ptr<runtime::Runtime> rt, api::RunParams p);

// Waits until the program is ready (quiet output with `ready_quiet`, else its first status report),
// then types `text`, tagged with where to answer, as its launch task; settle refusals are retried
// until `deadline`. A message that was not sent is also kept in the terminal's record.
asio::awaitable<api::FirstMessage> deliver_first_message(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                                         std::string text, std::optional<std::string> caller,
                                                         bool ready_quiet,
                                                         std::chrono::steady_clock::time_point deadline);

// The cut of a waited run's output lives with the reads: a run on another machine is cut alike.
using runtime::cut_output;
using runtime::kOutputLimit;

// The environment of a one-off program started through the API: `base` without the variables that
// describe another terminal, scope or core, then PWD, then the caller's variables, then ZC_SCOPE.
api::TextMap filter_client_env(const api::TextMap& base);
api::TextMap api_child_environment(const api::TextMap& base, const api::TextMap& caller, std::string_view scope,
                                   std::string_view cwd);

}  // namespace zc::run
