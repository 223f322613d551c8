/*
 * Reads a whole regular file up to a limit, reporting a wrong kind or size as a status and system
 * failures as errors. The checks before opening are repeated on what was opened or read, since the
 * path or file can change in between.
 */
#include "platform/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.hpp"

namespace zc::platform {

SysResult<LocalFile> read_local_file(const std::string& path, uint64_t limit) {
  if (path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sys_fail(errno);
  if (!S_ISREG(st.st_mode)) return LocalFile{LocalFile::Status::not_regular, {}};
  if (static_cast<uint64_t>(st.st_size) > limit) return LocalFile{LocalFile::Status::too_large, {}};
  // Non-blocking all the same: the path may have been swapped for a FIFO since the check.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return sys_fail(errno);
  if (::fstat(fd.get(), &st) != 0) return sys_fail(errno);
  if (!S_ISREG(st.st_mode)) return LocalFile{LocalFile::Status::not_regular, {}};
  LocalFile out;
  // One byte past the limit tells too large from exactly full: with limit 10, an 11th byte gives
  // too_large.
  const uint64_t want = limit + 1;
  // The spare byte lets a 100-byte file reach its end without growing the buffer.
  out.bytes.resize(static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(st.st_size) + 1)));
  size_t got = 0;
  while (got < want) {
    // A file reporting size 0 but holding data starts with 1 byte, then grows to 4098, capped at
    // `want`.
    if (got == out.bytes.size())
      out.bytes.resize(static_cast<size_t>(std::min<uint64_t>(want, got * 2 + 4096)));
    const ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.bytes.resize(got);
  if (got > limit) return LocalFile{LocalFile::Status::too_large, {}};
  return out;
}

}  // namespace zc::platform
