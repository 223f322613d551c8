/*
 * Derives paths, checks that files and folders belong to the effective user, reads and writes
 * whole files, and takes a file lock. Own files pass through open_own, which checks the opened
 * descriptor rather than the path, so a swap after the open can't get round the checks. A write
 * goes to the temporary name from staged_path and is then moved onto the target. Staging,
 * committing, discarding and finishing meet only through that name, so they need the same path,
 * and one writer at a time.
 */
#include "platform/files.hpp"
#include "platform/own_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "platform/environment.hpp"

namespace zc::platform {
namespace {

// Takes errno while the return value is built, before the caller's Fd closes and could change it.
// No other call may come between the failure and this one.
std::unexpected<SysError> errno_failure() { return sys_fail(errno); }

}  // namespace

std::string replace_extension(std::string_view path, std::string_view ext) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  std::string out;
  // A dot counts only past the first byte of the last component: with "tmp", "a/b.txt" gives
  // "a/b.tmp", while "a/.conf" gives "a/.conf.tmp" and "a.d/b" gives "a.d/b.tmp".
  if (dot != std::string_view::npos && dot > start) {
    out.assign(path.substr(0, dot));
  } else {
    out.assign(path);
  }
  out += '.';
  out += ext;
  return out;
}

std::string parent_dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // Collapse repeated slashes before the last component ("a//b" → "a").
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return std::string(path.substr(0, end));
}

// lstat looks at the entry itself, so a dangling link exists here, while is_directory follows
// links. Both reject a NUL, at which c_str() would end and test a shorter path.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> current_dir() {
  if (auto bytes = working_dir_bytes()) return base::utf8_lossy(*bytes);
  return std::nullopt;
}

SysResult<void> create_dir_all(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  if (path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sys_fail(ENOTDIR);
  }
  std::string parent = parent_dir(path);
  // The parent of "/" is "/" again, so the second test ends the recursion. For "a/" the parent is
  // "a", which is made first; mkdir then answers EEXIST, which the check below turns into success.
  if (!parent.empty() && parent != path) {
    if (auto r = create_dir_all(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sys_fail(err);
  }
  return {};
}

SysResult<void> ensure_private_dir(const std::string& path) {
  const auto refuse = [](int err, std::string why) { return sys_fail(err, SysErrc::not_private, std::move(why)); };
  const auto cannot_create = [](const std::string& dir, int err) {
    return sys_fail(err, SysErrc::os, "can't create folder " + base::debug_quote(dir) + ": " + os_error_text(err));
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return refuse(err, os_error_text(err));
    std::string parent = parent_dir(path);
    if (auto r = create_dir_all(parent); !r) return cannot_create(parent, r.error().err);
    // EEXIST is let through, as the checks below judge whatever is there. 0700 has no group or
    // other bits, so no umask can make a new folder fail the mode check.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return cannot_create(path, errno);
    // Check again whatever is there now: a folder made by someone else in between is refused too.
    if (::lstat(path.c_str(), &st) != 0) {
      err = errno;
      return refuse(err, os_error_text(err));
    }
  }
  if (S_ISLNK(st.st_mode)) return refuse(ELOOP, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, "it is not a folder");
  if (st.st_uid != ::geteuid())
    return refuse(EPERM, "it belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(::geteuid()));
  // Only the bits of group and others matter: 0700 and 0500 pass, while 0750 & 077 leaves 050 and
  // is refused with "its mode is 0750, not 0700".
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(EPERM, std::string("its mode is ") + mode + ", not 0700");
  }
  return {};
}

namespace {

std::unexpected<SysError> not_ours(int err, std::string why) { return sys_fail(err, SysErrc::not_private, std::move(why)); }

// Whether an opened entry of our state is ours; `ELOOP` from an O_NOFOLLOW open means a link.
SysResult<void> check_own(const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return not_ours(EPERM, "it belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(::geteuid()));
  return {};
}

// O_NOFOLLOW covers the last component only; links among the parent folders are still followed.
// The mode 0600 matters just when the flags include O_CREAT: an existing file keeps its own.
SysResult<Fd> open_own(const std::string& path, int flags) {
  if (path.empty() || path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return not_ours(err, "it is a symbolic link");
    return sys_fail(err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_failure();
  if (S_ISDIR(st.st_mode)) return sys_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_ours(EINVAL, "it is not a regular file");
  if (auto ok = check_own(st); !ok) return std::unexpected(ok.error());
  return fd;
}

}  // namespace

SysResult<void> ensure_own_dir(const std::string& path) {
  // create_dir_all follows links, so a link to a file gives ENOTDIR; going on to check_own_dir,
  // which doesn't follow them, names the link as the reason.
  if (auto made = create_dir_all(path); !made && made.error().err != ENOTDIR) return made;
  return check_own_dir(path);
}

SysResult<void> check_own_dir(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno_failure();
  if (S_ISLNK(st.st_mode)) return not_ours(ELOOP, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return sys_fail(ENOTDIR);
  return check_own(st);
}

// The ownership checks say only why, as in "it is a symbolic link"; this puts the path in front.
// Errors with another code pass unchanged.
SysError naming_refusal(const std::string& path, SysError e) {
  if (e.code != SysErrc::not_private) return e;
  return not_ours(e.err, path + ": " + e.message()).error();
}

SysResult<Fd> open_own_append(const std::string& path) { return open_own(path, O_WRONLY | O_APPEND | O_CREAT); }

SysResult<Fd> open_own_write(const std::string& path) { return open_own(path, O_WRONLY | O_CREAT); }

namespace {
// Everything left in `fd`, or EFBIG once it passes `limit` bytes.
SysResult<std::string> read_to_end(int fd, uint64_t limit) {
  std::string out;
  // A regular file's size is known: one buffer that big (and a byte more, to meet the end) spares
  // the copies and the fresh pages of a doubling one, which cost more than the read itself for
  // files of a few MiB. The size is only a hint; the loop still reads to the real end.
  if (struct stat st; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                      static_cast<uint64_t>(st.st_size) < limit)
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    if (n == 0) break;
    // Tested before the append, so the result never exceeds the limit: with a limit of 10, ten
    // bytes are returned and an eleventh gives EFBIG.
    if (out.size() + static_cast<size_t>(n) > limit) return sys_fail(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}
}  // namespace

SysResult<std::string> read_own_file(const std::string& path, uint64_t limit) {
  // Non-blocking, so a FIFO put in a file's place can't hang the open.
  auto fd = open_own(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_to_end(fd->get(), limit);
}

namespace {
std::string staged_path(const std::string& path) {
  // The temporary file stays in the target's folder, since rename can't cross file systems.
  // "a/b.json" and "a/b.txt" both stage as "a/b.tmp", so they must not be staged at the same time.
  std::string tmp = replace_extension(path, "tmp");
  // A target that already ends in ".tmp" would be truncated in place; keep the write atomic.
  if (tmp == path) tmp = path + ".tmp";
  return tmp;
}
}  // namespace

SysResult<void> stage_file(const std::string& path, std::string_view bytes) {
  if (path.empty() || path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  const std::string tmp = staged_path(path);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errno_failure();
  // A temporary file left by an earlier failure may carry another mode.
  if (::fchmod(fd.get(), 0600) != 0) return errno_failure();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    done += static_cast<size_t>(n);
  }
  // close can report a late write failure, so its result counts. The fd is released first, or the
  // destructor would close the same number again. On failure the temporary file stays until
  // discard_staged or the next staging.
  if (::close(fd.release()) != 0) return errno_failure();
  return {};
}

// Needs stage_file on the same path first; with nothing staged the rename fails with ENOENT.
// Readers find the old file or the new one under the name, never a mixture.
SysResult<void> commit_staged(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  if (::rename(staged_path(path).c_str(), path.c_str()) != 0) return errno_failure();
  return {};
}

void discard_staged(const std::string& path, bool target_too) {
  if (path.empty() || path.find('\0') != std::string::npos) return;
  (void)::unlink(staged_path(path).c_str());
  if (target_too) (void)::unlink(path.c_str());
}

SysResult<void> write_atomic(const std::string& path, std::string_view bytes) {
  if (auto r = stage_file(path, bytes); !r) return r;
  return commit_staged(path);
}

SysResult<void> write_atomic_unflushed(const std::string& path, std::string_view bytes) {
  if (auto r = stage_file(path, bytes); !r) return r;
  const std::string tmp = staged_path(path);
  // Only a plain file is swapped: anything else in the way gets what the rename does with it.
  struct stat st {};
  // After the exchange the old contents stand under the temporary name until finish_unflushed
  // removes them, so that call belongs after this one. When no exchange is possible, as for a
  // target that doesn't exist yet, a plain rename follows.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
    return {};
  return commit_staged(path);
}

void finish_unflushed(const std::string& path) {
  (void)::unlink(staged_path(path).c_str());
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // Offset 0 with length 0 means the whole file. The flag starts the write-out without waiting for
  // it, so returning is no promise that the bytes are on disk.
  if (fd) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

SysResult<FileStamp> file_stamp(const std::string& path) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno_failure();
  // Not every file system keeps a birth time; when the mask says it is absent, the time of the
  // last status change stands in.
  const struct statx_timestamp& birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
  return FileStamp{{birth.tv_sec, birth.tv_nsec}, {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec}, sx.stx_size};
}

SysResult<FileVersion> file_version(const std::string& path) {
  if (path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileVersion{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

int64_t wall_clock_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

namespace {

SysResult<std::string> read_opened(const std::string& path, uint64_t limit, bool regular_only) {
  if (path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  // Non-blocking, so a FIFO put in a file's place can't hang the reader (regular files ignore it).
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errno_failure();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_failure();
  if (S_ISDIR(st.st_mode)) return sys_fail(EISDIR);
  if (regular_only && !S_ISREG(st.st_mode)) return sys_fail(EINVAL);
  if (regular_only && static_cast<uint64_t>(st.st_size) > limit) return sys_fail(EFBIG);
  return read_to_end(fd.get(), limit);
}

}  // namespace

SysResult<std::string> read_file(const std::string& path, uint64_t limit) { return read_opened(path, limit, false); }

SysResult<std::string> read_regular_file(const std::string& path, uint64_t limit) {
  return read_opened(path, limit, true);
}

// A link or a file of another owner in the lock's place is refused, never written through.
SysResult<std::optional<FileLock>> FileLock::try_acquire(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  auto opened = open_own(path, O_RDWR | O_CREAT);
  if (!opened) return std::unexpected(naming_refusal(path, std::move(opened.error())));
  Fd fd = std::move(*opened);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 reaches to the end of the file however far it grows, so write_content can't outgrow
  // the lock.
  fl.l_len = 0;
  // The lock belongs to this opening of the file, not to the process: a second try_acquire in the
  // same process is refused too. The call doesn't wait, and a lock held elsewhere comes back as an
  // empty optional, not an error.
  while (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EACCES) return std::optional<FileLock>();
    return sys_fail(err);
  }
  return std::optional<FileLock>(FileLock(std::move(fd), path));
}

SysResult<void> FileLock::write_content(std::string_view bytes) {
  if (!fd_) return sys_fail(EBADF);
  // Emptied first, so a shorter text leaves no tail of the old one. pwrite counts from the start
  // of the file, so a second call replaces the content rather than adding to it.
  if (::ftruncate(fd_.get(), 0) != 0) return errno_failure();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace zc::platform

#include <filesystem>

namespace zc::platform {

SysResult<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sys_fail(errno);
  return {};
}

// A missing path counts as success here, since remove_all reports no error for it, while
// remove_file fails with ENOENT.
SysResult<void> remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links themselves, not what they point to
  if (ec) return sys_fail(ec.value());
  return {};
}

}  // namespace zc::platform
