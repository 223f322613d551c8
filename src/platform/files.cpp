#include "platform/files.hpp"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zc::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::unexpected<std::error_code> sys_fail(int err) {
  return std::unexpected(std::error_code(err, std::generic_category()));
}


int open_dir_fd(const std::string& dir) {
  return ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string replace_extension(std::string_view path, std::string_view ext) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  std::string out;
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

SysResult<void> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sys_fail(ENOTDIR);
  }
  std::string parent = parent_dir(path);
  if (!parent.empty() && parent != path) {
    if (auto r = create_dir_all(parent); !r) return r;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sys_fail(err);
  }
  return {};
}

Result<void> ensure_private_dir(const std::string& path) {
  const auto refuse = [&](const std::string& why) {
    return fail(RpcError::app(
        "unavailable", "socket folder " + base::debug_quote(path) + " is not private: " + why,
        "remove it, or point XDG_RUNTIME_DIR (or ZC_SOCKET) at a folder only you can use"));
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return refuse(os_error_text(err));
    std::string parent = parent_dir(path);
    if (auto r = create_dir_all(parent); !r)
      return fail(RpcError::app("unavailable",
                                "can't create folder " + base::debug_quote(parent) + ": " +
                                    os_error_text(r.error()),
                                ""));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(RpcError::app(
          "unavailable", "can't create folder " + base::debug_quote(path) + ": " + os_error_text(errno),
          ""));
    // Check again whatever is there now: a folder made by someone else in between is refused too.
    if (::lstat(path.c_str(), &st) != 0) return refuse(os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse("it is not a folder");
  if (st.st_uid != ::geteuid())
    return refuse("it belongs to uid " + std::to_string(st.st_uid) + ", not " +
                  std::to_string(::geteuid()));
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(std::string("its mode is ") + mode + ", not 0700");
  }
  return {};
}

SysResult<void> write_atomic(const std::string& path, std::string_view bytes) {
  if (path.empty() || path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  std::string tmp = replace_extension(path, "tmp");
  // A target that already ends in ".tmp" would be truncated in place; keep the write atomic.
  if (tmp == path) tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  const auto fail_close = [&](int err) {
    ::close(fd);
    return sys_fail(err);
  };
  // A temporary file left by an earlier failure may carry another mode.
  if (::fchmod(fd, 0600) != 0) return fail_close(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_close(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_close(errno);
  if (::close(fd) != 0) return sys_fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  int dfd = open_dir_fd(parent_dir(path));
  if (dfd >= 0) {
    // The rename has happened; a folder that can't be synced is not worth reporting as a failure
    // of the write (some file systems refuse fsync on folders).
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

SysResult<std::string> read_file(const std::string& path, uint64_t limit) {
  if (path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  // Non-blocking, so a FIFO put in a file's place can't hang the reader (regular files ignore it).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sys_fail(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return sys_fail(EISDIR);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sys_fail(err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return sys_fail(EFBIG);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

SysResult<std::optional<FileLock>> FileLock::try_acquire(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return std::optional<FileLock>();
    return sys_fail(err);
  }
  return std::optional<FileLock>(FileLock(fd, path));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

SysResult<void> FileLock::write_content(std::string_view bytes) {
  if (fd_ < 0) return sys_fail(EBADF);
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(last_error());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace zc::platform
