// What a terminal lives through across cores: a handover (asked for or by signal) that the next
// core takes up with the screen exactly as it was, a core or a holder killed outright, a snapshot
// that cannot be written, and a client of another user at the socket.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <optional>
#include <sstream>

#include "e2e/core_harness.hpp"
#include "platform/lock_file.hpp"
#include "runtime/live.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

// The program of every kept terminal: its pid in pids/<address>, styled numbered rows, "ready",
// then a line "after" for each SIGUSR1, so a test can see output reach whichever core is there.
constexpr const char* kProgram =
    "trap 'echo after' USR1\n"
    "echo $$ > \"$PIDS/$ZC_TERMINAL_ID.tmp\"; mv \"$PIDS/$ZC_TERMINAL_ID.tmp\" \"$PIDS/$ZC_TERMINAL_ID\"\n"
    "i=1; while [ $i -le 30 ]; do printf '\\033[1mrow %d\\033[0m of %s\\n' $i \"$ZC_TERMINAL_ID\"; i=$((i+1)); done\n"
    "echo ready\n"
    "while :; do sleep 1; done\n";

// A grace short enough that the holder's watchdog soon starts the next core, yet long enough for a
// core on a loaded machine to link to the holder it has just started: a holder that sees no core
// and holds no terminal for the grace ends, and the core finds it gone before its welcome.
constexpr const char* kWatchdogGrace = "2000";

struct CoreLife : ::testing::Test {
  Env env;
  std::optional<Core> core;

  // `grace`: how long a holder without a core waits before it starts one.
  void seed(const std::vector<Seeded>& terminals, const std::string& grace = "600000") {
    env.set("ZC_HOLDER_GRACE_MS", grace);
    std::filesystem::create_directories(env.root() / "pids");
    env.set("PIDS", (env.root() / "pids").string());
    seed_shell(env, kProgram);
    seed_terminals(env, terminals);
  }

  json::Value call(std::string_view method, std::string_view params = "{}") { return core->call(method, params); }
  json::Value get(const std::string& t) { return call("terminal.get", R"({"terminal":")" + t + R"("})"); }
  std::string text(const std::string& t) {
    return at(call("terminal.read", R"({"terminal":")" + t + R"(","lines":100})"), {"result", "text"});
  }

  pid_t program(const std::string& t) {
    auto p = read_file(env.root() / "pids" / t);
    return p && !p->empty() ? static_cast<pid_t>(std::stol(*p)) : 0;
  }

  // Waits until the program of `t` has printed everything and the core knows its pid; its text.
  std::string await_ready(const std::string& t) {
    std::string shown;
    bool ready = eventually(
        [&] {
          shown = text(t);
          return shown.ends_with("ready\"") && at(get(t), {"result", "pid"}) == std::to_string(program(t));
        },
        30s);
    EXPECT_TRUE(ready) << t << " shows " << shown;
    return shown;
  }

  // Makes the program print "after" and waits until the core shows it: its output reaches this core.
  bool output_flows(const std::string& t) {
    ::kill(program(t), SIGUSR1);
    return eventually([&] { return text(t).ends_with("ready\\nafter\""); }, 30s);
  }
};

std::string without_last_line(const std::string& json_text) {
  return json_text.substr(0, json_text.rfind("\\n")) + "\"";
}

struct CoreHandover : CoreLife, ::testing::WithParamInterface<std::string> {};

TEST_P(CoreHandover, LeavesTheNextCoreTheExactScreen) {
  const std::string how = GetParam();
  seed({{.id = 1}}, kWatchdogGrace);
  core.emplace(env);
  const std::string before = await_ready("t1");
  const pid_t pid = program("t1");
  ASSERT_GT(pid, 0);
  const pid_t first = core->pid();

  if (how == "restart") {
    EXPECT_EQ(core->raw(R"({"jsonrpc":"2.0","id":7,"method":"server.restart"})"),
              R"({"id":7,"jsonrpc":"2.0","result":{"stopped":true}})");
  } else {
    ::kill(first, how == "SIGTERM" ? SIGTERM : how == "SIGINT" ? SIGINT : SIGHUP);
  }
  EXPECT_EQ(core->wait_exit(), 0);
  EXPECT_EQ(read_all(core->child().err), "");
  EXPECT_TRUE(alive(pid));

  // The holder's watchdog starts the next one.
  core.emplace(env, Core::Started{});
  EXPECT_NE(core->pid(), first);
  ASSERT_TRUE(output_flows("t1"));
  json::Value t1 = get("t1");
  EXPECT_EQ(at(t1, {"result", "screen"}), "\"exact\"");
  EXPECT_EQ(at(t1, {"result", "pid"}), std::to_string(pid));
  EXPECT_EQ(at(t1, {"result", "state"}), "\"live\"");
  EXPECT_EQ(without_last_line(text("t1")), before);
}

INSTANTIATE_TEST_SUITE_P(Each, CoreHandover, ::testing::Values("restart", "SIGTERM", "SIGINT", "SIGHUP"));

// Whoever asked for the restart starts the next core as soon as its connection closes: by then the
// old core must have let go of the lock, or the next one finds it held and goes away.
TEST_F(CoreLife, TheRestartAskersConnectionClosesOnlyOnceTheCoreLockIsFree) {
  seed({{.id = 1}, {.id = 2}, {.id = 3}}, "600000");
  core.emplace(env);
  for (const char* t : {"t1", "t2", "t3"}) await_ready(t);
  platform::Socket s = core->connect();
  ASSERT_EQ(ask_line(s, R"({"jsonrpc":"2.0","id":7,"method":"server.restart"})"),
            R"({"id":7,"jsonrpc":"2.0","result":{"stopped":true}})");
  const auto until = std::chrono::steady_clock::now() + 120s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < until) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[256];
    auto n = platform::pipe_read(s, buf, sizeof buf);
    closed = !n || *n == 0;
  }
  ASSERT_TRUE(closed) << "the restart connection stayed open";
  {
    auto lock = platform::open_lock_file((env.state_dir() / "core.lock").string());
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(platform::lock_first_byte(lock->get()), 0) << "the old core still holds core.lock";
  }
  EXPECT_EQ(core->wait_exit(), 0);
}

TEST_F(CoreLife, ACoreKilledOutrightLeavesAnInexactScreenWithTheEarlierOutput) {
  seed({{.id = 1}}, kWatchdogGrace);
  core.emplace(env);
  await_ready("t1");
  const pid_t pid = program("t1");
  ::kill(core->pid(), SIGKILL);
  core->wait_exit();

  core.emplace(env, Core::Started{});
  ASSERT_TRUE(output_flows("t1"));
  json::Value t1 = get("t1");
  EXPECT_EQ(at(t1, {"result", "screen"}), "\"inexact\"");
  EXPECT_EQ(at(t1, {"result", "pid"}), std::to_string(pid));
  json::Value r = call("terminal.read", R"({"terminal":"t1"})");
  EXPECT_NE(at(r, {"result", "text"}).find("row 30 of t1\\nready\\nafter"), std::string::npos) << json::write(r);
  EXPECT_EQ(at(r, {"result", "complete"}), "false");
}

TEST_F(CoreLife, AHolderKilledOutrightEndsAnOrdinaryTerminalAndRestartsAKeptOne) {
  seed({{.id = 1}, {.id = 2}});
  core.emplace(env);
  await_ready("t1");
  await_ready("t2");
  EXPECT_EQ(at(call("terminal.keep", R"({"terminal":"t2","keep":false})"), {"result", "keep"}), "false");
  const pid_t old1 = program("t1");
  const pid_t old2 = program("t2");

  const std::vector<pid_t> holders = session_holders(env);
  ASSERT_EQ(holders.size(), 1u);
  ::kill(holders[0], SIGKILL);

  std::string t2;
  EXPECT_TRUE(eventually(
      [&] {
        t2 = json::write(get("t2"));
        return t2.find(R"("state":"finished")") != std::string::npos;
      },
      30s));
  EXPECT_NE(t2.find(R"("reason":"holder_lost")"), std::string::npos) << t2;
  // The kept one gets a new program in the same terminal, under a new holder.
  EXPECT_TRUE(eventually([&] { return program("t1") != old1 && program("t1") != 0; }, 60s));
  await_ready("t1");
  json::Value t1 = get("t1");
  EXPECT_EQ(at(t1, {"result", "state"}), "\"live\"");
  EXPECT_EQ(at(t1, {"result", "address"}), "\"t1\"");
  EXPECT_TRUE(eventually([&] { return !alive(old1) && !alive(old2); }));
  EXPECT_TRUE(alive(core->pid()));
}

TEST_F(CoreLife, ASnapshotThatCannotBeWrittenLeavesNoOlderOne) {
  seed({{.id = 1}});
  core.emplace(env);
  await_ready("t1");
  const auto snap = env.state_dir() / "screens" / "t1.snap";

  // A first handover leaves a good snapshot, which the next core takes up.
  ASSERT_EQ(at(call("server.restart"), {"result", "stopped"}), "true");
  ASSERT_EQ(core->wait_exit(), 0);
  ASSERT_TRUE(std::filesystem::exists(snap));
  core.emplace(env);
  ASSERT_TRUE(output_flows("t1"));
  ASSERT_EQ(at(get("t1"), {"result", "screen"}), "\"exact\"");

  // The next one cannot write its snapshot (a folder stands where the new file is made).
  std::filesystem::create_directories(env.state_dir() / "screens");
  ASSERT_TRUE(std::filesystem::exists(snap));
  std::filesystem::create_directory(env.state_dir() / "screens" / "t1.tmp");
  ASSERT_EQ(at(call("server.restart"), {"result", "stopped"}), "true");
  ASSERT_EQ(core->wait_exit(), 0);
  EXPECT_NE(read_all(core->child().err).find("cannot save screen of t1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(snap)) << "an older screen would come back as if it were exact";

  std::filesystem::remove(env.state_dir() / "screens" / "t1.tmp");
  core.emplace(env);
  std::string t1;
  EXPECT_TRUE(eventually(
      [&] {
        t1 = json::write(get("t1"));
        return t1.find(R"("screen":"inexact")") != std::string::npos;
      },
      30s))
      << t1;
  // The holder kept all it held, since no screen of it was saved: the screen is rebuilt from that,
  // and output goes on reaching it.
  EXPECT_NE(text("t1").find("row 1 of t1"), std::string::npos) << text("t1");
  ::kill(program("t1"), SIGUSR1);
  EXPECT_TRUE(eventually([&] { return text("t1").find("after") != std::string::npos; }, 30s));
}

// A core start is no loss of the kept terminals' own: those waiting for a shell get one at once,
// however long the back-off their last losses set. The record says the last shells died young, so
// each start sets a minute's back-off; every wait below gives up well before a minute has passed.
TEST_F(CoreLife, KeptTerminalsGetTheirShellAtOnceWhenACoreStarts) {
  seed({{.id = 1, .more = R"("restart_delay_ms":60000,"restart_after_ms":)" + std::to_string(now_ms() + 600000)}});
  struct Way {
    std::string name;
    std::function<void()> end;  // how the core before went away
  };
  const std::vector<Way> ways = {
      {"the first start", [] {}},
      {"a server stop", [&] {
         EXPECT_EQ(at(call("server.stop"), {"result", "stopped"}), "true");
         core->wait_exit();
       }},
      {"the core and its holder killed", [&] {
         ::kill(core->pid(), SIGKILL);
         core->wait_exit();
         for (pid_t h : session_holders(env)) ::kill(h, SIGKILL);
       }},
  };
  pid_t before = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.end();
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    core.emplace(env);
    std::string got;
    const bool started = eventually(
        [&] {
          json::Value t1 = get("t1");
          got = json::write(t1);
          const pid_t now = program("t1");
          return now != 0 && now != before && at(t1, {"result", "pid"}) == std::to_string(now);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()));
    ASSERT_TRUE(started) << "t1 waits for its back-off: " << got;
    before = program("t1");
    EXPECT_EQ(at(get("t1"), {"result", "state"}), R"("live")");
  }
}

// A program whose output comes in batches on signals: a hundred "A" lines at its start, a hundred
// "B" lines at SIGUSR1, and more than a holder keeps (1.5 MB of "C" lines) at SIGUSR2, each batch
// followed by its "… done" line.
constexpr const char* kBatches =
    "echo $$ > \"$PIDS/$ZC_TERMINAL_ID.tmp\"; mv \"$PIDS/$ZC_TERMINAL_ID.tmp\" \"$PIDS/$ZC_TERMINAL_ID\"\n"
    "trap 'i=1; while [ $i -le 100 ]; do echo B$i; i=$((i+1)); done; echo B done' USR1\n"
    "trap 'yes CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC | head -c 1500000; echo C done' USR2\n"
    "i=1; while [ $i -le 100 ]; do echo A$i; i=$((i+1)); done; echo A done\n"
    "while :; do sleep 1; done\n";

// The lines of a read's text that start with one of `letters`, in order.
std::vector<std::string> lines_of(const std::string& text, const std::string& letters) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty() && letters.find(l.front()) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::vector<std::string> batch(char letter) {
  std::vector<std::string> out;
  for (int i = 1; i <= 100; ++i) out.push_back(letter + std::to_string(i));
  out.push_back(std::string(1, letter) + " done");
  return out;
}

struct CrashCase {
  std::string name;
  int signal;
  std::string last;  // the batch's last line
  bool exact;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

struct CrashAfterRestart : CoreLife, ::testing::WithParamInterface<CrashCase> {};

// A core killed soon after a restart: the next one takes the screen the restart saved and the
// output the holder kept since, when the holder kept all of it; otherwise it rebuilds the screen
// from what the holder kept.
TEST_P(CrashAfterRestart, KeepsTheHistoryTheRestartSavedWhileTheHolderKeptAllSince) {
  const CrashCase& c = GetParam();
  {
    seed({{.id = 1}});
    seed_shell(env, kBatches);
    core.emplace(env);
    ASSERT_TRUE(eventually([&] { return text("t1").find("A done") != std::string::npos; }, 30s)) << text("t1");
    const pid_t pid = program("t1");

    ASSERT_EQ(at(call("server.restart"), {"result", "stopped"}), "true");
    ASSERT_EQ(core->wait_exit(), 0);
    core.emplace(env);
    ASSERT_TRUE(eventually([&] { return at(get("t1"), {"result", "screen"}) == R"("exact")"; }, 30s));
    ::kill(pid, c.signal);
    ASSERT_TRUE(eventually([&] { return text("t1").find(c.last) != std::string::npos; }, 60s)) << text("t1");

    ::kill(core->pid(), SIGKILL);
    core->wait_exit();
    core.emplace(env);
    std::string got;
    ASSERT_TRUE(eventually(
        [&] {
          json::Value t1 = get("t1");
          got = json::write(t1);
          return at(t1, {"result", "state"}) == R"("live")" && at(t1, {"result", "pid"}) == std::to_string(pid);
        },
        30s))
        << got;
    EXPECT_EQ(at(get("t1"), {"result", "screen"}), c.exact ? R"("exact")" : R"("inexact")");

    RunResult read = env.run({"zc", "read", "t1", "--lines", "1000"}, {}, 60s);
    ASSERT_EQ(read.code, 0) << read.err;
    if (c.exact) {
      std::vector<std::string> want = batch('A');
      for (const std::string& l : batch('B')) want.push_back(l);
      EXPECT_EQ(lines_of(read.out, "AB"), want) << read.out;
    } else {
      // What the holder kept: the end of the long batch, nothing from before it.
      EXPECT_NE(read.out.find("C done"), std::string::npos);
      EXPECT_TRUE(lines_of(read.out, "AB").empty()) << read.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, CrashAfterRestart,
                         ::testing::Values(CrashCase{"AHundredLines", SIGUSR1, "B done", true},
                                           CrashCase{"MoreThanTheHolderKeeps", SIGUSR2, "C done", false}),
                         [](const ::testing::TestParamInfo<CrashCase>& p) { return p.param.name; });

// A connection from another user is closed unanswered; the core goes on serving its own user.
TEST_F(CoreLife, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a client of a throwaway uid here";
  seed({});
  core.emplace(env);
  // Let the other user reach the socket at all; the core's own check is what is tested.
  for (const auto& dir : {env.root(), env.root() / "run", env.runtime_dir()})
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                          std::filesystem::perms::group_exec);
  std::filesystem::permissions(core->socket(), std::filesystem::perms::all);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", core->socket().c_str());
  static constexpr char kHello[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"hello\"}\n";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the test's threads are gone in this copy.
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0)
      ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    if (::send(fd, kHello, sizeof kHello - 1, MSG_NOSIGNAL) < 0) ::_exit(0);  // closed already: refused
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) ::_exit(12);
    char c;
    ::_exit(::read(fd, &c, 1) > 0 ? 13 : 0);
  }
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no uid change, 11: no connect, 12: held open, 13: answered";
  EXPECT_EQ(at(call("hello"), {"result", "generation"}), "1");
  EXPECT_TRUE(alive(core->pid()));
}

}  // namespace
}  // namespace zc::test
