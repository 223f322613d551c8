// What the platform owns while starting programs and using ptys: no descriptor outlives a start,
// a failed child is never left to wait, and a pty's ends and cancellation.
#include "platform/process.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/pty.hpp"
#include "support/temp_dir.hpp"

namespace zc::platform {
namespace {

size_t open_fds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Whether some child of ours has ended and not been reaped.
bool unreaped_child() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // no children
  return info.si_pid != 0;
}

PtyProgram program(std::vector<std::string> argv, std::string cwd = "/") {
  PtyProgram p;
  p.argv = std::move(argv);
  p.cwd = std::move(cwd);
  p.env = {{"PATH", "/usr/bin:/bin"}};
  return p;
}

TEST(Spawn, FailedStartsLeaveNoDescriptorAndNoChild) {
  test::TempDir dir;
  dir.write("plain", "not a program");
  const size_t before = open_fds();
  struct Case {
    const char* what;
    PtyProgram p;
    int err;
  } cases[] = {
      {"chdir fails in the child", program({"true"}, dir / "gone"), ENOENT},
      {"exec fails in the child", program({dir / "plain"}), EACCES},
      {"refused before the fork", program({"no-such-program-here"}), ENOENT},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto r = spawn_on_pty(c.p);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().err, c.err) << c.what << ": " << r.error().message();
      EXPECT_FALSE(unreaped_child()) << c.what;
    }
    auto detached = spawn_detached(dir / "missing", {}, dir / "log");
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().err, ENOENT);
    auto no_log = spawn_detached("/bin/true", {}, dir / "no/folder/log");
    ASSERT_FALSE(no_log);
    EXPECT_FALSE(unreaped_child());
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(Spawn, AStartedProgramHoldsOnlyItsPty) {
  const size_t before = open_fds();
  {
    auto r = spawn_on_pty(program({"sh", "-c", "echo hi"}));
    ASSERT_TRUE(r) << r.error().message();
    // The master and its cancel event; the slave and the error pipe are closed.
    EXPECT_EQ(open_fds(), before + 2);
    std::string out;
    char buf[256];
    for (;;) {
      auto n = r->pty->read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_EQ(out, "hi\r\n");
    auto st = r->process->wait_exit();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->code, 0);
  }
  EXPECT_EQ(open_fds(), before);
  // A detached start leaves nothing behind either, and its first child is reaped.
  test::TempDir dir;
  ASSERT_TRUE(spawn_detached("/bin/true", {}, dir / "log"));
  EXPECT_FALSE(unreaped_child());
  EXPECT_EQ(open_fds(), before);
}

TEST(PtyEnds, ReadsEndWhenTheSlaveClosesOrOnCancel) {
  auto pty = Pty::open();
  ASSERT_TRUE(pty) << pty.error().message();
  {
    auto slave = pty->open_slave();
    ASSERT_TRUE(slave) << slave.error().message();
    ASSERT_EQ(::write(slave->get(), "x", 1), 1);
  }
  char buf[16];
  auto first = pty->read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "x");
  auto end = pty->read(buf, sizeof buf);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u) << "a hung-up pty reads as its end";

  auto other = Pty::open();
  ASSERT_TRUE(other);
  auto slave = other->open_slave();
  ASSERT_TRUE(slave);
  std::thread reader([&] {
    auto n = other->read(buf, sizeof buf);
    EXPECT_TRUE(n && *n == 0) << "a waiting read ends on cancel";
  });
  other->cancel();
  reader.join();
  auto w = other->write_all("after");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().err, ECANCELED);
}

}  // namespace
}  // namespace zc::platform
