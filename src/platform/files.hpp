// File-system operations the rest of the system calls by role: private folders, the atomic write of
// state files, exclusive lock files, whole-file reads, and the conversion of OS bytes to UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zc::platform {

// The path with its extension replaced by `ext`: the extension is the text after the last "." of the
// last component when that dot is not the component's first character; without one, "." and `ext`
// are appended. "a/terminals.json" → "a/terminals.tmp", "a/.rc" → "a/.rc.tmp", "work.sock" with
// "holder.sock" → "work.holder.sock".
std::string replace_extension(std::string_view path, std::string_view ext);

// The folder part of a path ("" when the path has no "/", "/" for a path directly under the root).
std::string parent_dir(std::string_view path);

// Whether the path names an existing folder (links followed). An empty path or one holding a NUL
// names none.
bool is_directory(const std::string& path);
// Whether anything (of any kind, a dangling symbolic link too) exists at the path.
bool entry_exists(const std::string& path);
// This process's current folder as UTF-8 (lossy); none when it cannot be read.
std::optional<std::string> current_dir();

// Creates the folder and every missing folder above it, each new one with `mode` (less the umask).
// An existing folder is left as it is; an existing non-folder in the way is ENOTDIR/EEXIST.
SysResult<void> create_dir_all(const std::string& path, unsigned mode = 0700);

// Makes sure `path` is a folder only this user can use: creates it 0700 (and missing parents 0700)
// when absent; an existing one must be a real folder (not a symbolic link), owned by the effective
// uid, with no group or other permission bits. A refused folder is left untouched and fails with
// not_private, the text saying what is wrong with it ("it is a symbolic link"); a folder that
// cannot be made fails with os, the text naming it ("can't create folder \"…\": {os text}").
SysResult<void> ensure_private_dir(const std::string& path);

// Writes one of the core's own state files atomically: the bytes go to the temporary path (the
// target with its extension replaced by "tmp"), mode 0600, which is renamed over the target. No
// fsync: what the state files must survive is a crash of the core, and a rename does that through
// the page cache; a power loss ends every program anyway. (What a user writes goes through
// file_ops, which syncs.) The folder must exist. On failure the target is untouched (a temporary
// file may be left behind; the next write replaces it). Never follows a symbolic link at the
// temporary path. Callers writing the same target from two threads must serialise, as both use
// one temporary path.
SysResult<void> write_atomic(const std::string& path, std::string_view bytes);

// The atomic write in two halves, for a writer that must decide at the last moment whether the
// file may still appear: `stage_file` writes the temporary path write_atomic uses (the slow part),
// `commit_staged` renames it over `path`, and `discard_staged` deletes it (and, with
// `target_too`, `path` itself). Missing files are not errors there.
SysResult<void> stage_file(const std::string& path, std::string_view bytes);
SysResult<void> commit_staged(const std::string& path);
void discard_staged(const std::string& path, bool target_too);

// write_atomic for a file written all the time: the staged file is swapped with the old one in
// one step, as a plain rename over an existing file makes some file systems (ext4) start writing
// the new data out inside the rename, which then costs a disk round trip. The old content is left
// at the staged name. Where the swap is not known (or nothing is there yet) it is the plain
// rename. Follow it with finish_unflushed once nobody waits for the write.
SysResult<void> write_atomic_unflushed(const std::string& path, std::string_view bytes);
// Deletes what write_atomic_unflushed left at the staged name (deleting a file whose data never
// reached the disk is slow too) and starts writing the file's data to the disk without waiting
// for it. Nothing to do or nothing possible is no error.
void finish_unflushed(const std::string& path);

// What identifies one build of a file: its birth (its last change when the file system keeps no
// birth time), its last modification and its size. Times are seconds and nanoseconds since the
// Unix epoch.
struct FileTime {
  int64_t sec = 0;
  uint32_t nsec = 0;
};
struct FileStamp {
  FileTime birth;
  FileTime modified;
  uint64_t size = 0;
};
SysResult<FileStamp> file_stamp(const std::string& path);

// What tells one content of a file from the next without reading it: the file (device and inode),
// its size and its last modification and change. `changed_ns` is the change time in ns since the
// epoch, which nothing but the kernel sets; `now_ns` is the wall clock read just after, so a caller
// can tell a stamp too fresh to trust (a second write in the same clock tick keeps the times).
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};
SysResult<FileVersion> file_version(const std::string& path);
// The wall clock in ns since the epoch, the clock file times are kept in.
int64_t wall_clock_ns();

// The whole content of a regular file (at most `limit` bytes are accepted; more is EFBIG).
SysResult<std::string> read_file(const std::string& path, uint64_t limit = UINT64_C(1) << 30);
// The same for a file that must be a regular one: anything else (a folder, a FIFO, a device) is
// EINVAL, checked on the opened file, and more than `limit` bytes is EFBIG.
SysResult<std::string> read_regular_file(const std::string& path, uint64_t limit);

// An exclusive lock on a file held through its own open file description (an OFD lock), so a
// second lock attempt fails even from another thread of the same process. The file is created 0600
// when missing; its content stays readable by anyone who may read the file. Released when the
// object is destroyed (or the process ends).
class FileLock {
 public:
  // Takes the lock without waiting. The value holds nothing when another holder has the lock.
  static SysResult<std::optional<FileLock>> try_acquire(const std::string& path);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;

  // Replaces the file's content (truncate, write, fsync) while keeping the lock.
  SysResult<void> write_content(std::string_view bytes);
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  FileLock(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};

}  // namespace zc::platform

namespace zc::platform {
// Deletes one file (not a folder). A missing file is ENOENT.
SysResult<void> remove_file(const std::string& path);
// Deletes a folder with everything in it, never following a symbolic link out of it. Missing is
// success.
SysResult<void> remove_tree(const std::string& path);
}  // namespace zc::platform
