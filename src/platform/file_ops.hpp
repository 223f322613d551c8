// The file operations an agent asks for through the API: reading a text file that may be anything
// (a FIFO, a device, a dangling link), replacing a file whole while keeping its mode, and creating a
// new file that must not exist yet.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace zc::platform {

enum class EntryKind : uint8_t { regular, directory, other };

// What the path names, links followed. A dangling link fails like a missing file (ENOENT).
SysResult<EntryKind> entry_kind(const std::string& path);

// The bytes of a regular file, at most `max` of them. The file is opened without blocking and
// without becoming a controlling terminal, and checked again on the open descriptor, so whatever
// was swapped in after a check is refused rather than waited on: none when it is not a regular file.
SysResult<std::optional<std::string>> read_regular_prefix(const std::string& path, uint64_t max);

// The target of a symbolic link as stored in it; fails for anything that is not a link.
SysResult<std::string> read_link(const std::string& path);

// The umask is one for every thread of the process. A thread that narrows it for a moment (a
// socket's bind) holds this lock meanwhile, and so does whatever must see the umask the process
// was started with.
std::mutex& umask_mutex();

// The umask this process was started with, read without changing it (a change, however short,
// would be inherited by a program started meanwhile).
unsigned creation_mask();

// Makes `path` and its missing parents as a user's folders would be made by any editor: 0777 less
// the umask. An existing folder is left as it is; anything else in the way fails with ENOTDIR.
SysResult<void> create_user_dirs(const std::string& path);

// Replaces `target` whole through `temp` in the same folder: the temporary file is created
// exclusively (never through a link) 0600, takes the permission bits of an existing target (and
// its owner and group when this process may set them), or for a new target 0666 less the umask,
// before its first byte, is written, fsynced and renamed over the target; then the folder is
// fsynced. On failure the temporary file is gone
// and the target is as it was. Only a regular file is replaced: a target that is anything else
// (links followed) fails at once, EISDIR for a folder, EINVAL for a FIFO, a device or a socket.
SysResult<void> replace_file(const std::string& target, const std::string& temp, std::string_view bytes);

// Creates `path` exclusively (never through a link) 0600 and writes `bytes` into it. An existing
// entry fails with EEXIST and is left alone; a failed write removes the file it created.
SysResult<void> write_new_file(const std::string& path, std::string_view bytes);

}  // namespace zc::platform
