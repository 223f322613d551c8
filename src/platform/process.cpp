/*
 * Starts programs by fork and exec and observes their end. The spawn functions build argument
 * lists, environment and descriptors first, then hand start_child a lambda that runs in the child.
 * A close-on-exec pipe joins the two sides: an errno written to it means failure, a close without
 * one means the exec worked. Descriptors pass through above_stdio beforehand, so the child can lay
 * out 0 to 2 and then close the rest. For spawn_on_pty and spawn_helper a ProcessHandle then holds
 * the pid unreaped, which keeps signals to its group from reaching a stranger.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/split.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "platform/identity.hpp"

extern char** environ;

namespace zc::platform {

namespace {

// Moves an fd of ours above the standard three, so a child's dup2 onto 0..2 never meets it.
SysResult<Fd> above_stdio(Fd fd) {
  if (!fd) return sys_fail(errno);
  if (fd.get() > 2) return fd;
  Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return sys_fail(errno);
  return moved;
}

// Closes every fd from `from` up, except `keep`. Async-signal-safe (raw syscalls only).
void close_fds_from(int from, int keep, int max_fd) {
#ifdef SYS_close_range
  auto range = [](unsigned lo, unsigned hi) { return ::syscall(SYS_close_range, lo, hi, 0U); };
  bool ok = true;
  // The kept fd splits the range in two: from 3 with 7 kept closes 3 to 6, then 8 and up. With
  // `keep` equal to `from` the lower part is left out, since a range of 3 to 2 is an EINVAL.
  if (keep >= from) {
    if (keep > from) ok = range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1)) == 0;
    ok = ok && range(static_cast<unsigned>(keep + 1), ~0U) == 0;
  } else {
    ok = range(static_cast<unsigned>(from), ~0U) == 0;
  }
  if (ok) return;
#endif
  for (int fd = from; fd < max_fd; ++fd)
    if (fd != keep) ::close(fd);
}

// Every signal back to its default action and an empty mask. Async-signal-safe.
void reset_signals() {
  // An exec puts caught signals back to default by itself but passes on ignored ones and the mask,
  // so both are cleared here. sigaction refuses SIGKILL and SIGSTOP, which does no harm as their
  // action cannot be changed anyway.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Leaves by _exit rather than exit, so the parent's atexit handlers and unflushed stdio buffers,
// copied by the fork, do not run a second time in the child.
[[noreturn]] void child_fail(int pipe_fd, int err) {
  ssize_t ignored = ::write(pipe_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Reads the errno a child reports before its exec; 0 when the pipe closed without one.
int read_child_errno(int fd) {
  int err = 0;
  size_t got = 0;
  auto* p = reinterpret_cast<char*>(&err);
  while (got < sizeof err) {
    ssize_t n = ::read(fd, p + got, sizeof err - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Only a complete int counts as a report. A reported 0 becomes EIO, so a child that did write
  // one is never taken for one whose exec worked.
  return got == sizeof err ? (err ? err : EIO) : 0;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Forks a child that runs `child(report)`, which may only make system calls and ends in an exec
// or in child_fail(report, errno); returns once the child has exec'd or reported why it could
// not. A child that failed is reaped and its errno returned; otherwise its pid. `forked` hears of
// the pid as soon as fork returns.
template <class Child>
SysResult<pid_t> start_child(Child&& child, const std::function<void(pid_t)>& forked = {}) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return sys_fail(errno);
  // Both ends get an owner before either result is checked, so a failure with one does not leak
  // the other. The write end must sit above 2 or the child's dup2 calls would overwrite it.
  auto rd = above_stdio(Fd(ends[0]));
  auto wr = above_stdio(Fd(ends[1]));
  if (!rd) return std::unexpected(std::move(rd.error()));
  if (!wr) return std::unexpected(std::move(wr.error()));
  const pid_t pid = ::fork();
  // Runs before the outcome of the exec is known, so it also hears the pid of a child that then
  // fails and is reaped.
  if (pid > 0 && forked) forked(pid);
  if (pid == 0) {
    child(wr->get());
    ::_exit(127);
  }
  // Saved now because closing the write end may change errno. That close has to come before the
  // read below: while the parent holds a write end itself, the pipe never reaches its end.
  const int fork_errno = errno;
  wr->reset();
  if (pid < 0) return sys_fail(fork_errno);
  if (int err = read_child_errno(rd->get()); err != 0) {
    reap(pid);
    return sys_fail(err);
  }
  return pid;
}

int max_fd_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
    return static_cast<int>(rl.rlim_cur);
  return 65536;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// With the process in /home, "src" gives /home/src, "/srv" stays and an empty cwd gives /home. If
// getcwd fails, "." stands in and the result is relative.
std::string base_dir(const std::string& cwd) {
  if (!cwd.empty() && cwd.front() == '/') return cwd;
  char buf[4096];
  std::string here = ::getcwd(buf, sizeof buf) ? buf : ".";
  if (cwd.empty()) return here;
  return here + "/" + cwd;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_regular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ExitStatus exit_status_from_wait(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

ProcessHandle::~ProcessHandle() {
  if (pid_ <= 0) return;
  pid_t r;
  do {
    r = ::waitpid(pid_, nullptr, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return;
  // Still running (one we may not signal, say): reap it when it ends, without holding anyone up.
  std::thread([pid = pid_] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

SysResult<ExitStatus> ProcessHandle::wait_exit() const {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place, so the pid stays taken and the call can be repeated with
    // the same answer. For a death by signal, si_status is the signal number.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) {
      ExitStatus s;
      if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
      } else {
        s.signal = info.si_status;
      }
      return s;
    }
    if (errno == EINTR) continue;
    return sys_fail(errno);
  }
}

std::optional<std::string> resolve_program(const std::string& argv0, const std::string& cwd,
                                           const EnvMap& env) {
  // The execute bit is not checked for a path, so a regular file without it passes here and fails
  // at the exec with EACCES instead of as not found.
  if (argv0.find('/') != std::string::npos) {
    std::string path = argv0.front() == '/' ? argv0 : join(base_dir(cwd), argv0);
    if (is_regular(path)) return path;
    return std::nullopt;
  }
  if (argv0.empty()) return std::nullopt;
  std::string path_var;
  if (auto it = env.find("PATH"); it != env.end()) path_var = it->second;
  for (const std::string_view field : base::Split(path_var, ':')) {
    const std::string entry(field);
    std::string dir = entry.empty() ? base_dir(cwd) : (entry.front() == '/' ? entry : join(base_dir(cwd), entry));
    std::string candidate = join(dir, argv0);
    // AT_EACCESS tests with the effective ids, as the exec will; a directory or a file that may
    // not be run does not end the search.
    if (is_regular(candidate) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
      return candidate;
  }
  return std::nullopt;
}

SysResult<StartedProgram> spawn_on_pty(const PtyProgram& program) {
  if (program.argv.empty()) return sys_fail(EINVAL, SysErrc::os, "empty argv");
  const std::string& argv0 = program.argv.front();
  bool bad = has_nul(program.cwd);
  for (const auto& a : program.argv) bad = bad || has_nul(a);
  // A NUL would cut the C string short, and a name holding '=' would split elsewhere: name "A=B"
  // with value "c" gives A=B=c, read back as A with value B=c.
  for (const auto& [k, v] : program.env) bad = bad || has_nul(k) || has_nul(v) || k.empty() || k.find('=') != std::string::npos;
  if (bad) return sys_fail(EINVAL);

  auto path = resolve_program(argv0, program.cwd, program.env);
  if (!path) return sys_fail(ENOENT, SysErrc::os, argv0 + ": not found on PATH");

  // Everything the child needs is made here: after fork it may only make system calls.
  std::vector<char*> argv;
  argv.reserve(program.argv.size() + 1);
  for (const auto& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_lines;
  env_lines.reserve(program.env.size());
  for (const auto& [k, v] : program.env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_lines.size() + 1);
  for (auto& e : env_lines) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = program.cwd.empty() ? base_dir("") : program.cwd;
  const int max_fd = max_fd_limit();
  const pid_t parent = ::getpid();
  const int death_signal = program.parent_death_signal;

  auto pty = Pty::open();
  if (!pty) return std::unexpected(std::move(pty.error()));
  if (auto r = pty->resize(program.cols, program.rows); !r) return std::unexpected(std::move(r.error()));
  auto opened = pty->open_slave();
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto slave_fd = above_stdio(std::move(*opened));
  if (!slave_fd) return std::unexpected(std::move(slave_fd.error()));
  const int slave = slave_fd->get();

  auto pid = start_child([&](int report) {
    // setsid comes first because only a session leader without a controlling terminal can take one
    // with TIOCSCTTY. It also makes the child's pid the id of its session and group.
    if (::setsid() < 0) child_fail(report, errno);
    if (death_signal != 0) {
      ::prctl(PR_SET_PDEATHSIG, death_signal);
      // A parent that ended between fork and prctl triggers no signal, so the changed parent pid
      // is the only trace; nobody is left to read a report.
      if (::getppid() != parent) ::_exit(127);
    }
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) child_fail(report, errno);
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(slave, fd) < 0) child_fail(report, errno);
    // The dup2 copies lack close-on-exec, so 0 to 2 survive the exec. `report` is spared because
    // chdir and exec can still fail; its own close-on-exec flag closes it on success.
    close_fds_from(3, report, max_fd);
    reset_signals();
    if (::chdir(cwd.c_str()) != 0) child_fail(report, errno);
    ::execve(path->c_str(), argv.data(), envp.data());
    child_fail(report, errno);
  }, program.forked);
  if (!pid) return std::unexpected(std::move(pid.error()));
  StartedProgram started;
  started.process = std::make_shared<ProcessHandle>(*pid);
  started.pty = std::make_shared<Pty>(std::move(*pty));
  return started;
}

// A pgid of 1 would make this kill(-1), which signals every process it may, and 0 would hit the
// caller's own group, hence the bound.
bool signal_group(pid_t pgid, int sig) { return pgid > 1 && ::kill(-pgid, sig) == 0; }

EnvMap login_environment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Searching from index 1 demands a name of at least one byte: "=x" is skipped.
    size_t eq = kv.find('=', 1);
    if (eq == std::string_view::npos) continue;
    std::string_view name = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    env.emplace(std::string(name), std::string(value));
  }
  for (const char* k : {"SSH_TTY", "SSH_CLIENT", "SSH_CONNECTION"}) env.erase(std::string(k));
  User u = current_user();
  auto fill = [&](const char* key, const std::string& value) {
    if (!value.empty() && !env.contains(std::string_view(key))) env.emplace(key, value);
  };
  fill("HOME", u.home);
  fill("USER", u.name);
  fill("LOGNAME", u.name);
  fill("SHELL", u.shell);
  return env;
}

std::vector<std::string> shell_argv(const std::string& line) { return {"/bin/sh", "-c", line}; }

std::string sh_quote(std::string_view arg) {
  auto plain = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("_-./:=@%+,").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); }))
    return std::string(arg);
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'. An empty argument becomes ''.
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

pid_t current_pid() { return ::getpid(); }

void share_one_heap() { (void)::mallopt(M_ARENA_MAX, 1); }

void return_free_memory() { (void)::malloc_trim(0); }

void exit_now(int code) { ::_exit(code); }

SysResult<std::string> current_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return sys_fail(errno);
  return std::string(buf, static_cast<size_t>(n));
}

SysResult<std::shared_ptr<ProcessHandle>> spawn_helper(const std::string& exe, const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& env, int input) {
  std::vector<std::string> argv_s = argv, env_s = env;
  std::vector<char*> av, ev;
  for (auto& a : argv_s) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env_s) ev.push_back(e.data());
  ev.push_back(nullptr);
  const int max_fd = max_fd_limit();

  // A duplicate, so the caller keeps its own `input` open; at 3 or above it cannot be overwritten
  // by the dup2 calls in the child.
  auto in = above_stdio(Fd(::fcntl(input, F_DUPFD_CLOEXEC, 3)));
  if (!in) return std::unexpected(std::move(in.error()));
  auto null = above_stdio(Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null) return std::unexpected(std::move(null.error()));
  const int in_fd = in->get(), null_fd = null->get();

  auto pid = start_child([&](int report) {
    if (::setsid() < 0) child_fail(report, errno);
    if (::dup2(in_fd, 0) < 0 || ::dup2(null_fd, 1) < 0) child_fail(report, errno);
    close_fds_from(3, report, max_fd);
    reset_signals();
    ::execve(exe.c_str(), av.data(), ev.data());
    child_fail(report, errno);
  });
  if (!pid) return std::unexpected(std::move(pid.error()));
  return std::make_shared<ProcessHandle>(*pid);
}

SysResult<void> spawn_detached(const std::string& exe, const std::vector<std::string>& args,
                               const std::string& log_path, const std::string& cwd) {
  std::vector<std::string> env_lines;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("ZC_SCOPE=") || kv.starts_with("ZC_RUNTIME=")) continue;
    env_lines.emplace_back(kv);
  }
  env_lines.emplace_back("ZC_RUNTIME=1");
  std::vector<char*> envp;
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  argv_s.push_back(exe);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int max_fd = max_fd_limit();

  // Opened before the fork, so a refusal comes back with its path and a relative log_path is taken
  // from the caller's folder, not from `cwd`.
  auto opened = open_own_append(log_path);
  if (!opened) return std::unexpected(naming_refusal(log_path, std::move(opened.error())));
  auto log = above_stdio(std::move(*opened));
  if (!log) return std::unexpected(std::move(log.error()));
  auto null = above_stdio(Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null) return std::unexpected(std::move(null.error()));
  const int log_fd = log->get(), null_fd = null->get();

  auto first = start_child([&](int report) {
    if (::setsid() < 0) child_fail(report, errno);
    pid_t second = ::fork();
    if (second < 0) child_fail(report, errno);
    // Both children hold the pipe's write end, so the first one's exit does not end the parent's
    // read; the grandchild's exec or its reported errno does.
    if (second > 0) ::_exit(0);
    // The grandchild: not a session leader, so it can never gain a controlling terminal.
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) child_fail(report, errno);
    close_fds_from(3, report, max_fd);
    reset_signals();
    // A background process pins no folder a client happened to run in.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0 && ::chdir("/") != 0) child_fail(report, errno);
    ::execve(argv[0], argv.data(), envp.data());
    child_fail(report, errno);
  });
  if (!first) return std::unexpected(std::move(first.error()));
  // The first child ends as soon as it has started the second; the second is never waited for.
  reap(*first);
  return {};
}

}  // namespace zc::platform
