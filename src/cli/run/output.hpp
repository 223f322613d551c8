// What `zc run` prints once the core has answered: the program's text and its end, ending the
// process like a shell would, or the one-line report of a started terminal.
#pragma once

#include <string>

#include "json/json.hpp"

namespace zc::cli::output {

// The waited-run text (its final line feed included) and the exit status that goes with it.
struct RunEnd {
  std::string text;
  int status = 0;
};
RunEnd run_end(const json::Value& result);

// Writes the waited-run text to standard output and ends the process with its status.
[[noreturn]] void print_run(const json::Value& result);

// "t3 started", with what became of a template's first message.
std::string started_text(const json::Value& result);

// The status a process can end with for a program's code: its low byte, or 1 when the code is
// not 0 but its low byte is.
int exit_status(int64_t code);

}  // namespace zc::cli::output
