/*
 * Writes whole buffers to a descriptor and sets up signals; block_termination_signals must run
 * before other threads start and before wait_for_termination.
 */
#include "platform/console.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zc::platform {

namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SysResult<void> write_fd_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    // A write that takes nothing would repeat forever, so it ends as an I/O error.
    if (n == 0) return sys_fail(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

void set_daemon_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
}

void block_termination_signals() {
  const sigset_t set = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_termination() {
  // The same set that was blocked: an unblocked signal could take its default action and end the
  // process before sigwait gets it.
  const sigset_t set = termination_signals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) == 0) return sig;
  }
}

}  // namespace zc::platform
