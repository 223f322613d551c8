// What is piped into zc: taken to its end up to 8 MiB, refused past it without reading on, and
// refused at once when a terminal is there instead of a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

#include "cli/tools/piped.hpp"
#include "support/temp_dir.hpp"

namespace zc::cli {
namespace {

constexpr size_t kLimit = size_t{8} << 20;

TEST(ReadPiped, TakesUpToEightMiBAndRefusesOneByteMore) {
  test::TempDir dir;
  struct Case {
    std::string what;
    std::string bytes;
    bool taken;
  } cases[] = {
      {"nothing", "", true},
      {"bytes with NUL and no line end", std::string("a\0\xfe", 3), true},
      {"exactly 8 MiB", std::string(kLimit, 'x'), true},
      {"one byte more", std::string(kLimit + 1, 'x'), false},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "in", c.bytes);
    const int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    auto got = read_piped(fd);
    ::close(fd);
    if (c.taken) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_TRUE(*got == c.bytes) << c.what << ": " << got->size() << " bytes";
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), RpcError::invalid_params("at most 8 MB piped in"));
      EXPECT_EQ(got.error().code, kInvalidParamsCode);
      EXPECT_EQ(got.error().hint, "see `zc schema`");
    }
  }
}

TEST(ReadPiped, StopsReadingOneBytePastTheLimit) {
  // Two bytes past the limit: the reader gives up after the first of them and leaves the other in
  // the pipe.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([w = fds[1]] {
    const std::string chunk(64 * 1024, 'y');
    size_t written = 0;
    while (written < kLimit + 2) {
      const ssize_t n = ::write(w, chunk.data(), std::min(chunk.size(), kLimit + 2 - written));
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::close(w);
  });
  auto got = read_piped(fds[0]);
  writer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "invalid_params");
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char rest[4];
  EXPECT_EQ(::read(fds[0], rest, sizeof rest), 1);
  ::close(fds[0]);
}

TEST(ReadPiped, ATerminalOrAnUnreadableInputIsRefused) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto terminal = read_piped(slave);
  ::close(master);
  ::close(slave);
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error(), RpcError::app("usage", "nothing piped in", "pipe it in: zc ... < file"));

  // The write end of a pipe cannot be read: the system's error, as an internal one.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto unreadable = read_piped(fds[1]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), RpcError::internal("Bad file descriptor (os error 9)"));
}

}  // namespace
}  // namespace zc::cli
