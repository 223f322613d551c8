// The core process as a whole: one core per state folder, its identity file, its socket, and the
// way it ends on a termination signal (a handover the programs survive).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "e2e/harness.hpp"
#include "support/processes.hpp"

namespace zc::test {
namespace {

std::string socket_path(const Env& env) {
  return (env.runtime_dir() / (env.session() + ".sock")).string();
}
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

// Connects to the core's socket; the descriptor, or -1.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts `zc serve` and waits until it has written core.lock and accepts on its socket.
Child start_core(Env& env) {
  Child c = env.spawn({"zc", "serve"});
  const std::string sock = socket_path(env);
  bool up = eventually([&] {
    if (read_file(state_file(env, "core.lock")) != sock) return false;
    // The socket is bound before the identity is settled; the identity is there once it is.
    if (!read_file(state_file(env, "core.json"))) return false;
    int fd = connect_to(sock);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  if (!up) throw std::runtime_error("the core did not come up");
  return c;
}

// One request on a fresh connection: the reply line, empty when none comes within 30 s.
std::string request(const std::string& sock, const std::string& line) {
  int fd = connect_to(sock);
  if (fd < 0) return "";
  std::string out = line + "\n";
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    return "";
  }
  std::string reply;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  return reply;
}

TEST(Serve, ASecondCoreForTheSameFolderLeavesSilentlyAndTouchesNothing) {
  Env env;
  Child first = start_core(env);
  const auto lock_before = read_file(state_file(env, "core.lock"));
  const auto identity_before = read_file(state_file(env, "core.json"));

  RunResult second = env.run({"zc", "serve"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(read_file(state_file(env, "core.lock")), lock_before);
  EXPECT_EQ(read_file(state_file(env, "core.json")), identity_before);
  EXPECT_TRUE(alive(first.pid));

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(env.wait(first.pid), 0);
}

TEST(Serve, TheNextCoreRewritesALongerPathLeftBehind) {
  Env env;
  std::filesystem::create_directories(env.state_dir());
  std::ofstream(state_file(env, "core.lock")) << socket_path(env) << ".left.by.a.core.that.was.killed";
  Child c = start_core(env);  // waits for the exact path
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(env.wait(c.pid), 0);
  EXPECT_EQ(read_file(state_file(env, "core.lock")), socket_path(env));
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
  Child c = start_core(env);
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(env.wait(c.pid), 0);
}

TEST(Serve, ACoreOfAnotherFolderOnTheSameSocketFails) {
  Env a;
  Env b;
  const std::string sock = (a.root() / "shared.sock").string();
  a.set("ZC_SOCKET", sock);
  b.set("ZC_SOCKET", sock);
  Child first = a.spawn({"zc", "serve"});
  ASSERT_TRUE(eventually([&] { return read_file(state_file(a, "core.lock")) == sock; }));
  ASSERT_TRUE(eventually([&] {
    int fd = connect_to(sock);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));

  RunResult r = b.run({"zc", "serve"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is served by another process"), std::string::npos) << r.err;
  EXPECT_TRUE(alive(first.pid));
  int fd = connect_to(sock);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(a.wait(first.pid), 0);
}

TEST(Serve, EachTerminationSignalEndsTheCoreWithSuccessAndLaterOnesAreIgnored) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Env env;
    Child c = start_core(env);
    // A client that connects and goes again changes nothing.
    int fd = connect_to(socket_path(env));
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::kill(c.pid, sig);
    ::kill(c.pid, SIGTERM);
    ::kill(c.pid, SIGHUP);
    EXPECT_EQ(env.wait(c.pid), 0);
    EXPECT_EQ(read_all(c.err), "");
    // The lock went with the process.
    Child next = start_core(env);
    ::kill(next.pid, SIGINT);
    EXPECT_EQ(env.wait(next.pid), 0);
  }
}

// Seeds the state as a user's holds it: a kept terminal whose program was lost and `shell` naming
// a program that writes its pid to `pid_file`, so the first kept pass starts it.
void seed_kept_terminal(Env& env, const std::string& pid_file) {
  // The holder must not start a core on its own while the test wants to start it.
  env.set("ZC_HOLDER_GRACE_MS", "600000");
  std::filesystem::create_directories(env.config_dir());
  std::ofstream(env.config_dir() / "config.toml")
      << "shell = [\"sh\", \"-c\", \"echo $$ > " << pid_file << "; echo ready; exec sleep 600\"]\n";
  std::filesystem::create_directories(env.state_dir());
  std::ofstream(state_file(env, "terminals.json"))
      << R"({"next_id":2,"terminals":{"1":{"address":"t1","labels":{},"argv":["sh"],"cwd":")"
      << env.home().string()
      << R"(","created_ms":1,"screen":"exact","cols":80,"rows":24,"state":"live","keep":true}}})";
}

// The pid the seeded program wrote, once it runs; 0 when it never does.
pid_t seeded_program(const std::string& pid_file) {
  pid_t program = 0;
  eventually(
      [&] {
        auto text = read_file(pid_file);
        if (text && !text->empty()) program = static_cast<pid_t>(std::stol(*text));
        return program > 0;
      },
      std::chrono::seconds(20));
  return program;
}

TEST(Serve, AHandoverLeavesTheProgramRunningForTheNextCore) {
  for (bool by_request : {false, true}) {
    SCOPED_TRACE(by_request ? "server.restart" : "SIGTERM");
    Env env;
    env.set("ZC_FOREGROUND_MS", "600000");
    const std::string pid_file = (env.root() / "program.pid").string();
    seed_kept_terminal(env, pid_file);
    Child first = start_core(env);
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
    std::erase(others, first.pid);
    EXPECT_GE(others.size(), 2u);  // the holder and the program at least
    for (pid_t p : others) {
      for (const std::string& f : open_files(p)) {
        EXPECT_EQ(f.find("core.lock"), std::string::npos) << p << " holds " << f;
        EXPECT_NE(f, socket_path(env) + ".lock") << p;
      }
    }

    if (by_request) {
      EXPECT_EQ(request(socket_path(env), R"({"jsonrpc":"2.0","id":7,"method":"server.restart"})"),
                R"({"id":7,"jsonrpc":"2.0","result":{"stopped":true}})");
    } else {
      ::kill(first.pid, SIGTERM);
    }
    EXPECT_EQ(env.wait(first.pid, std::chrono::seconds(30)), 0);
    EXPECT_EQ(read_all(first.err), "");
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
    Child second = start_core(env);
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
    ::kill(second.pid, SIGTERM);
    EXPECT_EQ(env.wait(second.pid, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(alive(program));
  }
}

TEST(Serve, AStopEndsTheProgramsAndTheCoreWithSuccess) {
  Env env;
  const std::string pid_file = (env.root() / "program.pid").string();
  seed_kept_terminal(env, pid_file);
  Child core = start_core(env);
  const pid_t program = seeded_program(pid_file);
  ASSERT_GT(program, 0);

  EXPECT_EQ(request(socket_path(env), R"({"jsonrpc":"2.0","id":"s","method":"server.stop"})"),
            R"({"id":"s","jsonrpc":"2.0","result":{"stopped":true}})");
  EXPECT_EQ(env.wait(core.pid, std::chrono::seconds(30)), 0);
  EXPECT_EQ(read_all(core.err), "");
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
