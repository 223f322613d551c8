// What /proc tells about this user's processes: the members of a program's session or scope, when a
// process started, and the sweeps that end or hang up everything a program started, whoever the
// processes' parents now are.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zc::platform {

// Ends everything a program started: SIGKILL to its process group, then to every process of this
// uid whose session is the program's or whose environment holds ZC_SCOPE=`scope` (when scope is
// not empty), scanning /proc until none is left (a few rounds at most). `session` is the program's
// pid; the caller keeps its ProcessHandle alive so the id cannot have been reused. A session of 0
// ends only the carriers of the scope. A process that started before `since` (clock ticks since
// boot, as start_time gives) cannot have been started by the program, so with the program's own
// start time only newer processes have their environment read.
void end_session(pid_t session, const std::string& scope, uint64_t since = 0);

// How many processors this process may run on (its affinity, which a pinned process has fewer of
// than the machine); at least 1.
unsigned usable_cpus();

// When process `pid` started (clock ticks since boot; a zombie's too), none when there is no such
// process. With the pid it names one process for good: a process given the same pid later starts
// later.
std::optional<uint64_t> start_time(pid_t pid);

// Hangs a session up the way closing its terminal would: SIGHUP then SIGCONT to every process of
// this uid in the session.
void hangup_session(pid_t session);

// The pids of this uid's processes in `session`, and those whose environment holds
// ZC_SCOPE=`scope` (scope empty: none of the latter) among the processes started at `since` or later.
std::vector<pid_t> session_members(pid_t session, const std::string& scope, uint64_t since = 0);

// What a process runs and where, as /proc shows it, every text converted to UTF-8 lossily.
struct ProcessView {
  std::string name;               // the executable's file name; its comm when the link is unreadable
  std::vector<std::string> argv;  // the command line split at its NULs
  std::string cwd;
};
// None when the process is gone or its working directory cannot be read (another user's process,
// a zombie).
std::optional<ProcessView> view_process(pid_t pid);

// Whether the system is shutting down: /run/nologin exists (the marker systemd writes from the
// moment a shutdown is scheduled until it completes).
bool host_shutting_down();

}  // namespace zc::platform
