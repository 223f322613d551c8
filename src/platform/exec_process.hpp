// One-off commands: a program started on pipes in a session of its own, whose end is seen through
// a pollable descriptor before anything reaps it, so its id (and its group's and session's) stays
// reserved until whatever it started has been ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace zc::platform {

struct ExecCommand {
  std::string program;            // the file to run (resolve_program's answer)
  std::vector<std::string> argv;  // argv[0] as the program sees it
  std::string cwd;
  std::vector<std::string> env;  // the complete environment, "NAME=value"
  bool input = false;            // stdin from a pipe; else from /dev/null
};

// A started command we have not reaped yet. Dropping it reaps: at once when the command has
// ended, else on a thread of its own once it does.
class ExecChild {
 public:
  explicit ExecChild(pid_t pid) : pid_(pid) {}
  ExecChild(const ExecChild&) = delete;
  ExecChild& operator=(const ExecChild&) = delete;
  ~ExecChild();

  pid_t pid() const noexcept { return pid_; }
  // How it ended, without reaping; none while it runs.
  std::optional<ExitStatus> ended() const;
  // Blocks until it has ended, without reaping.
  SysResult<ExitStatus> wait_ended() const;
  // Blocks until it has ended and reaps it: from here on its id may be given to another process.
  void reap();

 private:
  pid_t pid_;
};

struct StartedExec {
  std::unique_ptr<ExecChild> child;
  Fd exited;                   // readable once the command has ended (a pidfd), for a poller
  Fd input;                    // the write end of its stdin, non-blocking; invalid without input
  Fd output;                   // the read ends of its stdout and stderr, non-blocking
  Fd errors;
  uint64_t started = 0;        // its start time in clock ticks since boot (for end_session)
};

// Starts the command in a new session without a controlling terminal: stdin, stdout and stderr its
// only open fds, every signal at its default and none blocked, SIGKILL when the calling thread
// ends (so call it from a thread that lives as long as the process), then `cwd` and exec. The core's
// pages are not copied: the child shares them until its exec, touching nothing but system calls.
// A failure of the child before its exec (chdir, exec) comes back as its errno.
SysResult<StartedExec> start_exec(const ExecCommand& command);

// Creates (or truncates) an empty file, 0600, never through a symbolic link.
SysResult<void> create_empty_file(const std::string& path);

}  // namespace zc::platform
