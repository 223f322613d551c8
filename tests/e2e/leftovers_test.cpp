// scripts/leftovers, the check run after the whole suite: it names what a run left and nothing of
// another run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "e2e/harness.hpp"
#include "support/processes.hpp"

namespace zc::test {
namespace {

// Starts real processes and makes real folders, then runs the leftovers script on them and
// compares its printed report and exit code. One Env is shared by the sleepers and the script, so
// a variable set for one start is put back straight after, or the next process would inherit it.
// Folders go through root() before check(), since the script learns of them from the list file.
struct Leftovers {
  Env env;
  // Built from env, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path roots_file = env.root() / "roots";

  // A folder the run made, listed for the check.
  std::filesystem::path root(const std::string& name) {
    auto p = env.root() / name;
    std::filesystem::create_directories(p);
    // Append mode keeps the folders listed earlier; each takes one line.
    std::ofstream(roots_file, std::ios::app) << p.string() << "\n";
    return p;
  }
  // A sleeping process with `vars` on top of the environment's own.
  pid_t sleeper(const std::vector<std::pair<std::string, std::string>>& vars) {
    // Spawned processes take their variables from env, so these are set before the spawn and
    // restored right after it.
    for (auto& [k, v] : vars) env.set(k, v);
    Child c = env.spawn({"/bin/sleep", "60"});
    for (auto& [k, v] : vars) restore(k);
    for (int fd : {c.in, c.out, c.err}) ::close(fd);
    // Until exec has happened, /proc shows the test program's own command line for the child.
    // Waiting for /bin/sleep keeps a check from seeing that earlier state.
    EXPECT_TRUE(eventually([&] {
      auto e = read_file("/proc/" + std::to_string(c.pid) + "/environ");
      auto cmd = read_file("/proc/" + std::to_string(c.pid) + "/cmdline");
      return alive(c.pid) && cmd && cmd->starts_with("/bin/sleep");
    }));
    return c.pid;
  }
  // Back to what the test program itself was given.
  void restore(const std::string& key) {
    // A variable the test program never had is unset, not left empty.
    if (const char* v = std::getenv(key.c_str())) {
      env.set(key, v);
    } else {
      env.unset(key);
    }
  }
  RunResult check(const std::string& token) {
    env.set("ZORVAN_LEFTOVERS_GRACE_S", "0");
    RunResult r = env.run({source_dir() + "/scripts/leftovers", token, roots_file.string()});
    restore("ZORVAN_LEFTOVERS_GRACE_S");
    return r;
  }
};

TEST(Leftovers, NamesEveryProcessFolderSocketAndLockOfTheRunOnly) {
  Leftovers t;
  // The pid keeps the token apart from that of another test process running at the same time.
  const std::string token = "run" + std::to_string(::getpid());
  pid_t tokened = t.sleeper({{"ZORVAN_TEST_SUITE", token}});
  auto kept = t.root("kept");
  auto gone = t.root("gone");
  // Its line stays in the list, so a process pointing below a deleted folder must still be
  // matched.
  std::filesystem::remove(gone);
  // The suite value belongs to another run, which leaves WORK as the reason for a match.
  pid_t pointing = t.sleeper({{"ZORVAN_TEST_SUITE", "another"}, {"WORK", (gone / "run").string()}});
  pid_t foreign = t.sleeper({{"ZORVAN_TEST_SUITE", "another"}});

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (kept / "core.sock").string();
  // The zeroed struct and the one byte held back keep the path terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor does not remove it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  std::ofstream(kept / "core.lock") << "";
  std::ofstream(kept / "notes.txt") << "";

  RunResult r = t.check(token);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("leftover process " + std::to_string(tokened) + ": /bin/sleep 60\n    matched ZORVAN_TEST_SUITE=" +
                       token),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("leftover process " + std::to_string(pointing) + ": /bin/sleep 60\n    matched WORK= under " +
                       gone.string()),
            std::string::npos)
      << r.out;
  // The colon ends the number, so pid 123 is not found inside 1234.
  EXPECT_EQ(r.out.find("leftover process " + std::to_string(foreign) + ":"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("leftover folder " + kept.string() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("leftover folder " + gone.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    socket " + sock + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    lock file " + (kept / "core.lock").string() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("notes.txt"), std::string::npos) << r.out;

  // Once those are gone the run is clean; the other run's process still runs and does not count.
  ::kill(tokened, SIGKILL);
  ::kill(pointing, SIGKILL);
  EXPECT_EQ(t.env.wait(tokened), -1);
  EXPECT_EQ(t.env.wait(pointing), -1);
  std::filesystem::remove_all(kept);
  // If this process had died, the empty report below would prove nothing about other runs.
  ASSERT_TRUE(alive(foreign));
  r = t.check(token);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Both listed folders count, though neither exists by now.
  EXPECT_EQ(r.out, "leftovers: none (2 test folders checked)\n");
}

}  // namespace
}  // namespace zc::test
