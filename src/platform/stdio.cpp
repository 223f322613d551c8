/*
 * Wraps the read, standard-error and environment calls, turning a failed read or setenv into a
 * SysError built from errno.
 */
#include "platform/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/console.hpp"

namespace zc::platform {

SysResult<size_t> read_fd_some(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return sys_fail(errno);
  }
}

void log_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  (void)write_fd_all(kStderr, whole);
}

SysResult<void> set_env_var(const std::string& name, const std::string& value) {
  // setenv takes C strings, so a NUL inside either one would silently cut it short; an empty value
  // is allowed.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos)
    return sys_fail(EINVAL);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return sys_fail(errno);
  return {};
}

}  // namespace zc::platform
