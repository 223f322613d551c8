// The lock file that keeps a second server off a state folder: opened without truncation so a
// process that fails to take the lock leaves the content as it was, one byte locked through the
// file's own open file description, and the content replaced only by the process that holds it.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zc::platform {

// Opens `path` for writing, creating it 0600 when missing, never truncating it, close-on-exec (so
// no program or holder started later keeps the lock alive).
SysResult<Fd> open_lock_file(const std::string& path);

// Locks byte 0 (length 1) of the open file exclusively, without waiting, as an open-file-description
// lock. Returns 0 on success, else the errno of the attempt (EINTR is retried here). EAGAIN and
// EACCES are what a lock held elsewhere gives.
int lock_first_byte(int fd);

// Whether an errno from lock_first_byte means that someone else holds the lock (as opposed to the
// lock being impossible to take at all).
bool lock_is_held_elsewhere(int err);

// Truncates the file to 0 bytes, then writes every byte from offset 0. An interrupted write is
// retried; a write that moves nothing fails with the text "failed to write whole buffer".
SysResult<void> replace_content(int fd, std::string_view bytes);

// Renames `from` to `to` (same file system), whatever kind of entry `from` is.
SysResult<void> rename_path(const std::string& from, const std::string& to);

}  // namespace zc::platform
