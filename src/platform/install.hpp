// The installed executable: whether a package manager owns it, where it is, and the system calls
// that replace it with a new build while programs started from it keep running.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zc::platform {

// The executable's real path as it was when the process started, recorded once by main: after a
// swap the kernel's own answer for a running process ends in " (deleted)".
void remember_executable(std::string path);
// The recorded path, or none when main recorded nothing.
std::optional<std::string> remembered_executable();

// "homebrew", "nix" or "mise" by what the path contains (the first hit in that order), else none.
std::optional<std::string> install_method_of(std::string_view path);
// The same for this process's executable (the recorded path, else the kernel's), canonicalised
// when it can be; none when no path can be had.
std::optional<std::string> installed_by();

// ---- What replacing an installed executable asks of the system ----

// Opens `path` (created 0600, never through a link) and tries its exclusive lock once: EWOULDBLOCK
// while another process holds it. The lock holds until the descriptor is closed.
SysResult<Fd> try_lock_exclusive(const std::string& path);

// Copies the regular file `from` to the new name `to`: created exclusively (never through a link),
// 0755 whatever the umask, every byte written and synced before anything runs it. On failure `to`
// is gone; EINVAL when `from` is not a regular file.
SysResult<void> copy_executable(const std::string& from, const std::string& to);

// Which file a name is: its device and inode, and whether it is a regular file. Nothing when the
// name does not resolve. `follow` follows a final symbolic link; without it the link itself counts.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool regular = false;
};
std::optional<FileId> file_id(const std::string& path, bool follow);

// A second name `to` for the file `from` (a hard link; never replaces `to`).
SysResult<void> hard_link(const std::string& from, const std::string& to);

// Syncs a folder's entries to disk; a folder that cannot be opened is left as it is.
void sync_folder(const std::string& folder);

}  // namespace zc::platform
