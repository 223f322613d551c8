// The process's own standard input read piece by piece, its diagnostic lines, and the one change a
// client makes to its own environment (the session a bridge serves).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace zc::platform {

// One read of at most `len` bytes from `fd`: the count, 0 at the end of input. EINTR is retried.
SysResult<size_t> read_fd_some(int fd, void* buf, size_t len);

// One diagnostic line (without its newline) on the process's standard error: the core's, the
// holder's and the client's own. The line goes out in one write, so lines of several threads never
// interleave; a failed write is dropped, as there is nowhere left to say so.
void log_line(std::string_view line);

// Sets an environment variable of this process (for the processes it starts and for what it
// resolves from its environment afterwards). Call it before any other thread runs.
SysResult<void> set_env_var(const std::string& name, const std::string& value);

}  // namespace zc::platform
