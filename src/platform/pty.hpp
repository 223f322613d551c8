// A pseudo-terminal pair as the holder uses it: the master side stays with us (non-blocking, so an
// interrupt byte can be tried without ever stalling its writer), the slave side goes to one program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zc::platform {

// The master side of one pty. Every call is safe from any thread; the fd is closed by the
// destructor only, so hold the object through a shared_ptr when several threads use it.
class Pty {
 public:
  // posix_openpt(O_RDWR|O_NOCTTY|O_CLOEXEC), grantpt, unlockpt, ptsname_r; the master is made
  // non-blocking.
  static SysResult<Pty> open();

  Pty(Pty&& o) noexcept = default;
  Pty& operator=(Pty&& o) noexcept = default;

  int master_fd() const noexcept { return master_.get(); }
  const std::string& slave_path() const noexcept { return slave_path_; }

  // Opens the slave side (O_RDWR|O_NOCTTY|O_CLOEXEC), for handing to a program.
  SysResult<Fd> open_slave() const;

  // TIOCSWINSZ; pixel sizes are whole-window sizes (0 when unknown).
  SysResult<void> resize(uint16_t cols, uint16_t rows, uint16_t px_width = 0,
                                  uint16_t px_height = 0) const;

  // Waits until output is readable, then reads up to len bytes: the count read, 0 at the end. A
  // hung-up pty (EIO once every slave fd is closed) ends the stream.
  SysResult<size_t> read(void* buf, size_t len) const;

  // Like read, then also takes whatever more is ready at once (never waiting again) until `len`
  // bytes are in: a pty hands out its output in small pieces, and one call here returns them
  // together. An end met after some bytes is reported by the next call.
  SysResult<size_t> read_ready(void* buf, size_t len) const;

  // Writes every byte, waiting while the pty is full. Stops at the first failure.
  SysResult<void> write_all(std::string_view data) const;

  // Writes what fits now, never waiting (a full pty fails with EAGAIN); the count written.
  SysResult<size_t> try_write(std::string_view data) const;

  // The foreground process group of the terminal (tcgetpgrp on the master), or -1.
  pid_t foreground_group() const;

  // Makes every waiting and later read end (0) and every waiting write fail (ECANCELED), so
  // the threads using the pty let go of it and the master closes even while something still
  // holds the terminal open. Safe from any thread.
  void cancel() const;

 private:
  Pty(Fd master, Fd cancel, std::string slave)
      : master_(std::move(master)), cancel_(std::move(cancel)), slave_path_(std::move(slave)) {}
  bool cancelled() const;
  Fd master_;
  Fd cancel_;  // an eventfd that turns readable once cancelled
  std::string slave_path_;
};

}  // namespace zc::platform
