#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace zc::platform {

namespace {

std::unexpected<SysError> last_error() { return sys_fail(errno); }

bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISDIR(mode)) return EntryKind::directory;
  return EntryKind::other;
}

SysResult<void> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return sys_fail(EIO, SysErrc::os, "failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

// Some file systems refuse fsync on a folder; the rename has happened by then, so that is no
// failure of the write.
void sync_folder(const std::string& path) {
  std::string dir = parent_dir(path);
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// The "Umask:" line of /proc/self/status (Linux 4.7 and later); none when it cannot be read.
std::optional<unsigned> umask_from_proc() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return std::nullopt;
  std::optional<unsigned> mask;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned value = 0;
    if (std::strncmp(line, "Umask:", 6) == 0 && std::sscanf(line + 6, "%o", &value) == 1) {
      mask = value & 0777;
      break;
    }
  }
  std::fclose(f);
  return mask;
}

}  // namespace

std::mutex& umask_mutex() {
  static std::mutex m;
  return m;
}

unsigned creation_mask() {
  std::lock_guard guard(umask_mutex());
  if (auto mask = umask_from_proc()) return *mask;
  // Without /proc the only way to read it is to set it; the lock keeps our own binds out.
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask & 0777;
}

SysResult<void> create_user_dirs(const std::string& path) {
  // The kernel takes the umask off; held so that it is never a bind's narrowed one.
  std::lock_guard guard(umask_mutex());
  return create_dir_all(path, 0777);
}

SysResult<EntryKind> entry_kind(const std::string& path) {
  if (holds_nul(path)) return sys_fail(EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return kind_of(st.st_mode);
}

SysResult<std::optional<std::string>> read_regular_prefix(const std::string& path, uint64_t max) {
  if (holds_nul(path)) return sys_fail(EINVAL);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return last_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  std::string out;
  // The size is a hint only: the file may grow or shrink while it is read.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), max)));
  std::vector<char> buf(1 << 16);
  while (out.size() < max) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), max - out.size()));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

SysResult<std::string> read_link(const std::string& path) {
  if (holds_nul(path)) return sys_fail(EINVAL);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return last_error();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

SysResult<void> replace_file(const std::string& target, const std::string& temp, std::string_view bytes) {
  if (holds_nul(target) || holds_nul(temp)) return sys_fail(EINVAL);
  struct stat old;
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) return sys_fail(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return last_error();
  auto fail_removing = [&](int err) {
    fd.reset();
    (void)::unlink(temp.c_str());
    return sys_fail(err);
  };
  if (existed) {
    // The owner goes first: changing it may clear set-id bits that the mode then puts back. Only
    // a privileged core may give a file away, so a refusal keeps ours.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 &&
        errno != EPERM)
      return fail_removing(errno);
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail_removing(errno);
  } else if (::fchmod(fd.get(), 0666 & ~creation_mask()) != 0) {
    return fail_removing(errno);
  }
  if (auto w = write_all(fd.get(), bytes); !w) {
    fd.reset();
    (void)::unlink(temp.c_str());
    return w;
  }
  if (::fsync(fd.get()) != 0) return fail_removing(errno);
  if (::close(fd.release()) != 0) return fail_removing(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail_removing(errno);
  sync_folder(target);
  return {};
}

SysResult<void> write_new_file(const std::string& path, std::string_view bytes) {
  if (holds_nul(path)) return sys_fail(EINVAL);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return last_error();
  auto w = write_all(fd.get(), bytes);
  if (w && ::close(fd.release()) != 0) w = last_error();
  if (!w) {
    fd.reset();
    (void)::unlink(path.c_str());
  }
  return w;
}

}  // namespace zc::platform
