// `zc exec`: one `machine.exec`, then the command's own bytes on our streams and its status as
// ours, the way a shell would run it.
#pragma once

#include <optional>
#include <string>

#include "api/types.hpp"
#include "cli/command.hpp"
#include "json/json.hpp"

namespace zc::cli {

// The working folder exec and the file commands send: without --on, --cwd resolved here (the
// current folder when left out); with --on, --cwd as typed or none, for that machine's home.
std::optional<std::string> tool_cwd(const OptText& on, const OptText& cwd);

// The request of an exec before its input: the shell-line rule applied, the env pairs folded.
api::ExecParams exec_request(const ExecArgs& args, std::optional<std::string> cwd);

}  // namespace zc::cli

namespace zc::cli::output {

// What an exec's result makes of the client: the bytes for each stream (notes included) and the
// status it ends with.
struct ExecEnd {
  std::string out;
  std::string err;
  int status = 0;
};
ExecEnd exec_end(const json::Value& result);

// Writes the exec's bytes to standard output and standard error and ends the process with its
// status; a reader that has gone costs the bytes, never the status.
[[noreturn]] void print_exec(const json::Value& result);

}  // namespace zc::cli::output
