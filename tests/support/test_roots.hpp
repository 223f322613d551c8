// Where a test's private folders are recorded for the check that runs after the whole suite
// (scripts/leftovers): a folder still there once the suite ended, or a process still pointing into
// one, was left behind by a test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zc::test {

// Appends `root` to the list named by ZORVAN_TEST_ROOTS (set by scripts/test only). One write of a
// short line with O_APPEND, so the tests running side by side never interleave their lines.
inline void note_test_root(const std::string& root) {
  const char* list = std::getenv("ZORVAN_TEST_ROOTS");
  if (!list || !*list) return;
  int fd = ::open(list, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = root + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace zc::test
