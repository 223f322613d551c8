/*
 * Thin wrappers over single system calls, with errno turned into a failed result where one can be
 * reported; the wait alone loops.
 */
#include "platform/client_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zc::platform {

uint32_t parent_pid() {
  pid_t p = ::getppid();
  return p > 0 ? static_cast<uint32_t>(p) : 0;
}

uint32_t effective_uid() { return static_cast<uint32_t>(::geteuid()); }

SysResult<uint32_t> owner_uid(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys_fail(errno);
  return static_cast<uint32_t>(st.st_uid);
}

void default_sigpipe() { ::signal(SIGPIPE, SIG_DFL); }

SysResult<bool> wait_readable(const Socket& s, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so interrupted polls do not lengthen the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // poll takes a negative timeout as endless; zero gives one last check after the deadline has
    // passed.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{s.fd(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hangup or socket error also counts as readable, and the next read meets it.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return sys_fail(errno);
  }
}

void shutdown_sending(const Socket& s) noexcept {
  if (s.valid()) ::shutdown(s.fd(), SHUT_WR);
}

}  // namespace zc::platform
