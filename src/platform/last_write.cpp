/*
 * With SIGPIPE ignored, a vanished reader becomes a write error, which is dropped.
 */
#include "platform/last_write.hpp"

#include <csignal>

#include "platform/console.hpp"

namespace zc::platform {

void write_last(int fd, std::string_view bytes) {
  ::signal(SIGPIPE, SIG_IGN);
  (void)write_fd_all(fd, bytes);
}

}  // namespace zc::platform
