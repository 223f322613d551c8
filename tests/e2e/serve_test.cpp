// The core process as a whole: one core per state folder, its identity file, its socket, and the
// way it ends on a termination signal (a handover the programs survive).
#include <gtest/gtest.h>

#include "e2e/core_harness.hpp"

namespace zc::test {
namespace {

std::string state_file(const Env& env, const std::string& name) {
  return (env.state_dir() / name).string();
}

// What the process's open descriptors point at.
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out.push_back(target.string());
  }
  return out;
}

bool accepts(const std::string& sock) { return platform::open_pipe(sock).has_value(); }

TEST(Serve, ASecondCoreForTheSameFolderLeavesSilentlyAndTouchesNothing) {
  Env env;
  Core first(env);
  const auto lock_before = read_file(state_file(env, "core.lock"));
  const auto identity_before = read_file(state_file(env, "core.json"));

  RunResult second = env.run({"zc", "serve"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(read_file(state_file(env, "core.lock")), lock_before);
  EXPECT_EQ(read_file(state_file(env, "core.json")), identity_before);
  EXPECT_TRUE(alive(first.pid()));

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(env.wait(first.pid()), 0);
}

TEST(Serve, TheNextCoreRewritesALongerPathLeftBehind) {
  Env env;
  std::filesystem::create_directories(env.state_dir());
  std::ofstream(state_file(env, "core.lock")) << core_socket(env) << ".left.by.a.core.that.was.killed";
  Core c(env);  // waits for the exact path
  ::kill(c.pid(), SIGTERM);
  EXPECT_EQ(env.wait(c.pid()), 0);
  EXPECT_EQ(read_file(state_file(env, "core.lock")), core_socket(env));
}

TEST(Serve, AnEmptyIdentityFileEndsTheStartAndFreesTheLock) {
  Env env;
  std::filesystem::create_directories(env.state_dir());
  std::ofstream(state_file(env, "core.json")).flush();
  RunResult r = env.run({"zc", "serve"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(state_file(env, "core.json") + ": EOF while parsing a value at line 1 column 0"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(state_file(env, "core.json")), "");

  // Nothing holds the lock any more: the next core starts once the file is usable.
  std::ofstream(state_file(env, "core.json")) << "null";
  Core c(env);
  ::kill(c.pid(), SIGTERM);
  EXPECT_EQ(env.wait(c.pid()), 0);
}

TEST(Serve, ACoreOfAnotherFolderOnTheSameSocketFails) {
  Env a;
  Env b;
  const std::string sock = (a.root() / "shared.sock").string();
  a.set("ZC_SOCKET", sock);
  b.set("ZC_SOCKET", sock);
  Child first = a.spawn({"zc", "serve"});
  ASSERT_TRUE(eventually([&] { return read_file(state_file(a, "core.lock")) == sock; }));
  ASSERT_TRUE(eventually([&] { return accepts(sock); }));

  RunResult r = b.run({"zc", "serve"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is served by another process"), std::string::npos) << r.err;
  EXPECT_TRUE(alive(first.pid));
  EXPECT_TRUE(accepts(sock));

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(a.wait(first.pid), 0);
}

TEST(Serve, EachTerminationSignalEndsTheCoreWithSuccessAndLaterOnesAreIgnored) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Env env;
    Core c(env);
    // A client that connects and goes again changes nothing.
    ASSERT_TRUE(accepts(c.socket()));
    ::kill(c.pid(), sig);
    ::kill(c.pid(), SIGTERM);
    ::kill(c.pid(), SIGHUP);
    EXPECT_EQ(env.wait(c.pid()), 0);
    EXPECT_EQ(read_all(c.child().err), "");
    // The lock went with the process.
    Core next(env);
    ::kill(next.pid(), SIGINT);
    EXPECT_EQ(env.wait(next.pid()), 0);
  }
}

TEST(Serve, AHandoverLeavesTheProgramRunningForTheNextCore) {
  for (bool by_request : {false, true}) {
    SCOPED_TRACE(by_request ? "server.restart" : "SIGTERM");
    Env env;
    env.set("ZC_FOREGROUND_MS", "600000");
    const std::string pid_file = (env.root() / "program.pid").string();
    seed_kept_terminal(env, pid_file);
    Core first(env);
    const pid_t program = seeded_program(pid_file);
    ASSERT_GT(program, 0);
    // The program's start is saved (2 s after the change) before the handover is asked for.
    ASSERT_TRUE(eventually(
        [&] {
          auto reg = read_file(state_file(env, "terminals.json"));
          return reg && reg->find("\"pid\":" + std::to_string(program)) != std::string::npos;
        },
        std::chrono::seconds(20)));

    // Neither lock of the core is held open by the holder or the program it started.
    std::vector<pid_t> others = pids_with_env("ZC_SESSION=" + env.session());
    std::erase(others, first.pid());
    EXPECT_GE(others.size(), 2u);  // the holder and the program at least
    for (pid_t p : others) {
      for (const std::string& f : open_files(p)) {
        EXPECT_EQ(f.find("core.lock"), std::string::npos) << p << " holds " << f;
        EXPECT_NE(f, core_socket(env) + ".lock") << p;
      }
    }

    if (by_request) {
      EXPECT_EQ(first.raw(R"({"jsonrpc":"2.0","id":7,"method":"server.restart"})"),
                R"({"id":7,"jsonrpc":"2.0","result":{"stopped":true}})");
    } else {
      ::kill(first.pid(), SIGTERM);
    }
    EXPECT_EQ(env.wait(first.pid(), std::chrono::seconds(30)), 0);
    EXPECT_EQ(read_all(first.child().err), "");
    EXPECT_TRUE(alive(program));
    EXPECT_TRUE(std::filesystem::exists(env.state_dir() / "screens" / "t1.snap"));
    auto reg = read_file(state_file(env, "terminals.json"));
    ASSERT_TRUE(reg);
    EXPECT_NE(reg->find(R"("state":"live")"), std::string::npos) << *reg;

    // The next core adopts it from the holder, screen and all.
    // Only the second core's foreground poller runs soon enough to record anything: what it records
    // comes from the holder, so the link is back.
    EXPECT_EQ(reg->find(R"("foreground")"), std::string::npos);
    env.set("ZC_FOREGROUND_MS", "50");
    Core second(env);
    std::string adopted;
    EXPECT_TRUE(eventually(
        [&] {
          adopted = read_file(state_file(env, "terminals.json")).value_or("");
          return adopted.find(R"("foreground":{"pid":)" + std::to_string(program)) != std::string::npos;
        },
        std::chrono::seconds(20)))
        << adopted;
    EXPECT_NE(adopted.find(R"("screen":"exact")"), std::string::npos) << adopted;
    EXPECT_NE(adopted.find(R"("pid":)" + std::to_string(program) + ","), std::string::npos) << adopted;
    EXPECT_TRUE(alive(program));
    ::kill(second.pid(), SIGTERM);
    EXPECT_EQ(env.wait(second.pid(), std::chrono::seconds(30)), 0);
    EXPECT_TRUE(alive(program));
  }
}

TEST(Serve, AStopEndsTheProgramsAndTheCoreWithSuccess) {
  Env env;
  const std::string pid_file = (env.root() / "program.pid").string();
  seed_kept_terminal(env, pid_file);
  Core core(env);
  const pid_t program = seeded_program(pid_file);
  ASSERT_GT(program, 0);

  EXPECT_EQ(core.raw(R"({"jsonrpc":"2.0","id":"s","method":"server.stop"})"),
            R"({"id":"s","jsonrpc":"2.0","result":{"stopped":true}})");
  EXPECT_EQ(env.wait(core.pid(), std::chrono::seconds(30)), 0);
  EXPECT_EQ(read_all(core.child().err), "");
  // Shutting the holders down ends what they ran; the registry was written before the reply.
  EXPECT_TRUE(eventually([&] { return !alive(program); }));
  auto reg = read_file(state_file(env, "terminals.json"));
  ASSERT_TRUE(reg);
  // The kept terminal waits for the next core's shell.
  for (const char* part : {R"("state":"live")", R"("reason":"server_stop")", R"("pid":null)"})
    EXPECT_NE(reg->find(part), std::string::npos) << part << " in " << *reg;
}

}  // namespace
}  // namespace zc::test
