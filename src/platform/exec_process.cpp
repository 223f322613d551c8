#include "platform/exec_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/proc.hpp"

namespace zc::platform {

namespace {

// What the child reads. It shares our memory until its exec, so it only reads these and writes
// `err`; everything is made before the clone.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int fds[3];
  pid_t parent;
  int max_fd;
  int err;
};

// The kernel's own sigaction record: the child resets handlers with the raw call, since the C
// library's wrapper (or a sanitizer's) may touch memory the child shares with us.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Runs in the child on its own stack, in our address space, until its exec: raw system calls only,
// no sanitizer instrumentation, no allocation, no lock.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] int exec_child(void* raw) {
  auto* a = static_cast<ChildArgs*>(raw);
  KernelSigaction dfl{};
  uint64_t none = 0;
  if (::syscall(SYS_setsid) < 0) goto failed;
  // The core going away ends the command; a core that went before this line is seen at once.
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::syscall(SYS_getppid) != a->parent) ::syscall(SYS_exit_group, 127);
  for (int fd = 0; fd < 3; ++fd)
    if (::syscall(SYS_dup3, a->fds[fd], fd, 0) < 0) goto failed;
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < a->max_fd; ++fd) ::syscall(SYS_close, fd);
  }
  for (int s = 1; s < 65; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, sizeof none);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (::syscall(SYS_chdir, a->cwd) < 0) goto failed;
  ::syscall(SYS_execve, a->path, a->argv, a->envp);
failed:
  a->err = errno ? errno : EIO;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

constexpr size_t kChildStack = 64 * 1024;

// One stack per starting thread: the caller is suspended until the child has exec'd or failed, so
// two children of one thread never use it at once.
void* child_stack_top() {
  thread_local void* base = nullptr;
  if (!base) {
    void* m = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    base = m;
  }
  return static_cast<char*>(base) + kChildStack;
}

SysResult<Fd> above_stdio(int raw) {
  Fd fd(raw);
  if (!fd) return sys_fail(errno);
  if (fd.get() > 2) return fd;
  Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return sys_fail(errno);
  return moved;
}

struct Pipe {
  Fd read, write;
};

SysResult<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return sys_fail(errno);
  Fd keep_read(ends[0]), keep_write(ends[1]);
  auto r = above_stdio(keep_read.release());
  if (!r) return std::unexpected(std::move(r.error()));
  auto w = above_stdio(keep_write.release());
  if (!w) return std::unexpected(std::move(w.error()));
  return Pipe{std::move(*r), std::move(*w)};
}

SysResult<void> set_nonblocking(const Fd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return sys_fail(errno);
  return {};
}

int open_fd_limit() {
  long n = ::sysconf(_SC_OPEN_MAX);
  return n > 0 && n < 65536 ? static_cast<int>(n) : 65536;
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  return s;
}

void reap_pid(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace

ExecChild::~ExecChild() {
  if (pid_ <= 0) return;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (r != 0 && errno == EINTR);
  if (r != 0 || info.si_pid != 0) return;
  try {
    std::thread([pid = pid_] { reap_pid(pid); }).detach();
  } catch (const std::system_error&) {
    reap_pid(pid_);
  }
}

std::optional<ExitStatus> ExecChild::ended() const {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  return status_of(info);
}

SysResult<ExitStatus> ExecChild::wait_ended() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return sys_fail(errno);
  }
  return status_of(info);
}

void ExecChild::reap() {
  if (pid_ <= 0) return;
  reap_pid(pid_);
  pid_ = -1;
}

SysResult<StartedExec> start_exec(const ExecCommand& command) {
  if (command.argv.empty()) return sys_fail(EINVAL, SysErrc::os, "empty argv");
  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(command.env.size() + 1);
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  StartedExec started;
  Fd child_in;
  if (command.input) {
    auto p = make_pipe();
    if (!p) return std::unexpected(std::move(p.error()));
    child_in = std::move(p->read);
    started.input = std::move(p->write);
    if (auto r = set_nonblocking(started.input); !r) return std::unexpected(std::move(r.error()));
  } else {
    auto null = above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null) return std::unexpected(std::move(null.error()));
    child_in = std::move(*null);
  }
  auto out = make_pipe();
  if (!out) return std::unexpected(std::move(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(std::move(err.error()));
  started.output = std::move(out->read);
  started.errors = std::move(err->read);
  if (auto r = set_nonblocking(started.output); !r) return std::unexpected(std::move(r.error()));
  if (auto r = set_nonblocking(started.errors); !r) return std::unexpected(std::move(r.error()));

  ChildArgs args{command.program.c_str(),
                 argv.data(),
                 envp.data(),
                 command.cwd.c_str(),
                 {child_in.get(), out->write.get(), err->write.get()},
                 ::getpid(),
                 open_fd_limit(),
                 0};
  void* stack = child_stack_top();
  if (!stack) return sys_fail(ENOMEM);

  // No handler of ours may run in the child while it shares our memory: every signal stays blocked
  // from before the clone until the child has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  const pid_t pid = ::clone(exec_child, stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return sys_fail(clone_errno);
  Fd exited(pidfd);
  if (args.err != 0) {
    reap_pid(pid);
    return sys_fail(args.err);
  }
  started.child = std::make_unique<ExecChild>(pid);
  started.exited = std::move(exited);
  started.started = start_time(pid).value_or(0);
  return started;
}

SysResult<void> create_empty_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return sys_fail(errno);
  return {};
}

}  // namespace zc::platform
