// What the platform owns while starting programs and using ptys: no descriptor outlives a start,
// a failed child is never left to wait, and a pty's ends and cancellation. One-off commands on
// pipes: their end is seen while their id stays reserved, and they die with the thread that
// started them.
#include "platform/process.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/exec_process.hpp"
#include "platform/pty.hpp"
#include "runtime/live.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zc::platform {
namespace {

// The descriptor that opendir itself opens is in the listing too, so every count is one too high.
// That cancels out when two counts are compared, which is how the tests use it. The filter on a
// leading dot drops "." and "..".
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
  // With WNOHANG, waitid also succeeds when children exist but none has ended, and si_pid then
  // stays 0. WNOWAIT leaves an ended child waitable, so this check never reaps what it looks for.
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
  // exec answers EACCES for a file without execute permission. The same text with that permission
  // would give ENOEXEC instead.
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
  // Repeating the starts makes a leak of one descriptor per failure add up, and shows that a
  // failed start does not spoil the next.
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
    // Here the program exists and only the log's folder is missing, so the failure comes from
    // opening the log.
    auto no_log = spawn_detached("/bin/true", {}, dir / "no/folder/log");
    ASSERT_FALSE(no_log);
    EXPECT_FALSE(unreaped_child());
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(Spawn, AStartedProgramHoldsOnlyItsPty) {
  const size_t before = open_fds();
  {
    // The result owns the pty and the process, and the inner scope drops both before the last
    // counts are taken.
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
    // The terminal's output processing turns the newline into "\r\n", so the 3 bytes echo writes
    // arrive as 4.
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
  // Linux answers a master read with EIO once the last slave is closed. The wrapper must report
  // that as a count of 0, after the byte already written has been delivered.
  auto end = pty->read(buf, sizeof buf);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u) << "a hung-up pty reads as its end";

  auto other = Pty::open();
  ASSERT_TRUE(other);
  // The slave stays open for the rest of the test, so a hang-up cannot be what ends the read
  // below.
  auto slave = other->open_slave();
  ASSERT_TRUE(slave);
  std::thread reader([&] {
    auto n = other->read(buf, sizeof buf);
    EXPECT_TRUE(n && *n == 0) << "a waiting read ends on cancel";
  });
  // The reader may not be waiting yet when this runs. Cancellation therefore has to last, so that
  // a read begun afterwards ends too.
  other->cancel();
  reader.join();
  auto w = other->write_all("after");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().err, ECANCELED);
}

// ---- one-off commands -------------------------------------------------------------------------

ExecCommand command(std::vector<std::string> argv, std::string cwd = "/") {
  ExecCommand c;
  // Copied before argv is moved from on the next line; argv must hold at least one element.
  c.program = argv.front();
  c.argv = std::move(argv);
  c.cwd = std::move(cwd);
  c.env = {"PATH=/usr/bin:/bin"};
  return c;
}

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
    // Asking for an input pipe gives a failed start more descriptors to clean up.
    c.c.input = true;
    auto r = start_exec(c.c);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().err, c.err) << c.what << ": " << r.error().message();
  }
  EXPECT_EQ(open_fds(), before);
  EXPECT_FALSE(unreaped_child());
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
  // cat ends only at the end of its input. With this end still open the shell would never reach
  // "exit 4" and the wait below would time out.
  r->input.reset();
  ASSERT_TRUE(readable(r->exited, 20'000));
  auto status = r->child->ended();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{4, std::nullopt}));
  // Ended, not reaped: the id is still ours.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(test::read_all(r->output.get()), "in\n");
  EXPECT_EQ(test::read_all(r->errors.get()), "err\n");
  r->child->reap();
  // Signal 0 only tests whether the id exists. It succeeds for an ended child until the reap
  // releases the id.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ExecProcess, DiesWithTheThreadThatStartedIt) {
  std::unique_ptr<ExecChild> child;
  Fd exited;
  std::thread([&] {
    // The sleep outlasts the 20 s wait below, so an end seen in that time is not its own.
    auto r = start_exec(command({"/bin/sleep", "30"}));
    ASSERT_TRUE(r) << r.error().message();
    child = std::move(r->child);
    exited = std::move(r->exited);
  }).join();
  // A failed ASSERT in the lambda leaves only the lambda, so the test itself must check that a
  // child was handed over.
  ASSERT_TRUE(child);
  ASSERT_TRUE(readable(exited, 20'000));
  EXPECT_EQ(child->ended(), (ExitStatus{std::nullopt, SIGKILL}));
}

}  // namespace
}  // namespace zc::platform
