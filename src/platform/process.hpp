// Programs: starting a program on a pty in a session of its own, the search for the file to run,
// waiting for its end, the environment of new terminals, and the detached start of our own
// background processes. Ending what a program started is in proc.hpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/pty.hpp"

namespace zc::platform {

using EnvMap = std::map<std::string, std::string, std::less<>>;

// How a program ended: an exit gives `code`, a signal gives `signal`; never both.
struct ExitStatus {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
// Decodes a wait status.
ExitStatus exit_status_from_wait(int status);

// A started child of ours. Its pid stays reserved (and so do the process group and session it
// leads) until the handle goes: waiting only observes the end, the destructor reaps (at once when
// the process has ended, else on a thread of its own, so dropping a handle never blocks). Keep it
// alive, shared, for as long as anything may signal the program's group or session.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t pid) : pid_(pid) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  pid_t pid() const noexcept { return pid_; }
  // Blocks until the process has ended, without reaping it.
  SysResult<ExitStatus> wait_exit() const;

 private:
  pid_t pid_;
};

// What to start on a pty.
struct PtyProgram {
  std::vector<std::string> argv;  // argv[0] as given: searched on PATH unless it holds a '/'
  std::string cwd;                // working directory; relative argv[0] paths resolve against it
  EnvMap env;                     // the complete environment; PATH is looked up here
  uint16_t cols = 80;
  uint16_t rows = 24;
  // Signal the program gets when the thread that started it ends (0: none). Only for a caller
  // that starts programs from a thread living as long as the process.
  int parent_death_signal = 0;
  // Called in the parent as soon as the child exists, with its pid (the session's id), before the
  // program runs: whatever must know the session hears of it before the program can act.
  std::function<void(pid_t)> forked;
};

struct StartedProgram {
  std::shared_ptr<ProcessHandle> process;
  std::shared_ptr<Pty> pty;
};

// Starts the program in a new session whose controlling terminal is a new pty. The error's
// message is "empty argv", "{argv0}: not found on PATH", or "{strerror} (os error {errno})" for
// a failing system call (exec and chdir failures of the child included). Nothing stays open on
// failure and a child that failed is reaped.
SysResult<StartedProgram> spawn_on_pty(const PtyProgram& program);

// The file to run for argv[0]: a name holding '/' is a path, relative to cwd, that must name an
// existing regular file; any other name is searched in the PATH of `env` (an empty entry meaning
// cwd) for a regular executable file. The result is absolute when cwd is.
std::optional<std::string> resolve_program(const std::string& argv0, const std::string& cwd,
                                           const EnvMap& env);

// Sends `sig` to a process group; false when nothing received it.
bool signal_group(pid_t pgid, int sig);

// The environment for new terminals: this process's own environment without SSH_TTY, SSH_CLIENT
// and SSH_CONNECTION, with HOME, USER, LOGNAME and SHELL filled in from the passwd entry when
// missing. Entries whose name or value is not UTF-8 are left out.
EnvMap login_environment();

// The argument list that runs one shell line: ["/bin/sh", "-c", line].
std::vector<std::string> shell_argv(const std::string& line);

// One argument quoted for a POSIX shell command line (the ssh command lines of other machines):
// unchanged when it is non-empty and made only of letters, digits and "_-./:=@%+,"; otherwise
// between single quotes, each single quote written as '\''.
std::string sh_quote(std::string_view arg);

// This process's id.
pid_t current_pid();

// Keeps every thread's allocations in one heap. A process whose many threads each pass buffers on to
// another thread otherwise leaves a heap per thread holding freed memory it never gives back.
void share_one_heap();

// Gives the heap's free memory back to the system, after a large backlog has gone.
void return_free_memory();

// Ends this process at once with `code`: no destructors, no atexit handlers, no flush.
[[noreturn]] void exit_now(int code);

// The running executable's path (/proc/self/exe).
SysResult<std::string> current_exe();

// Starts `exe` as a child of ours in a session of its own, with `input` as its standard input,
// /dev/null as its standard output, our standard error, every other fd closed and signals reset;
// `argv` and `env` as given (argv[0] is only its name). An exec failure of the child comes back as
// its errno, like every other failure.
SysResult<std::shared_ptr<ProcessHandle>> spawn_helper(const std::string& exe, const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& env, int input);

// Starts `exe` with `args` as a detached background process: a double fork with setsid, stdin and
// stdout on /dev/null, stderr appended to `log_path` (created 0600), every other fd closed, signals
// reset, this process's environment with ZC_SCOPE removed and ZC_RUNTIME=1, the working directory
// `cwd` (unchanged when empty; "/" when `cwd` cannot be entered). It is never waited for. An exec
// failure of the new process comes back as its errno, like every other failure.
SysResult<void> spawn_detached(const std::string& exe, const std::vector<std::string>& args,
                               const std::string& log_path, const std::string& cwd = {});

}  // namespace zc::platform
