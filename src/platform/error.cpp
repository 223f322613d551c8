/*
 * Puts errors into words only when asked: until then the errno stays a number, and strerror's text
 * is copied at once into a string.
 */
#include "platform/error.hpp"

#include <cstring>

namespace zc::platform {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string SysError::message() const {
  if (!detail.empty()) return detail;
  switch (code) {
    case SysErrc::timed_out:
      return "timed out";
    case SysErrc::truncated:
      return "unexpected end of data";
    default:
      return os_error_text(err);
  }
}

}  // namespace zc::platform
