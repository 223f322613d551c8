#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zc::platform {

std::expected<Pty, int> Pty::open() {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto fail = [fd]() {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  };
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0) return fail();
  char name[128];
  if (int e = ::ptsname_r(fd, name, sizeof name); e != 0) {
    errno = e;
    return fail();
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return fail();
  // Programs' text is UTF-8: let the line discipline erase whole characters.
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    t.c_iflag |= IUTF8;
    ::tcsetattr(fd, TCSANOW, &t);
  }
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel < 0) return fail();
  return Pty(fd, cancel, name);
}

Pty::Pty(Pty&& o) noexcept
    : master_(std::exchange(o.master_, -1)),
      cancel_(std::exchange(o.cancel_, -1)),
      slave_path_(std::move(o.slave_path_)) {}

Pty& Pty::operator=(Pty&& o) noexcept {
  if (this != &o) {
    if (master_ >= 0) ::close(master_);
    if (cancel_ >= 0) ::close(cancel_);
    master_ = std::exchange(o.master_, -1);
    cancel_ = std::exchange(o.cancel_, -1);
    slave_path_ = std::move(o.slave_path_);
  }
  return *this;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
  if (cancel_ >= 0) ::close(cancel_);
}

void Pty::cancel() const {
  uint64_t one = 1;
  ssize_t n = ::write(cancel_, &one, sizeof one);
  (void)n;
}

bool Pty::cancelled() const {
  pollfd p{cancel_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::expected<int, int> Pty::open_slave() const {
  int fd = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<void, int> Pty::resize(uint16_t cols, uint16_t rows, uint16_t px_width,
                                     uint16_t px_height) const {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ws.ws_xpixel = px_width;
  ws.ws_ypixel = px_height;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return std::unexpected(errno);
  return {};
}

PtyIo Pty::read(void* buf, size_t len) const {
  for (;;) {
    if (cancelled()) return {0, 0};
    ssize_t n = ::read(master_, buf, len);
    if (n > 0) return {static_cast<size_t>(n), 0};
    if (n == 0) return {0, 0};
    if (errno == EINTR) continue;
    if (errno == EIO) return {0, 0};
    if (errno != EAGAIN) return {0, errno};
    pollfd p[2] = {{master_, POLLIN, 0}, {cancel_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return {0, errno};
  }
}

PtyIo Pty::read_ready(void* buf, size_t len) const {
  PtyIo first = read(buf, len);
  if (first.bytes == 0) return first;
  size_t got = first.bytes;
  auto* p = static_cast<char*>(buf);
  while (got < len) {
    ssize_t n = ::read(master_, p + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // nothing ready (EAGAIN), or the end, which the next call reports
  }
  return {got, 0};
}

PtyIo Pty::write_all(std::string_view data) const {
  size_t done = 0;
  while (done < data.size()) {
    if (cancelled()) return {done, ECANCELED};
    ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return {done, EIO};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {done, errno};
    pollfd p[2] = {{master_, POLLOUT, 0}, {cancel_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return {done, errno};
    // A hung-up pty never drains; report it the way the write itself would.
    if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[0].revents & POLLOUT)) return {done, EIO};
  }
  return {done, 0};
}

PtyIo Pty::try_write(std::string_view data) const {
  for (;;) {
    ssize_t n = ::write(master_, data.data(), data.size());
    if (n >= 0) return {static_cast<size_t>(n), 0};
    if (errno == EINTR) continue;
    return {0, errno};
  }
}

pid_t Pty::foreground_group() const {
  pid_t g = ::tcgetpgrp(master_);
  return g > 0 ? g : -1;
}

}  // namespace zc::platform
