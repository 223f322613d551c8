/*
 * Tells from an executable's path which package manager installed it, and wraps the system calls
 * for putting a new build in place: lock, copy, compare, link and folder sync. The remembered path
 * is shared state guarded by g_exe_mu; installed_by falls back to the running process's current
 * path when none was recorded. The file operations share no state and hand failures back to their
 * caller, except the folder sync, which drops them.
 */
#include "platform/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/utf8.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

namespace zc::platform {

namespace {

std::mutex g_exe_mu;
std::optional<std::string> g_exe;

}  // namespace

void remember_executable(std::string path) {
  std::lock_guard lk(g_exe_mu);
  g_exe = std::move(path);
}

std::optional<std::string> remembered_executable() {
  std::lock_guard lk(g_exe_mu);
  return g_exe;
}

std::optional<std::string> install_method_of(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
      {"/Cellar/", "homebrew"}, {"/nix/store/", "nix"}, {"/mise/installs/", "mise"}};
  for (auto [mark, word] : kMarks)
    if (path.find(mark) != std::string_view::npos) return std::string(word);
  return std::nullopt;
}

std::optional<std::string> installed_by() {
  std::optional<std::string> exe = remembered_executable();
  if (!exe) {
    auto current = current_exe();
    if (!current) return std::nullopt;
    exe = *current;
  }
  // A link in a general bin folder shows its "/Cellar/" target only once resolved; if resolving
  // fails, the path is judged as given.
  std::string path = canonical_path(*exe).value_or(*exe);
  return install_method_of(base::utf8_lossy(path));
}

SysResult<Fd> try_lock_exclusive(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return sys_fail(errno);
  // The flock belongs to this open file description, so returning the Fd hands the lock to the
  // caller.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return sys_fail(errno);
  return fd;
}

SysResult<void> copy_executable(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return sys_fail(errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return sys_fail(errno);
  if (!S_ISREG(st.st_mode)) return sys_fail(EINVAL);
  // O_EXCL fails with EEXIST on an existing name, before fail_here can run, so only a file created
  // here is ever unlinked.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!out) return sys_fail(errno);
  // Taking the error as an argument saves it before unlink can change errno.
  auto fail_here = [&](int err) {
    (void)::unlink(to.c_str());
    return sys_fail(err);
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_here(errno);
    }
    if (n == 0) break;
    // A write may be short: after 40000 of 65536 bytes, the next one sends the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail_here(errno);
      }
      done += w;
    }
  }
  // The umask does not apply to fchmod; setting the mode before fsync lets the sync cover it too.
  if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0) return fail_here(errno);
  // release keeps the Fd from closing the number twice, and closing here lets a late write error
  // be reported.
  if (::close(out.release()) != 0) return fail_here(errno);
  return {};
}

std::optional<FileId> file_id(const std::string& path, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), S_ISREG(st.st_mode)};
}

SysResult<void> hard_link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return sys_fail(errno);
  return {};
}

void sync_folder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

}  // namespace zc::platform
