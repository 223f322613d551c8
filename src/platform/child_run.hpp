// Running another program to its end as the client does (curl, tar, a build asked for its
// version): its standard streams as the caller chooses, waited for, its output captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace zc::platform {

// Where one standard stream of the program goes.
enum class Stream : uint8_t { inherit, null, capture };

struct ChildRun {
  std::string program;            // a path (used as it is), or a name searched on PATH
  std::vector<std::string> args;  // the arguments after argv[0], which is `program`
  bool search_path = false;       // look `program` up on PATH when it holds no "/"
  Stream in = Stream::inherit;    // capture is not offered for standard input
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  // When set, standard input is a pipe these bytes are written into by a thread of their own (so
  // a program that reads nothing, or leaves early, never stalls the reading of its output); a
  // failed write only closes the pipe.
  std::optional<std::string> input;
  // Set in the program's environment on top of this process's ("NAME=value" each).
  std::vector<std::string> env_add;
};

struct ChildEnd {
  ExitStatus status;
  std::string out;  // what it wrote on a captured standard output
  std::string err;  // and on a captured standard error
};

// Starts the program with this process's environment, every signal at its default and none
// blocked, and waits for it. A program that cannot be started (missing, not executable) is the
// failure, with the errno of the attempt.
SysResult<ChildEnd> run_to_end(const ChildRun& run);

}  // namespace zc::platform
