// The local process of a line to another machine's core (ssh, or a machine's own command run by
// sh): started on three pipes in a session of its own, so it never has a controlling terminal to
// prompt on, and ended together with everything in its process group.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/exec_process.hpp"

namespace zc::platform {

// Starts `argv` in a new session without a controlling terminal: pipes for its stdin, stdout and
// stderr (non-blocking on our side) and no other fd, this process's environment and working
// folder, every signal at its default. argv[0] holding a "/" is a path; any other name is searched
// on this process's PATH. A name that cannot be found (an empty one too) fails with ENOENT before
// anything starts. Call it from a thread that lives as long as the process: the line gets SIGKILL
// when that thread ends.
SysResult<StartedExec> start_line_process(const std::vector<std::string>& argv);

// Ends a line process that may still run: SIGTERM to its process group now, SIGKILL to the group
// once the process has ended or `grace` has passed, whichever comes first, then reaps it by its
// pid. Never blocks the caller: the wait runs on a thread of its own.
void end_line_process(std::unique_ptr<ExecChild> child,
                      std::chrono::milliseconds grace = std::chrono::seconds(1));

}  // namespace zc::platform
