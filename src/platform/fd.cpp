#include "platform/fd.hpp"

#include <unistd.h>

namespace zc::platform {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);  // Linux frees the fd even when close reports EINTR: never retry
  fd_ = fd;
}

}  // namespace zc::platform
