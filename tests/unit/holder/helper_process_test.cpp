// The process pieces under the holder's watcher: a helper child with a given standard input, the
// pid of a program as soon as it is forked, and ending the carriers of a scope with no session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc.hpp"
#include "platform/process.hpp"
#include "support/processes.hpp"

namespace {

using zc::test::alive;
using zc::test::read_all;

TEST(HolderHelper, ReadsItsInputAloneInASessionOfItsOwn) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The helper's standard output is /dev/null: what it reports goes to a pipe named by fd number.
  const std::string script =
      "exec 2>/dev/null; o=$(readlink /proc/$$/fd/1); read line; { echo \"$line|$HELPER_NOTE|$(ls /proc/self/fd | tr '\\n' ' ')\"; "
      "cut -d' ' -f6 /proc/$$/stat; echo \"$o\"; } > /proc/" + std::to_string(::getpid()) + "/fd/" +
      std::to_string(out[1]);
  auto h = zc::platform::spawn_helper("/bin/sh", {"helper", "-c", script}, {"HELPER_NOTE=given"}, in[0]);
  ::close(in[0]);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_NE(::write(in[1], "hello\n", 6), -1);
  ::close(in[1]);
  auto st = (*h)->wait_exit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  ::close(out[1]);
  const std::string text = read_all(out[0]);
  ::close(out[0]);
  // 0 1 2, then the fd ls has of its own directory: nothing of ours.
  EXPECT_TRUE(text.starts_with("hello|given|0 1 2 3 \n")) << text;
  EXPECT_NE(text.find("\n" + std::to_string((*h)->pid()) + "\n"), std::string::npos) << "a session of its own: " << text;
  EXPECT_NE(text.find("/dev/null"), std::string::npos) << text;

  auto bad = zc::platform::spawn_helper("/no/such/helper", {"x"}, {}, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "No such file or directory (os error 2)");
}

TEST(HolderHelper, TheForkedPidIsToldOnceWhetherOrNotTheProgramStarts) {
  struct Case {
    std::string cwd;
    bool starts;
  } cases[] = {{"/tmp", true}, {"/no/such/dir", false}};
  for (const auto& c : cases) {
    zc::platform::PtyProgram p;
    p.argv = {"sh", "-c", "exit 0"};
    p.cwd = c.cwd;
    p.env = {{"PATH", "/usr/bin:/bin"}};
    std::vector<pid_t> told;
    p.forked = [&](pid_t pid) { told.push_back(pid); };
    auto r = zc::platform::spawn_on_pty(p);
    ASSERT_EQ(told.size(), 1u) << c.cwd;
    EXPECT_GT(told.front(), 1);
    EXPECT_EQ(r.has_value(), c.starts) << c.cwd;
    if (r) {
      EXPECT_EQ(told.front(), r->process->pid());
    }
  }
}

TEST(HolderHelper, EndingAScopeWithoutASession) {
  const std::string scope = "0-" + std::string(32, 'c');
  zc::platform::PtyProgram p;
  p.argv = {"sh", "-c", "setsid sleep 300 & echo started; wait"};
  p.cwd = "/tmp";
  p.env = {{"PATH", "/usr/bin:/bin"}, {"ZC_SCOPE", scope}};
  auto r = zc::platform::spawn_on_pty(p);
  ASSERT_TRUE(r) << r.error().message();
  const pid_t sid = r->process->pid();
  // The child is looked for until two readings in a row agree on two members: while it forks and
  // execs, its environment can be unreadable for a moment.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<pid_t> members;
  for (std::vector<pid_t> last; std::chrono::steady_clock::now() < deadline; last = members) {
    members = zc::platform::session_members(sid, scope);
    if (members.size() == 2 && members == last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(members.size(), 2u);
  zc::platform::end_session(0, "");  // nothing named: nothing ends
  for (pid_t m : members) EXPECT_TRUE(alive(m)) << m;
  zc::platform::end_session(0, scope);
  for (pid_t m : members) EXPECT_FALSE(alive(m)) << m;
}

TEST(HolderHelper, StartTimeNamesOneProcess) {
  const auto self = zc::platform::start_time(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(zc::platform::start_time(::getpid()), self);
  EXPECT_GT(*self, 0u);
  EXPECT_FALSE(zc::platform::start_time(0x3fffffff)) << "no such process";
  // A zombie still has one; a later child starts no earlier than its parent.
  auto h = zc::platform::spawn_helper("/bin/true", {"true"}, {}, 0);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->wait_exit());
  const auto child = zc::platform::start_time((*h)->pid());
  ASSERT_TRUE(child);
  EXPECT_GE(*child, *self);
}

}  // namespace
