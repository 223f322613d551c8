// The line to another machine end to end: `zc connect` bridging a real core, and connecting to a
// machine through a via command (a real second core) or a stand-in for ssh (ZC_SSH) that plays
// the remote's failures, its Windows shell and its silence.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "e2e/cli_fixture.hpp"
#include "e2e/remote_rig.hpp"
#include "e2e/ssh_rig.hpp"
#include "json/json.hpp"
#include "remote/connect.hpp"
#include "wire/frame.hpp"
#include "runtime/live.hpp"
#include "support/processes.hpp"
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace zc::test {
namespace {

using namespace std::chrono_literals;
using machines::Transport;

// Reads from `fd` until `n` bytes came, the data ended or the deadline passed.
std::string read_n(int fd, size_t n, std::chrono::milliseconds timeout = 20s) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

// The next line of `fd` without its "\n"; none when nothing whole came.
std::optional<std::string> fd_line(int fd, std::chrono::milliseconds timeout = 20s) {
  std::string got;
  for (;;) {
    std::string c = read_n(fd, 1, timeout);
    if (c.empty()) return std::nullopt;
    if (c == "\n") return got;
    got += c;
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t k = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(k, 0);
    bytes.remove_prefix(static_cast<size_t>(k));
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

const std::string kStatus = R"({"jsonrpc":"2.0","id":7,"method":"server.status","params":{}})";

// ---- zc connect ---------------------------------------------------------------------------------------

TEST(ConnectBridge, LineModeBytesPassUnchangedAndTheEndOfInputEndsIt) {
  Env env;
  Core core(env);
  const std::string hello = R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{}})";
  const std::string direct = core.raw(hello);
  ASSERT_FALSE(direct.empty());

  Child c = env.spawn({"zc", "connect"});
  write_all(c.in, hello + "\n");
  EXPECT_EQ(fd_line(c.out), direct);
  write_all(c.in, kStatus + "\n");
  auto status = fd_line(c.out);
  ASSERT_TRUE(status);
  auto v = json::parse(*status);
  ASSERT_TRUE(v) << *status;
  EXPECT_EQ(at(*v, {"id"}), "7");
  EXPECT_EQ(at(*v, {"result", "pid"}), std::to_string(core.pid()));

  close_fd(c.in);
  EXPECT_EQ(env.wait(c.pid), 0);
  EXPECT_EQ(read_n(c.err, 1, 1s), "");
  close_fd(c.out);
  close_fd(c.err);
}

// Input that ends right behind its requests still gets every answer: the bridge shuts only its
// writing half and copies the core's output until the core, having answered all it read, closes.
// The end of input races the answer, so it is tried many times.
TEST(ConnectBridge, PipedRequestsAreAnsweredBeforeTheBridgeEnds) {
  Env env;
  Core core(env);
  for (int i = 0; i < 25; ++i) {
    CliResult r = run_zc(env, {"connect"}, {.input = kStatus + "\n"});
    ASSERT_EQ(r.code, 0) << "try " << i << ": " << r;
    ASSERT_TRUE(r.out.ends_with("\n")) << "try " << i << ": " << r;
    EXPECT_EQ(at(json_line(r.out), {"result", "pid"}), std::to_string(core.pid())) << "try " << i << ": " << r;
  }

  // Several requests, long ones among them, the last without its line feed: every one is answered,
  // in order, before the core closes.
  ASSERT_NE(at(core.call("terminal.run", R"({"argv":["sleep","600"]})"), {"result", "address"}), "<absent>");
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{}})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"terminal.wait","params":{"terminal":"t1","output":"never printed","timeout":0.5}})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"machine.exec","params":{"argv":["sh","-c","sleep 0.3; echo hi"]}})" "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"server.status","params":{}})";
  for (int i = 0; i < 3; ++i) {
    CliResult r = run_zc(env, {"connect"}, {.input = input});
    ASSERT_EQ(r.code, 0) << r;
    std::vector<std::string> ids;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) ids.push_back(at(json_line(line), {"id"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"})) << r;
    EXPECT_NE(r.out.find(R"("aGkK")"), std::string::npos) << r;  // "hi\n" in base64
  }
}

TEST(ConnectBridge, FramedBytesPassUnchanged) {
  Env env;
  Core core(env);
  Child c = env.spawn({"zc", "connect"});
  // The frame rides behind the hello line in one write, as a remote core's first bytes may.
  write_all(c.in, std::string(R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"framed":true}})") + "\n" +
                      wire::encode_frame(0, wire::FrameKind::DATA,
                                         R"({"jsonrpc":"2.0","id":2,"method":"server.status","params":{}})"));
  auto reply = fd_line(c.out);
  ASSERT_TRUE(reply);
  EXPECT_EQ(at(json_line(*reply), {"result", "framed"}), "true");
  std::optional<json::Value> answer;
  for (int frames = 0; frames < 10 && !answer; ++frames) {
    std::string header = read_n(c.out, wire::kHeaderBytes);
    ASSERT_EQ(header.size(), wire::kHeaderBytes);
    wire::FrameHeader h = wire::decode_header(header);
    std::string payload = read_n(c.out, h.length);
    ASSERT_EQ(payload.size(), h.length);
    if (h.channel != 0 || h.kind != 0) continue;
    auto v = json::parse(payload);
    ASSERT_TRUE(v) << payload;
    if (at(*v, {"id"}) == "2") answer = *v;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(at(*answer, {"result", "pid"}), std::to_string(core.pid()));
  close_fd(c.in);
  EXPECT_EQ(env.wait(c.pid), 0);
  close_fd(c.out);
  close_fd(c.err);
}

TEST(ConnectBridge, TheCoresStopEndsItWithZero) {
  Env env;
  Core core(env);
  Child c = env.spawn({"zc", "connect"});
  write_all(c.in, kStatus + "\n");
  ASSERT_TRUE(fd_line(c.out));
  EXPECT_EQ(at(core.call("server.stop"), {"result", "stopped"}), "true");
  // Standard input stays open: only the core's end can end the bridge here.
  EXPECT_EQ(env.wait(c.pid, 20s), 0);
  close_fd(c.in);
  close_fd(c.out);
  close_fd(c.err);
}

TEST(ConnectBridge, StartsACoreWhenNoneRunsAndItsSessionOptionWins) {
  Env env;
  const std::string other = env.session() + "w";
  // The core of the other session carries its name, not the environment's: it ends here, pass or fail.
  struct EndSession {
    std::string session;
    ~EndSession() {
      for (pid_t p : pids_with_env("ZC_SESSION=" + session)) kill(p, SIGKILL);
    }
  } end_other{other};
  Child c = env.spawn({"zc", "connect", "--session", other});
  write_all(c.in, kStatus + "\n");
  auto line = fd_line(c.out);
  ASSERT_TRUE(line);
  EXPECT_NE(at(json_line(*line), {"result", "pid"}), "<absent>") << *line;
  // The core it started belongs to the session it was given, not to ZC_SESSION.
  const auto other_state = env.root() / "state" / "zorvan-core" / other;
  EXPECT_TRUE(std::filesystem::exists(other_state / "core.json"));
  EXPECT_FALSE(std::filesystem::exists(env.state_dir() / "core.json"));
  close_fd(c.in);
  EXPECT_EQ(env.wait(c.pid), 0);
  close_fd(c.out);
  close_fd(c.err);
}

TEST(ConnectBridge, NoReachableCoreIsOneErrorAndExitFive) {
  Env env;
  // Another owner holds core.lock: every core started here leaves at once.
  std::filesystem::create_directories(env.state_dir());
  auto lock = platform::FileLock::try_acquire((env.state_dir() / "core.lock").string());
  ASSERT_TRUE(lock && *lock);
  CliResult r = run_zc(env, {"connect"}, {.env = {{"ZC_CORE_START_MS", "1500"}}});
  EXPECT_EQ(r.code, 5) << r;
  EXPECT_EQ(r.out, "");
  json::Value e = json_line(r.err);
  EXPECT_EQ(at(e, {"error", "kind"}), "\"unavailable\"") << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// ---- connecting to a machine ----------------------------------------------------------------------------

// The test process is a core here: a write to a line that has gone must fail, not end it.
struct Connecting : ::testing::Test {
  // The lines' pipes belong to this context: it outlives every line of a test.
  asio::io_context io;

  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { ::unsetenv("ZC_SSH"); }

  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
  }

  Result<machines::Line> connect(const Transport& t, std::optional<std::string> session = std::nullopt,
                                 json::Value params = json::Value::object()) {
    return run(machines::connect_machine(std::move(params), std::move(session), t));
  }

  // Nothing of the line started as `pid` remains: the process is reaped and its group is empty.
  static bool line_gone(pid_t pid) {
    return eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)) && group_members(pid).empty(); },
                      10s);
  }
};

// The bridges that B runs for lines (`zorvan-core connect`).
std::vector<pid_t> bridges(const RemoteRig& rig) {
  return with_argument(pids_with_env("XDG_STATE_HOME=" + (rig.root() / "state").string()), "connect");
}

TEST_F(Connecting, ViaReachesASecondCoreInLineModeAndDroppingTheLineEndsIt) {
  RemoteRig rig;
  auto line = connect({rig.via(), true});
  ASSERT_TRUE(line) << line.error().debug_text();
  Core b(rig.env(), Core::Started{});
  EXPECT_EQ(at(line->hello, {"core"}), at(b.call("hello"), {"result", "core"}));
  EXPECT_EQ(at(line->hello, {"framed"}), "false");

  // The line now carries B's API: one more request in line mode.
  write_all(line->input.native_handle(), kStatus + "\n");
  auto reply = run(line->output.read_line(machines::kHelloLineLimit));
  ASSERT_TRUE(reply);
  EXPECT_EQ(at(json_line(*reply), {"result", "pid"}), std::to_string(b.pid()));

  const pid_t pid = line->process.pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(group_members(pid).empty());
  EXPECT_EQ(bridges(rig).size(), 1u);
  line = fail(RpcError::internal("dropped"));
  EXPECT_TRUE(line_gone(pid));
  EXPECT_TRUE(eventually([&] { return bridges(rig).empty(); }));
  // B's core is no part of the line: it stays.
  EXPECT_TRUE(alive(b.pid()));
}

TEST_F(Connecting, FramedHelloLeavesTheLineToFrames) {
  RemoteRig rig;
  auto params = json::parse(R"({"framed":true})");
  auto line = connect({rig.via(), true}, std::nullopt, *params);
  ASSERT_TRUE(line) << line.error().debug_text();
  EXPECT_EQ(at(line->hello, {"framed"}), "true");
  const std::string frame =
      wire::encode_frame(0, wire::FrameKind::DATA, R"({"jsonrpc":"2.0","id":2,"method":"server.status","params":{}})");
  write_all(line->input.native_handle(), frame);
  // Frames until the reply to id 2 comes, read through the line's own reader.
  auto read_exact = [&](size_t n) {
    return run([&]() -> asio::awaitable<std::string> {
      std::string got;
      std::vector<char> buf(n);
      while (got.size() < n) {
        asio::error_code ec;
        size_t k = co_await line->output.read_some(buf.data(), n - got.size(), ec);
        if (ec || k == 0) break;
        got.append(buf.data(), k);
      }
      co_return got;
    }());
  };
  std::string answer;
  for (int frames = 0; frames < 10 && answer.empty(); ++frames) {
    std::string header = read_exact(wire::kHeaderBytes);
    ASSERT_EQ(header.size(), wire::kHeaderBytes);
    auto h = wire::decode_header(header);
    std::string payload = read_exact(h.length);
    if (h.channel == 0 && payload.find("\"id\":2") != std::string::npos) answer = payload;
  }
  EXPECT_NE(answer.find("\"result\""), std::string::npos) << answer;
}

TEST_F(Connecting, TheMachinesSessionSelectsTheCoreThere) {
  RemoteRig rig;
  auto line = connect({rig.via(), true}, "work");
  ASSERT_TRUE(line) << line.error().debug_text();
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(rig.state_dir("work") / "core.json"); }));
  EXPECT_FALSE(std::filesystem::exists(rig.state_dir() / "core.json"));
}

TEST_F(Connecting, AMissingProgramThereIsZcMissing) {
  RemoteRig rig;
  const std::string via = rig.via_with_path("/usr/bin:/bin");
  auto line = connect({via, true});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(),
            RpcError::app("zc_missing", "zc is not installed on " + via,
                          "in a terminal, `zc machine add --via '" + via + "' --name <name>` offers to copy this zc there"));
  // The shells of the attempt have gone with it.
  EXPECT_TRUE(eventually([&] { return pids_with_env("XDG_STATE_HOME=" + (rig.root() / "state").string()).empty(); }));
}

TEST_F(Connecting, HostileSessionsAndTargetsRunNothing) {
  Env scratch;
  const std::string log = (scratch.root() / "ran").string();
  const std::string ssh = (scratch.root() / "ssh").string();
  std::ofstream(ssh) << "#!/bin/sh\necho ran >> " + log + "\n";
  ::chmod(ssh.c_str(), 0755);
  ::setenv("ZC_SSH", ssh.c_str(), 1);
  const std::string x = (scratch.root() / "X").string();
  const std::string touch = "touch " + x;
  struct Case {
    Transport transport;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {{"box", false}, "$(" + touch + ")"},
      {{"box", false}, "`" + touch + "`"},
      {{"box", false}, "a;" + touch},
      {{"box", false}, "a'b"},
      {{"box", false}, "a\"b"},
      {{"-oProxyCommand=" + touch, false}, std::nullopt},
      {{"-oProxyCommand=x", false}, std::nullopt},
      {{"a;" + touch, false}, std::nullopt},
      {{"$(" + touch + ")", false}, std::nullopt},
      {{"sh -c true\n" + touch, true}, std::nullopt},
      {{"sh -c", true}, "$(" + touch + ")"},
  };
  for (const auto& c : cases) {
    auto line = connect(c.transport, c.session);
    ASSERT_FALSE(line) << c.transport.target;
    EXPECT_EQ(line.error().kind, "unreachable") << c.transport.target;
    EXPECT_EQ(line.error().code, -32000);
  }
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(x));
  // The same stand-in does run for a plain target and session.
  EXPECT_FALSE(connect({"box", false}, "work"));
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(x));
}

// ---- a stand-in for ssh ---------------------------------------------------------------------------------

// ZC_SSH names a script that logs how it was called and plays the remote the target names.
struct FakeSsh : Connecting {
  Env scratch;
  std::string log;

  void SetUp() override {
    Connecting::SetUp();
    log = (scratch.root() / "log").string();
    const std::string ssh = (scratch.root() / "ssh").string();
    std::ofstream(ssh) << (R"(#!/bin/sh
log=)" + log + R"(
printf 'pid %s\nargs %s\n' "$$" "$#" >> "$log"
for a in "$@"; do printf 'arg %s\n' "$a" >> "$log"; done
case "$2" in "cmd "*) form=cmd ;; *) form=sh ;; esac
printf 'form %s\n' "$form" >> "$log"
reply='{"jsonrpc":"2.0","id":1,"result":{"core":{"id":"c0ffee","name":"far"},"generation":1,"framed":false}}'
case "$1" in
  banner) echo 'Welcome to far'; echo '{"jsonrpc":"2.0","id":2,"result":{}}'; echo '{"jsonrpc":"2.0","id":1.0,"result":{}}'
          printf '\377\376\n'; echo "$reply"; exec sleep 600 ;;
  lastline) printf '%s' "$reply"; exit 0 ;;
  missing) echo 'zorvan-core is not installed here' >&2; exit 127 ;;
  login) echo 'ops@login: Permission denied (publickey,password).' >&2; exit 255 ;;
  hostkey) echo 'Host key verification failed.' >&2; exit 255 ;;
  closed) echo 'ssh: connect to host 127.0.0.1 port 9: Connection refused' >&2; exit 255 ;;
  quiet) exit 0 ;;
  oldgen) echo '{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"protocol generation 1 not supported","data":{"kind":"unsupported_generation","hint":"x"}}}' ;;
  busy) echo '{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"x","data":{"kind":"busy","hint":""}}}' ;;
  win*) if [ $form = sh ]; then echo "'sh' is not recognized as an internal or external command," >&2; exit 1; fi
        case "$1" in
          winmissing*) echo 'zorvan-core is not installed here' >&2; exit 127 ;;
          *) echo "$reply"; exec sleep 600 ;;
        esac ;;
  neither*) echo "$form says no" >&2; exit 1 ;;
  silent) exec sleep 600 ;;
esac
)");
    ::chmod(ssh.c_str(), 0755);
    ::setenv("ZC_SSH", ssh.c_str(), 1);
  }

  std::string logged() const { return read_file(log).value_or(""); }
  // The pids the stand-in ran as.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream in(logged());
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("pid ")) out.push_back(static_cast<pid_t>(std::stol(l.substr(4))));
    return out;
  }
  size_t count(const std::string& line) const {
    std::istringstream in(logged());
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  void expect_all_gone() const {
    ASSERT_FALSE(pids().empty());
    for (pid_t p : pids()) EXPECT_TRUE(line_gone(p)) << p;
  }
};

TEST_F(FakeSsh, GetsExactlyTheTargetAndTheStartLine) {
  auto line = connect({"banner", false}, "work");
  ASSERT_TRUE(line) << line.error().debug_text();
  auto start = machines::start_line(false, "work");
  EXPECT_EQ(logged().substr(logged().find("args")), "args 2\narg banner\narg " + *start + "\nform sh\n");
  EXPECT_EQ(at(line->hello, {"core", "id"}), "\"c0ffee\"");

  // Its own session without a terminal, on three pipes and nothing else.
  const pid_t pid = line->process.pid();
  ASSERT_EQ(pids(), std::vector<pid_t>{pid});
  // Once the stand-in's shell has become its `sleep` and that has loaded itself: a descriptor we
  // leaked would stay.
  auto fds = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      auto target = std::filesystem::read_symlink(e.path(), ec);
      out.push_back(e.path().filename().string() + " " + target.string().substr(0, 5));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> three{"0 pipe:", "1 pipe:", "2 pipe:"};
  EXPECT_TRUE(eventually([&] {
    return read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n" && fds() == three;
  }));
  EXPECT_EQ(fds(), three);
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  ASSERT_TRUE(stat);
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(tty, 0);

  line = fail(RpcError::internal("dropped"));
  expect_all_gone();
}

TEST_F(FakeSsh, AReplyWithoutANewlineAtTheEndIsTaken) {
  auto line = connect({"lastline", false});
  ASSERT_TRUE(line) << line.error().debug_text();
  EXPECT_EQ(at(line->hello, {"core", "name"}), "\"far\"");
}

TEST_F(FakeSsh, FailuresAreClassified) {
  const std::string ssh_hint = "` logs in without a password prompt (keys or an agent)";
  struct Case {
    std::string target;
    RpcError want;
  };
  const Case cases[] = {
      {"missing", RpcError::app("zc_missing", "zc is not installed on missing",
                                "in a terminal, `zc machine add missing` offers to copy this zc there")},
      {"login", RpcError::app("needs_login", "SSH authentication to login failed", "check that `ssh login" + ssh_hint)},
      {"hostkey", RpcError::app("unreachable", "cannot reach hostkey: Host key verification failed.",
                                "check that `ssh hostkey" + ssh_hint)},
      {"closed", RpcError::app("unreachable", "cannot reach closed: ssh: connect to host 127.0.0.1 port 9: Connection refused",
                               "check that `ssh closed" + ssh_hint)},
      {"oldgen", RpcError::app("incompatible", "zc on oldgen speaks another protocol generation",
                               "in a terminal, `zc machine add oldgen` offers to update it")},
      {"busy", RpcError::app("busy", "x", "")},
  };
  for (const auto& c : cases) {
    auto line = connect({c.target, false});
    ASSERT_FALSE(line) << c.target;
    EXPECT_EQ(line.error(), c.want) << c.target;
  }
  // ssh's own failures, a missing program and a refused login are not Windows shells: one attempt each.
  EXPECT_EQ(count("form cmd"), 0u) << logged();
  expect_all_gone();
}

TEST_F(FakeSsh, AQuietEndIsTriedAgainAsWindowsAndGivesTheFirstError) {
  auto line = connect({"quiet", false});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), RpcError::app("unreachable", "cannot reach quiet: the connection closed",
                                        "check that `ssh quiet` logs in without a password prompt (keys or an agent)"));
  EXPECT_EQ(count("form sh"), 1u);
  EXPECT_EQ(count("form cmd"), 1u);
  EXPECT_FALSE(machines::is_windows_target("quiet"));

  auto neither = connect({"neither", false});
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message, "cannot reach neither: sh says no");
  EXPECT_FALSE(machines::is_windows_target("neither"));
  expect_all_gone();
}

TEST_F(FakeSsh, AWindowsShellGetsTheCmdLineAndIsRemembered) {
  auto line = connect({"winbox", false}, "work");
  ASSERT_TRUE(line) << line.error().debug_text();
  EXPECT_TRUE(machines::is_windows_target("winbox"));
  EXPECT_EQ(count("form sh"), 1u);
  EXPECT_EQ(count("form cmd"), 1u);
  EXPECT_EQ(count("arg " + *machines::start_line(true, "work")), 1u) << logged();
  line = fail(RpcError::internal("dropped"));

  // Known now: the next connect starts with the cmd line at once.
  auto again = connect({"winbox", false}, "work");
  ASSERT_TRUE(again) << again.error().debug_text();
  EXPECT_EQ(count("form sh"), 1u);
  EXPECT_EQ(count("form cmd"), 2u);
  again = fail(RpcError::internal("dropped"));
  expect_all_gone();
}

TEST_F(FakeSsh, AWindowsMachineWithoutTheProgramIsZcMissingAndRemembered) {
  auto line = connect({"winmissing", false});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), RpcError::app("zc_missing", "zc is not installed on winmissing",
                                        "in a terminal, `zc machine add winmissing` offers to copy this zc there"));
  EXPECT_TRUE(machines::is_windows_target("winmissing"));
  expect_all_gone();
}

TEST_F(FakeSsh, AnEmptyProgramCannotRun) {
  ::setenv("ZC_SSH", "", 1);
  auto line = connect({"box", false});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), RpcError::app("unreachable", "cannot reach box: cannot run it: No such file or directory (os error 2)",
                                        "check that `ssh box` logs in without a password prompt (keys or an agent)"));
}

TEST_F(FakeSsh, ASilentRemoteIsEndedAfterTwentySeconds) {
  auto line = connect({"silent", false});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), RpcError::app("unreachable", "cannot reach silent: no answer within 20 s",
                                        "check that `ssh silent` logs in without a password prompt (keys or an agent)"));
  // A remote that never answers is no Windows shell: no second attempt.
  EXPECT_EQ(count("form cmd"), 0u);
  expect_all_gone();
}

TEST_F(FakeSsh, AnAbandonedAttemptLeavesNothing) {
  asio::cancellation_signal cancel;
  bool finished = false;
  std::string answered;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named: g++ 12 mishandles a braced temporary of a co_await that ends in an exception.
        Transport t{"silent", false};
        auto r = co_await machines::connect_machine(json::Value::object(), std::nullopt, t);
        answered = r ? "a line" : r.error().message;
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
  ASSERT_TRUE(eventually([&] {
    io.run_for(10ms);
    return !pids().empty();
  }));
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(finished);
  // Given up, it never waited out the 20 s for an answer.
  EXPECT_EQ(answered, "");
  expect_all_gone();
}

// ---- over a real sshd ------------------------------------------------------------------------------------

// B behind sshd; the test process's PATH leads with the ssh shim, as a core's would.
struct OverSsh : Connecting {
  RemoteRig rig;
  std::optional<SshRig> ssh;
  std::string old_path;

  void SetUp() override {
    Connecting::SetUp();
    ssh.emplace(rig);
    if (!ssh->up()) GTEST_SKIP() << ssh->why_not();
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (ssh->shim_dir() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    if (!old_path.empty()) ::setenv("PATH", old_path.c_str(), 1);
    Connecting::TearDown();
  }
};

TEST_F(OverSsh, ReachesTheCoreThereWithExactlyTheLinkOptions) {
  auto line = connect({"box", false});
  ASSERT_TRUE(line) << line.error().debug_text() << "\n" << ssh->calls();
  Core b(rig.env(), Core::Started{});
  EXPECT_EQ(at(line->hello, {"core"}), at(b.call("hello"), {"result", "core"}));
  EXPECT_EQ(ssh->calls(), "-o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=15 -o ServerAliveCountMax=4 -T box " +
                              *machines::start_line(false, std::nullopt) + "\n");
  write_all(line->input.native_handle(), kStatus + "\n");
  auto reply = run(line->output.read_line(machines::kHelloLineLimit));
  ASSERT_TRUE(reply);
  EXPECT_EQ(at(json_line(*reply), {"result", "pid"}), std::to_string(b.pid()));

  // An ssh URL with a user and port reaches the same core.
  const std::string url = "ssh://" + ssh->user() + "@127.0.0.1:" + std::to_string(ssh->port());
  auto by_url = connect({url, false});
  ASSERT_TRUE(by_url) << by_url.error().debug_text();
  EXPECT_EQ(at(by_url->hello, {"core"}), at(line->hello, {"core"}));

  const pid_t pid = line->process.pid();
  line = fail(RpcError::internal("dropped"));
  EXPECT_TRUE(line_gone(pid));
}

TEST_F(OverSsh, EachFailureSaysWhatToDo) {
  const std::string hint = "` logs in without a password prompt (keys or an agent)";
  struct Case {
    std::string target;
    RpcError want;
  };
  const Case cases[] = {
      {"stranger", RpcError::app("unreachable", "cannot reach stranger: Host key verification failed.",
                                 "check that `ssh stranger" + hint)},
      {"locked", RpcError::app("needs_login", "SSH authentication to locked failed", "check that `ssh locked" + hint)},
      {"nozc", RpcError::app("zc_missing", "zc is not installed on nozc",
                             "in a terminal, `zc machine add nozc` offers to copy this zc there")},
      {"closed", RpcError::app("unreachable",
                               "cannot reach closed: ssh: connect to host 127.0.0.1 port " +
                                   std::to_string(ssh->closed_port()) + ": Connection refused",
                               "check that `ssh closed" + hint)},
  };
  for (const auto& c : cases) {
    auto line = connect({c.target, false});
    ASSERT_FALSE(line) << c.target;
    EXPECT_EQ(line.error(), c.want) << c.target;
  }
  // None of them is a Windows shell: one attempt each.
  const std::string calls = ssh->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 4) << calls;
  EXPECT_EQ(calls.find("cmd /d /c"), std::string::npos);
}

TEST_F(OverSsh, AStoppedServerIsUnreachableUntilItIsBack) {
  ssh->stop();
  auto down = connect({"box", false});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message,
            "cannot reach box: ssh: connect to host 127.0.0.1 port " + std::to_string(ssh->port()) + ": Connection refused");
  ssh->start();
  ASSERT_TRUE(ssh->up()) << ssh->why_not();
  auto back = connect({"box", false});
  EXPECT_TRUE(back) << back.error().debug_text();
}

}  // namespace
}  // namespace zc::test
