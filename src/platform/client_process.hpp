// What the command-line client asks of the system beyond its socket calls: who started it, who it
// runs as, who owns a folder, its SIGPIPE set-up, a bounded wait on a connection, and the bridge's
// half-close.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace zc::platform {

// The parent process's id (0 when there is none to name).
uint32_t parent_pid();

// The effective uid of this process.
uint32_t effective_uid();

// The uid that owns the entry at `path` (links followed).
SysResult<uint32_t> owner_uid(const std::string& path);

// SIGPIPE back at its default action, so a client writing into a closed pipe (`zc ls | head`) ends
// quietly, as other command-line programs do, whatever its parent left ignored.
void default_sigpipe();

// Waits until the connection has something to read (or its end) for at most `timeout`: true when
// it has, false when the time ran out. EINTR is retried with the time left.
SysResult<bool> wait_readable(const Socket& s, std::chrono::milliseconds timeout);

// shutdown(SHUT_WR): the peer reads the end of data while this side can still read what it sends.
void shutdown_sending(const Socket& s) noexcept;

}  // namespace zc::platform
