// What a starting core looks for: holder sockets, unheld terminals, leftover exec markers.
#include "runtime/startup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "base/address.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zc::runtime {
namespace {

using namespace std::chrono_literals;

// A candidate is the base path itself, or the base with a dot and exactly eight lowercase hex
// digits put before ".sock". The rejected rows each break a part of that rule: case, digit count,
// digit range, ending, name or folder.
TEST(HolderPipes, WhichNamesAreCandidates) {
  const std::string base = "/run/zc/work.holder.sock";
  struct {
    const char* path;
    bool kept;
  } cases[] = {
      {"/run/zc/work.holder.sock", true},
      {"/run/zc/work.holder.0123abcd.sock", true},
      {"/run/zc/work.holder.ffffffff.sock", true},
      {"/run/zc/work.holder.0123ABCD.sock", false},  // instances are lowercase
      {"/run/zc/work.holder.0123abc.sock", false},    // 7 digits
      {"/run/zc/work.holder.0123abcde.sock", false},  // 9 digits
      {"/run/zc/work.holder.0123abcg.sock", false},
      {"/run/zc/work.holder.0123abcd.sock.lock", false},
      {"/run/zc/work.holder.sock.lock", false},
      {"/run/zc/other.holder.0123abcd.sock", false},
      {"/run/zc/work.0123abcd.sock", false},
      {"/run/zc/work.sock", false},
      {"/run/zc/xwork.holder.0123abcd.sock", false},
      {"/run/elsewhere/work.holder.0123abcd.sock", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_holder_pipe_candidate(c.path, base), c.kept) << c.path;

  // A base without ".sock": the prefix is the whole text and ".".
  EXPECT_TRUE(is_holder_pipe_candidate("/r/hold", "/r/hold"));
  // With no extension to take off, the digits follow "/r/hold." directly, though the candidate
  // itself still ends in ".sock".
  EXPECT_TRUE(is_holder_pipe_candidate("/r/hold.0000beef.sock", "/r/hold"));
  EXPECT_FALSE(is_holder_pipe_candidate("/r/0000beef.sock", "/r/hold"));
  // The extension goes from the path's text, even when it is the whole name.
  EXPECT_TRUE(is_holder_pipe_candidate("/r/.0000beef.sock", "/r/.sock"));
  // Names that are not UTF-8 compare after the lossy conversion and never match a valid base.
  EXPECT_FALSE(is_holder_pipe_candidate("/run/zc/work.holder.\xff.sock", base));
}

// The entries are empty ordinary files, so the listing goes by name alone and doesn't check that a
// socket is there or that anyone answers.
TEST(HolderPipes, ListedSortedFromTheSocketFolder) {
  test::TempDir dir;
  for (const char* name : {"w.holder.ffff0000.sock", "w.holder.sock", "w.holder.0000ffff.sock", "w.sock",
                           "w.holder.sock.lock", "w.holder.1234abcd.sock.lock", "x.holder.00000000.sock",
                           "w.holder.00001111.sock"})
    dir.write(name, "");
  const std::string base = dir / "w.holder.sock";
  // Sorted as text, not by age: digits come before letters, and the plain "sock" name comes last
  // because 's' sorts after every hex digit.
  EXPECT_EQ(holder_pipe_candidates(base),
            (std::vector<std::string>{dir / "w.holder.00001111.sock", dir / "w.holder.0000ffff.sock",
                                      dir / "w.holder.ffff0000.sock", dir / "w.holder.sock"}));
  // A missing folder gives an empty list just as a folder with no matching name does.
  EXPECT_TRUE(holder_pipe_candidates(dir / "gone/w.holder.sock").empty());
  EXPECT_TRUE(holder_pipe_candidates(dir / "z.holder.sock").empty());
}

TEST(UnheldLive, OnlyLiveTerminalsNoHolderReported) {
  std::map<uint32_t, Terminal> terminals;
  // Ids go in out of order and 5 is finished. The wanted lists are ascending and never hold 5,
  // whether or not a holder reports it; a held id without a record, such as 42, changes nothing.
  for (uint32_t id : {9u, 2u, 5u, 7u, 3u}) {
    terminals[id].address = base::format_address(id);
    terminals[id].state = id == 5 ? TerminalState::Finished : TerminalState::Live;
  }
  struct {
    std::set<uint32_t> held;
    std::vector<uint32_t> want;
  } cases[] = {
      {{}, {2, 3, 7, 9}},
      {{3, 9}, {2, 7}},
      {{5}, {2, 3, 7, 9}},
      {{2, 3, 7, 9, 42}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(unheld_live_terminals(terminals, c.held), c.want);
  EXPECT_TRUE(unheld_live_terminals({}, {1}).empty());
}

TEST(ExecsSweep, NothingToSweepStartsNothing) {
  test::TempDir dir;
  sweep_execs_dir(dir.path());  // no execs folder
  EXPECT_EQ(running_execs().load(), 0u);
  dir.write("execs/.keep", "");
  // Writing the file made the folder, and removing it again leaves the folder empty.
  ASSERT_EQ(::unlink((dir / "execs/.keep").c_str()), 0);
  sweep_execs_dir(dir.path());  // an empty one
  EXPECT_EQ(running_execs().load(), 0u);
  EXPECT_TRUE(dir.exists("execs"));
}

TEST(ExecsSweep, DeletesEntriesButFoldersAndEndsWhatMarkersName) {
  test::TempDir dir;
  // The folder gets two marker names, one of which has a running command, a stray file and a
  // subfolder. Only the subfolder may be left at the end.
  const std::string token = "0-0123456789abcdef0123456789abcdef";
  dir.write("execs/" + token, "");
  dir.write("execs/0-feedfeedfeedfeedfeedfeedfeedfeed", "");
  dir.write("execs/stray", "x");
  dir.write("execs/sub/inner", "y");

  // A command an earlier core left running, carrying the marker's token.
  std::string scope = "ZC_SCOPE=" + token;
  // ZC_SCOPE is the child's whole environment. The array points into scope, so that string has to
  // live until the spawn call is done.
  char* envp[] = {scope.data(), nullptr};
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp), 0);
  // Each ASSERT returns from the test at once, so this guard ends the child on the early ways out;
  // otherwise the sleep would outlive the test.
  struct Reap {
    pid_t pid;
    bool reaped = false;
    ~Reap() {
      // Once the child has been waited for, its pid may belong to another process, so it must not
      // be signalled again.
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // The scope is seen in the environment only once exec has happened.
  ASSERT_TRUE(test::eventually([&] { return test::read_file("/proc/" + std::to_string(pid) + "/environ").find(token) != std::string::npos; }));

  sweep_execs_dir(dir.path());
  // The sweep may still be working after the call returns, so poll until no exec is counted and
  // only the subfolder remains.
  ASSERT_TRUE(test::eventually([&] { return running_execs().load() == 0 && dir.listing("execs") == "sub"; }))
      << dir.listing("execs");
  EXPECT_EQ(dir.listing("execs/sub"), "inner");
  int status = 0;
  // WNOHANG returns 0 while the child runs and its pid once it has ended. That successful call
  // also reaps it, which is why the guard is told right afterwards, before any further ASSERT can
  // return.
  ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  reap.reaped = true;
  // WTERMSIG means something only if a signal ended the child, so this is checked first.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace zc::runtime
