/*
 * Lists a folder through one descriptor: it is opened, handed to a DIR stream, read to the end and
 * closed by the stream's owner. A read failure midway returns the error and drops the entries
 * collected so far.
 */
#include "platform/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zc::platform {

SysResult<std::vector<DirEntry>> list_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys_fail(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return sys_fail(err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owner(d, &::closedir);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return sys_fail(errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::move(name), folder});
  }
  return out;
}

}  // namespace zc::platform
