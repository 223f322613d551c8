// The process's own standard streams and signals: whole writes to a stream, whether one is a
// terminal, and the signal set-up of our long-lived roles.
#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace zc::platform {

inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Writes every byte to `fd` (EINTR retried), or fails with the first error.
SysResult<void> write_fd_all(int fd, std::string_view bytes);

// Whether `fd` is a terminal.
bool is_terminal(int fd);

// SIGPIPE ignored, so a write to a peer that has gone fails instead of ending us; SIGCHLD at its
// default, since an inherited "ignore" would have the kernel reap our children before we wait.
void set_daemon_signals();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every thread it starts afterwards,
// so that one thread takes them with wait_for_termination.
void block_termination_signals();
// Waits for one of the blocked termination signals; returns its number.
int wait_for_termination();

}  // namespace zc::platform
