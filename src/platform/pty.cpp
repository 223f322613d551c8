/*
 * Runs the master side of a pseudo-terminal in non-blocking mode: the read and write loops try the
 * system call first and sleep in poll only after EAGAIN. Each of those sleeps also watches the
 * cancel eventfd. cancel() adds to its counter and nothing reads it back, so it stays readable and
 * one call ends present and later waits alike. read_ready builds on read, while try_write neither
 * waits nor looks at the cancel state.
 */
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

SysResult<Pty> Pty::open() {
  Fd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return sys_fail(errno);
  // Both must succeed before open_slave can work: the slave of a pty that is still locked cannot
  // be opened.
  if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return sys_fail(errno);
  char name[128];
  // ptsname_r returns the error number itself, so e is reported instead of errno.
  if (int e = ::ptsname_r(fd.get(), name, sizeof name); e != 0) return sys_fail(e);
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) != 0) return sys_fail(errno);
  // Programs' text is UTF-8: let the line discipline erase whole characters.
  termios t{};
  if (::tcgetattr(fd.get(), &t) == 0) {
    t.c_iflag |= IUTF8;
    ::tcsetattr(fd.get(), TCSANOW, &t);
  }
  Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel) return sys_fail(errno);
  return Pty(std::move(fd), std::move(cancel), name);
}

void Pty::cancel() const {
  uint64_t one = 1;
  ssize_t n = ::write(cancel_.get(), &one, sizeof one);
  (void)n;
}

bool Pty::cancelled() const {
  pollfd p{cancel_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

SysResult<Fd> Pty::open_slave() const {
  Fd fd(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return sys_fail(errno);
  return fd;
}

SysResult<void> Pty::resize(uint16_t cols, uint16_t rows, uint16_t px_width, uint16_t px_height) const {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ws.ws_xpixel = px_width;
  ws.ws_ypixel = px_height;
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return sys_fail(errno);
  return {};
}

SysResult<size_t> Pty::read(void* buf, size_t len) const {
  const int master = master_.get();
  for (;;) {
    if (cancelled()) return 0;
    ssize_t n = ::read(master, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return 0;
    if (errno != EAGAIN) return sys_fail(errno);
    // Once either descriptor wakes this, the loop starts over and tests cancelled() before it
    // reads, so a cancel wins over output that is still pending.
    pollfd p[2] = {{master, POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return sys_fail(errno);
  }
}

SysResult<size_t> Pty::read_ready(void* buf, size_t len) const {
  auto first = read(buf, len);
  if (!first || *first == 0) return first;
  size_t got = *first;
  auto* p = static_cast<char*>(buf);
  while (got < len) {
    // With len 4096, a first read of 1000 and then 500 ready, the next try gets EAGAIN and the
    // call returns 1500.
    ssize_t n = ::read(master_.get(), p + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // nothing ready (EAGAIN), or the end, which the next call reports
  }
  return got;
}

SysResult<void> Pty::write_all(std::string_view data) const {
  const int master = master_.get();
  size_t done = 0;
  while (done < data.size()) {
    // A cancel or error after a partial write does not tell the caller how many bytes already went
    // out.
    if (cancelled()) return sys_fail(ECANCELED);
    ssize_t n = ::write(master, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return sys_fail(EIO);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return sys_fail(errno);
    pollfd p[2] = {{master, POLLOUT, 0}, {cancel_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return sys_fail(errno);
    // A hung-up pty never drains; report it the way the write itself would.
    if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[0].revents & POLLOUT)) return sys_fail(EIO);
  }
  return {};
}

SysResult<size_t> Pty::try_write(std::string_view data) const {
  for (;;) {
    ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return sys_fail(errno);
  }
}

pid_t Pty::foreground_group() const {
  // A failure and a group of 0 both become -1, so callers have one value to test.
  pid_t g = ::tcgetpgrp(master_.get());
  return g > 0 ? g : -1;
}

}  // namespace zc::platform
