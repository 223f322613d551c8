/*
 * Asks the terminal driver for its window size, taking zero columns as unknown.
 */
#include "platform/winsize.hpp"

#include <sys/ioctl.h>

namespace zc::platform {

std::optional<uint16_t> terminal_columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

}  // namespace zc::platform
