// File-system operations the rest of the system calls by role: private folders, the atomic write of
// state files, exclusive lock files, whole-file reads, and the conversion of OS bytes to UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace zc::platform {

// Failures of the operating system, as errno values wrapped in std::error_code (generic category).
template <class T>
using SysResult = std::expected<T, std::error_code>;

// "No such file or directory (os error 2)": the wording every message quoting an OS fault uses.
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int err);

// The path with its extension replaced by `ext`: the extension is the text after the last "." of the
// last component when that dot is not the component's first character; without one, "." and `ext`
// are appended. "a/terminals.json" → "a/terminals.tmp", "a/.rc" → "a/.rc.tmp", "work.sock" with
// "holder.sock" → "work.holder.sock".
std::string replace_extension(std::string_view path, std::string_view ext);

// The folder part of a path ("" when the path has no "/", "/" for a path directly under the root).
std::string parent_dir(std::string_view path);

// Creates the folder and every missing folder above it, each new one with mode 0700. An existing
// folder is left as it is; an existing non-folder in the way is ENOTDIR/EEXIST.
SysResult<void> create_dir_all(const std::string& path);

// Makes sure `path` is a folder only this user can use: creates it 0700 (and missing parents 0700)
// when absent; an existing one must be a real folder (not a symbolic link), owned by the effective
// uid, with no group or other permission bits. A refused folder is left untouched. The error is
// kind "unavailable", naming the folder and what is wrong with it.
Result<void> ensure_private_dir(const std::string& path);

// Writes `bytes` to `path` atomically: the bytes go to the temporary path (the target with its
// extension replaced by "tmp"), mode 0600, which is fsynced and renamed over the target; then the
// folder is fsynced. The folder must exist. On failure the target is untouched (a temporary file may
// be left behind; the next write replaces it). Never follows a symbolic link at the temporary path.
// Callers writing the same target from two threads must serialise, as both use one temporary path.
SysResult<void> write_atomic(const std::string& path, std::string_view bytes);

// The whole content of a regular file (at most `limit` bytes are accepted; more is EFBIG).
SysResult<std::string> read_file(const std::string& path, uint64_t limit = UINT64_C(1) << 30);

// An exclusive lock on a file held through its own open file description (an OFD lock), so a
// second lock attempt fails even from another thread of the same process. The file is created 0600
// when missing; its content stays readable by anyone who may read the file. Released when the
// object is destroyed (or the process ends).
class FileLock {
 public:
  // Takes the lock without waiting. The value holds nothing when another holder has the lock.
  static SysResult<std::optional<FileLock>> try_acquire(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Replaces the file's content (truncate, write, fsync) while keeping the lock.
  SysResult<void> write_content(std::string_view bytes);
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace zc::platform
