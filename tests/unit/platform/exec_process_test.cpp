// Starting a one-off command on pipes: failures come back as the child's errno with nothing left
// behind, its end is seen while its id stays reserved, and it dies with the thread that started it.
#include "platform/exec_process.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zc::platform {
namespace {

// Counts the entries of /proc/self/fd that do not begin with a dot. The descriptor opendir holds
// is counted too, equally in each call, so two results can be compared.
size_t open_fds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

ExecCommand command(std::vector<std::string> argv, std::string cwd = "/") {
  ExecCommand c;
  // Copied before argv is moved from on the next line; argv must not be empty.
  c.program = argv.front();
  c.argv = std::move(argv);
  c.cwd = std::move(cwd);
  c.env = {"PATH=/usr/bin:/bin"};
  return c;
}

// A hang-up counts as well as data, so this also sees a closed pipe; a timeout (0) or an error
// (-1) gives false.
bool readable(const Fd& fd, int ms) {
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(ExecProcess, FailedStartsGiveTheChildsErrnoAndLeaveNothing) {
  test::TempDir dir;
  dir.write("plain", "not a program");
  const size_t before = open_fds();
  struct Case {
    const char* what;
    ExecCommand c;
    int err;
  } cases[] = {
      {"chdir", command({"/bin/true"}, dir / "gone"), ENOENT},
      {"exec of a file that is no program", command({dir / "plain"}), EACCES},
      {"exec of nothing", command({dir / "missing"}), ENOENT},
  };
  for (auto& c : cases) {
    c.c.input = true;
    auto r = start_exec(c.c);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().err, c.err) << c.what << ": " << r.error().message();
  }
  EXPECT_EQ(open_fds(), before);
  siginfo_t info{};
  // With no children at all waitid fails. A child still running would give 0 because of WNOHANG,
  // so it is caught as well as a zombie.
  EXPECT_NE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0) << "a child was left";
}

TEST(ExecProcess, PipesCarryTheBytesAndTheEndIsSeenBeforeTheReap) {
  auto c = command({"/bin/sh", "-c", "cat; echo err >&2; exit 4"});
  c.input = true;
  auto r = start_exec(c);
  ASSERT_TRUE(r) << r.error().message();
  const pid_t pid = r->child->pid();
  EXPECT_EQ(::getsid(pid), pid) << "not in a session of its own";
  EXPECT_GT(r->started, 0u);
  ASSERT_EQ(::write(r->input.get(), "in\n", 3), 3);
  // cat reads until end of file, so the script reaches its exit only once this write end is
  // closed.
  r->input.reset();
  ASSERT_TRUE(readable(r->exited, 20'000));
  auto status = r->child->ended();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{4, std::nullopt}));
  // Ended, not reaped: the id is still ours.
  EXPECT_EQ(::kill(pid, 0), 0);
  // The few bytes stay in the pipe after the writer has ended, so they can be read this late.
  EXPECT_EQ(test::read_all(r->output.get()), "in\n");
  EXPECT_EQ(test::read_all(r->errors.get()), "err\n");
  r->child->reap();
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ExecProcess, DiesWithTheThreadThatStartedIt) {
  std::unique_ptr<ExecChild> child;
  Fd exited;
  // The handles are moved out so that they outlive the thread; its end alone must kill the child.
  std::thread([&] {
    auto r = start_exec(command({"/bin/sleep", "30"}));
    ASSERT_TRUE(r) << r.error().message();
    child = std::move(r->child);
    exited = std::move(r->exited);
  }).join();
  // A failed ASSERT inside the lambda leaves just the lambda, so the child is checked again here.
  ASSERT_TRUE(child);
  // The wait of 20 seconds is shorter than the sleep of 30, so a normal end cannot be mistaken for
  // the kill.
  ASSERT_TRUE(readable(exited, 20'000));
  EXPECT_EQ(child->ended(), (ExitStatus{std::nullopt, SIGKILL}));
}

}  // namespace
}  // namespace zc::platform
