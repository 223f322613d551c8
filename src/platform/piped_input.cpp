#include "platform/piped_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zc::platform {

SysResult<std::string> read_at_most(int fd, uint64_t most) {
  constexpr uint64_t kChunk = 64 * 1024;
  std::string out;
  size_t got = 0;
  while (got < most) {
    // Grown a chunk at a time, so an empty pipe costs nothing and a bound of 8 MiB is not
    // allocated up front.
    if (got == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(most, got + kChunk)));
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace zc::platform
