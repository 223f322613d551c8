// Looking at processes from a test: whether one still runs, and everything a pipe delivers.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zc::test {

// Running: some thread of it has not ended. A killed process's main thread is a zombie while its
// other threads are still ending, and until the last of them has, its files and sockets stay open:
// a killed core still takes connections then.
inline bool alive(pid_t pid) {
  if (pid <= 0) return false;
  std::error_code ec;
  std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec);
  for (; !ec && task != std::filesystem::directory_iterator(); task.increment(ec)) {
    // Read with the system's own calls: a thread that ends between the open and the read fails the
    // read (ESRCH), which the stream library would throw rather than report as an empty file.
    std::string text;
    const int fd = ::open((task->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto close = text.rfind(')');
    if (close == std::string::npos || text.size() <= close + 2) continue;
    const char state = text[close + 2];
    if (state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Reads until the end of data.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace zc::test
