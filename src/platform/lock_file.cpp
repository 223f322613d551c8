/*
 * Opens, locks, rewrites and renames by separate calls that share no state, so the caller keeps
 * the order: the descriptor comes from open_lock_file, lock_first_byte must return 0 on it, and
 * only then may replace_content empty the file.
 */
#include "platform/lock_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/own_files.hpp"

namespace zc::platform {

// A link or a file of another owner in the lock's place is refused, never written through.
SysResult<Fd> open_lock_file(const std::string& path) {
  auto fd = open_own_write(path);
  if (!fd) return std::unexpected(naming_refusal(path, std::move(fd.error())));
  return fd;
}

int lock_first_byte(int fd) {
  // Zeroed because F_OFD_SETLK wants l_pid to be 0 and fails with EINVAL otherwise.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool lock_is_held_elsewhere(int err) {
  return err == EAGAIN || err == EACCES;
}

SysResult<void> replace_content(int fd, std::string_view bytes) {
  if (::ftruncate(fd, 0) != 0) return sys_fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    // A short write resumes at `done`: 10 bytes with 4 written leaves 6 for offset 4.
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) return sys_fail(0, SysErrc::os, "failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

SysResult<void> rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sys_fail(errno);
  return {};
}

}  // namespace zc::platform
