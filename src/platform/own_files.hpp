// Files and folders of our own state (the state and socket folders): a symbolic link in their
// place, an entry of another owner or anything of the wrong kind is refused (code not_private, the
// text says why), never read, written, followed or made ours.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zc::platform {

// The whole content of one of our state files (more than `limit` bytes is EFBIG). A missing file
// is ENOENT.
SysResult<std::string> read_own_file(const std::string& path, uint64_t limit = UINT64_C(1) << 30);

// Makes a folder of our state (0700, with its parents) or checks the one that is there.
SysResult<void> ensure_own_dir(const std::string& path);
// The check alone, for a folder that must not be made here (ENOENT when it is missing).
SysResult<void> check_own_dir(const std::string& path);

// A refusal with the refused path in front of its reason; any other error as it is, in the
// system's own words.
SysError naming_refusal(const std::string& path, SysError e);

// Opens a state file for appending, creating it 0600 when missing.
SysResult<Fd> open_own_append(const std::string& path);
// Opens a state file for writing in place, creating it 0600 when missing, never truncating it.
SysResult<Fd> open_own_write(const std::string& path);

}  // namespace zc::platform
