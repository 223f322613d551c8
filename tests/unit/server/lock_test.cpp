/*
 * Checks how a core claims its lock file and what the file holds afterwards, each test in a
 * temporary directory of its own. The result has three forms: an error, a success holding nothing
 * when another core has the lock, and a success holding the open descriptor. The socket path is
 * written only in the last case, and the lock lasts as long as that held value. One test passes in
 * its own lock function to choose the errno; the others take the real lock.
 */
#include "server/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_dir.hpp"

namespace zc::server {
namespace {

constexpr std::string_view kSocket = "/run/user/1000/zorvan-core/default.sock";

TEST(CoreLock, WhatEachLockOutcomeDoesToTheStartAndToTheFile) {
  struct Case {
    // What the injected lock function returns: 0 means locked, EAGAIN and EACCES mean held by
    // someone else, and the rest are real failures.
    int err;
    bool runs;            // this process becomes the core
    std::string failure;  // the start fails with this text
  } cases[] = {
      {0, true, ""},
      {EAGAIN, false, ""},
      {EACCES, false, ""},
      {ENOLCK, false, "No locks available (os error 37)"},
      {EBADF, false, "Bad file descriptor (os error 9)"},
      {EINVAL, false, "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    test::TempDir dir;
    // An older core's path, longer than the new one: nothing of it may remain.
    const std::string old = std::string(kSocket) + ".an.older.and.much.longer.path";
    dir.write("core.lock", old);
    // Starts at an invalid value, so the check after the call proves that the lock function ran
    // and was given an open descriptor.
    int seen_fd = -1;
    auto r = take_core_lock(dir / "core.lock", kSocket, [&](int fd) {
      seen_fd = fd;
      return c.err;
    });
    EXPECT_GE(seen_fd, 0);
    if (!c.failure.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.failure);
      EXPECT_EQ(r.error().kind, "internal");
      EXPECT_EQ(dir.read("core.lock"), old);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->has_value(), c.runs);
    // A core that loses must leave the text alone, since it is the winner's path.
    EXPECT_EQ(dir.read("core.lock"), c.runs ? std::string(kSocket) : old);
  }
}

TEST(CoreLock, AMissingFileIsMadeAndHoldsThePathWithoutNewline) {
  test::TempDir dir;
  auto r = take_core_lock(dir / "core.lock", kSocket);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(dir.read("core.lock"), kSocket);
  EXPECT_EQ(dir.mode("core.lock") & 0777, 0600u);
}

TEST(CoreLock, ASecondTakerIsToldAnotherCoreRunsUntilTheFirstLetsGo) {
  test::TempDir dir;
  auto first = take_core_lock(dir / "core.lock", kSocket);
  ASSERT_TRUE(first && *first);
  // The OFD lock tells two open files apart even inside one process.
  auto second = take_core_lock(dir / "core.lock", "/elsewhere.sock");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(dir.read("core.lock"), kSocket);

  // Empties the optional inside the result, which destroys the held descriptor and with it the
  // lock.
  first->reset();
  auto third = take_core_lock(dir / "core.lock", "/elsewhere.sock");
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(dir.read("core.lock"), "/elsewhere.sock");
}

TEST(CoreLock, AReaderOfTheFileDoesNotStopTheCore) {
  test::TempDir dir;
  dir.write("core.lock", "x");
  int reader = ::open((dir / "core.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto r = take_core_lock(dir / "core.lock", kSocket);
  ::close(reader);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(dir.read("core.lock"), kSocket);
}

TEST(CoreLock, TheLockFileIsNotInheritedByPrograms) {
  test::TempDir dir;
  auto r = take_core_lock(dir / "core.lock", kSocket);
  ASSERT_TRUE(r && *r);
  // A program that inherited the descriptor would share its open file, and so could keep the lock
  // held after the core has gone.
  int flags = ::fcntl((*r)->get(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST(CoreLock, AnUnopenableFileFailsWithItsText) {
  test::TempDir dir;
  // Only the lock file itself is created when missing, not the directory above it.
  auto r = take_core_lock(dir / "missing/core.lock", kSocket);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zc::server
