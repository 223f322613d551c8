// A pseudo-terminal pair as the holder uses it: the master side stays with us (non-blocking, so an
// interrupt byte can be tried without ever stalling its writer), the slave side goes to one program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zc::platform {

// Outcome of one read or write on the master.
struct PtyIo {
  size_t bytes = 0;  // bytes moved
  int err = 0;       // errno of the failure; 0 with bytes 0 on a read means the pty has ended
};

// The master side of one pty. Every call is safe from any thread; the fd is closed by the
// destructor only, so hold the object through a shared_ptr when several threads use it.
class Pty {
 public:
  // posix_openpt(O_RDWR|O_NOCTTY|O_CLOEXEC), grantpt, unlockpt, ptsname_r; the master is made
  // non-blocking. The error is errno.
  static std::expected<Pty, int> open();

  Pty(Pty&& o) noexcept;
  Pty& operator=(Pty&& o) noexcept;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  int master_fd() const noexcept { return master_; }
  const std::string& slave_path() const noexcept { return slave_path_; }

  // Opens the slave side (O_RDWR|O_NOCTTY|O_CLOEXEC), for handing to a program. The error is errno.
  std::expected<int, int> open_slave() const;

  // TIOCSWINSZ; pixel sizes are whole-window sizes (0 when unknown). The error is errno.
  std::expected<void, int> resize(uint16_t cols, uint16_t rows, uint16_t px_width = 0,
                                  uint16_t px_height = 0) const;

  // Waits until output is readable, then reads up to len bytes. A hung-up pty (EIO once every
  // slave fd is closed) ends the stream: {0, 0}. Other failures carry their errno.
  PtyIo read(void* buf, size_t len) const;

  // Like read, then also takes whatever more is ready at once (never waiting again) until `len`
  // bytes are in: a pty hands out its output in small pieces, and one call here returns them
  // together. An end met after some bytes is reported by the next call.
  PtyIo read_ready(void* buf, size_t len) const;

  // Writes every byte, waiting while the pty is full. Stops at the first failure.
  PtyIo write_all(std::string_view data) const;

  // Writes what fits now, never waiting (EAGAIN gives {0, EAGAIN}).
  PtyIo try_write(std::string_view data) const;

  // The foreground process group of the terminal (tcgetpgrp on the master), or -1.
  pid_t foreground_group() const;

  // Makes every waiting and later read end ({0, 0}) and every waiting write fail (ECANCELED), so
  // the threads using the pty let go of it and the master closes even while something still
  // holds the terminal open. Safe from any thread.
  void cancel() const;

 private:
  Pty(int master, int cancel, std::string slave)
      : master_(master), cancel_(cancel), slave_path_(std::move(slave)) {}
  bool cancelled() const;
  int master_ = -1;
  int cancel_ = -1;  // an eventfd that turns readable once cancelled
  std::string slave_path_;
};

}  // namespace zc::platform
