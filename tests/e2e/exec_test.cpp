// One-off commands against the real core: refusals and results on the wire, everything a command
// started ended with it (at its end, its time limit, a stop, its caller going away, the core dying),
// the limit of 16, and a line-mode caller's close against its half-close.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>

#include "api/base64.hpp"
#include "e2e/core_harness.hpp"

namespace zc::test {
namespace {

// Builds one request line without its newline; callers add "\n", which ends a line-mode request.
// `params` goes in as it stands, so it must already be valid JSON. Tests use this instead of
// `exec()` when they need the connection itself: to close it, or to send more on it.
std::string exec_line(std::string_view params, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"machine.exec","params":)" +
         std::string(params) + "}";
}

// An error reply or a missing key gives "<absent>" and bad base64 "<not base64>", so a failed
// comparison shows which of them happened.
std::string decoded(const json::Value& reply, std::string_view key) {
  const json::Value* r = reply.find("result");
  const json::Value* v = r ? r->find(key) : nullptr;
  if (!v || !v->is_string()) return "<absent>";
  return api::decode_base64(v->as_string()).value_or("<not base64>");
}

struct ExecE2e : ::testing::Test {
  Env env;
  // Declared after `env`, which it is built from, so it is also destroyed first.
  Core core{env};

  json::Value exec(std::string_view params) { return core.call("machine.exec", params); }
  std::filesystem::path markers() const { return env.state_dir() / "execs"; }
  // Opening the folder through `ec` makes a missing one count as 0 instead of throwing.
  size_t marker_count() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(markers(), ec); !ec && it != decltype(it)(); ++it) ++n;
    return n;
  }
  // A token the command wrote to `file`, once it is there.
  std::string token_in(const std::string& file) {
    std::string token;
    eventually(
        [&] {
          auto text = read_file(env.root() / file);
          // The shell creates the file before `echo` writes to it, so being there is not enough:
          // the text must end in a newline, with at least one character before it. After 20 s
          // without that the result is empty, which callers assert against.
          if (!text || text->size() < 2 || text->back() != '\n') return false;
          token = text->substr(0, text->size() - 1);
          return true;
        },
        std::chrono::seconds(20));
    return token;
  }
  // Nothing alive carries the token and its marker is gone.
  bool ended(const std::string& token) {
    // Processes are found by their environment, which children inherit, so one that moved to its
    // own session with setsid is still seen. Both conditions must hold in the same poll.
    return eventually([&] {
      return pids_with_env("ZC_SCOPE=" + token).empty() && !std::filesystem::exists(markers() / token);
    });
  }
};

TEST_F(ExecE2e, RefusalsOnTheWire) {
  struct Case {
    std::string params, error;
  } cases[] = {
      {R"({})", R"(-32602 "invalid_params" "give either argv or line" "see `zc schema`")"},
      {R"({"argv":["true"],"timeout":600.5})",
       R"(-32602 "invalid_params" "timeout must be more than 0 and at most 600 s, not 600.5" "see `zc schema`")"},
      {R"({"argv":["true"],"cwd":"/nonexistent"})",
       R"x(-32000 "spawn_failed" "cannot start folder /nonexistent: No such file or directory (os error 2)" "")x"},
      {R"({"argv":["true","a\u0000"]})", R"(-32602 "invalid_params" "argv holds a NUL byte" "see `zc schema`")"},
      {R"({"line":"true","env":{"A=B":"1"}})",
       R"(-32602 "invalid_params" "env names must be non-empty and hold no =" "see `zc schema`")"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(exec(c.params)), c.error) << c.params;
  // Checked without polling: by the time a refusal is answered no marker may be left, not even for
  // the command whose folder could not be entered.
  EXPECT_EQ(marker_count(), 0u);
}

TEST_F(ExecE2e, ExitSignalAndTimeOut) {
  // Expected values are JSON text, so a missing code or signal is "null"; only `out` is compared
  // decoded. A command that exits has a code and no signal, one that is killed the reverse: `kill
  // -INT $$` gives signal 2, and the time limit gives 9 while keeping what was printed before it.
  struct Case {
    std::string params, code, signal, timed_out, out;
  } cases[] = {
      {R"({"argv":["sh","-c","echo hi; exit 7"]})", "7", "null", "false", "hi\n"},
      {R"({"line":"kill -INT $$"})", "null", "2", "false", ""},
      {R"({"line":"echo before; sleep 30","timeout":0.5})", "null", "9", "true", "before\n"},
  };
  for (const auto& c : cases) {
    json::Value r = exec(c.params);
    EXPECT_EQ(at(r, {"result", "code"}), c.code) << c.params;
    EXPECT_EQ(at(r, {"result", "signal"}), c.signal) << c.params;
    EXPECT_EQ(at(r, {"result", "timed_out"}), c.timed_out) << c.params;
    EXPECT_EQ(at(r, {"result", "truncated"}), "false") << c.params;
    EXPECT_EQ(decoded(r, "stdout"), c.out) << c.params;
  }
}

TEST_F(ExecE2e, ATimedOutCommandTakesEverythingItStartedWithIt) {
  // Three sleeps: one in the background, one in a session of its own, one in the foreground.
  // Killing just the shell's process group would miss the second. The token goes to standard error
  // so that it comes back in the reply, apart from the output.
  json::Value r = exec(
      R"({"argv":["sh","-c","echo before; echo $ZC_SCOPE >&2; sleep 30 & setsid sleep 30 & sleep 30"],"timeout":1})");
  EXPECT_EQ(at(r, {"result", "timed_out"}), "true") << json::write(r);
  EXPECT_EQ(decoded(r, "stdout"), "before\n");
  std::string token = decoded(r, "stderr");
  ASSERT_FALSE(token.empty());
  // Drops the newline `echo` added; with it the token would match no process and no marker.
  token.pop_back();
  EXPECT_TRUE(ended(token));
  EXPECT_EQ(marker_count(), 0u);
}

TEST_F(ExecE2e, OnlyTheStandardDescriptorsAndAllOutputDrained) {
  // A descriptor leaked by the core into the command would show up as a further number.
  json::Value fds = exec(R"({"argv":["ls","/proc/self/fd"]})");
  EXPECT_EQ(decoded(fds, "stdout"), "0\n1\n2\n3\n");  // 3: ls's own listing

  // Read in large pieces: the reply is 11 MB.
  platform::Socket s = core.connect();
  // 9437184 bytes are 9 MiB, one more than the 8 MiB the reply keeps. As base64 those 8 MiB become
  // 11184812 characters.
  ASSERT_TRUE(platform::pipe_write_all(s, exec_line(R"({"line":"head -c 9437184 /dev/zero"})") + "\n"));
  std::string reply;
  std::vector<char> buf(1 << 20);
  while (reply.empty() || reply.back() != '\n') {
    auto n = platform::pipe_read(s, buf.data(), buf.size());
    if (!n || *n == 0) break;
    reply.append(buf.data(), *n);
  }
  json::Value big = json::parse(reply).value_or(json::Value());
  // Code 0 shows that `head` could write all 9 MiB: had the pipe been closed at the limit, SIGPIPE
  // would have ended it.
  EXPECT_EQ(at(big, {"result", "code"}), "0");
  EXPECT_EQ(at(big, {"result", "truncated"}), "true");
  EXPECT_EQ(decoded(big, "stdout"), std::string(size_t{8} << 20, '\0'));
}

TEST_F(ExecE2e, SixteenRunAtOnceAndASeventeenthWaitsForAPlace) {
  std::vector<platform::Socket> running;
  for (int i = 0; i < 16; ++i) {
    running.push_back(core.connect());
    ASSERT_TRUE(platform::pipe_write_all(running.back(), exec_line(R"({"argv":["sleep","30"]})") + "\n"));
  }
  // The markers tell that all 16 have started. Asking sooner could let the next command take one
  // of the places.
  ASSERT_TRUE(eventually([&] { return marker_count() == 16; }, std::chrono::seconds(30)));
  EXPECT_EQ(error_of(exec(R"({"argv":["true"]})")),
            R"(-32000 "unavailable" "16 execs are running already" "try again when one is done")");
  // Callers that go away end their commands and give their places back.
  running.clear();
  EXPECT_TRUE(eventually([&] { return marker_count() == 0; }, std::chrono::seconds(30)));
  // Retried, because a marker being gone does not prove that its place is free yet.
  EXPECT_TRUE(eventually([&] { return at(exec(R"({"argv":["true"]})"), {"result", "code"}) == "0"; }));
}

TEST_F(ExecE2e, AStopEndsARunningCommand) {
  platform::Socket s = core.connect();
  // The token is written before the sleep, so once it can be read the command is known to be
  // running.
  ASSERT_TRUE(platform::pipe_write_all(s, exec_line(R"({"line":"echo $ZC_SCOPE > token; exec sleep 30"})") + "\n"));
  std::string token = token_in("token");
  ASSERT_FALSE(token.empty());
  // Sent over another connection, as `s` is still waiting for its exec.
  EXPECT_EQ(at(core.call("server.stop"), {"result", "stopped"}), "true");
  auto reply = next_line(s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(error_of(json::parse(*reply).value_or(json::Value())),
            R"x(-32000 "unavailable" "the core stopped during the exec" "")x");
  EXPECT_TRUE(ended(token));
  core.wait_exit();
}

TEST_F(ExecE2e, ACallerThatClosesAbandonsOneThatHalfClosesGetsItsReply) {
  platform::Socket gone = core.connect();
  ASSERT_TRUE(
      platform::pipe_write_all(gone, exec_line(R"({"line":"echo $ZC_SCOPE > token; exec sleep 30"})") + "\n"));
  std::string token = token_in("token");
  ASSERT_FALSE(token.empty());
  gone = platform::Socket();  // the last copy: the connection closes
  EXPECT_TRUE(ended(token));

  platform::Socket half = core.connect();
  ASSERT_TRUE(platform::pipe_write_all(
      half, exec_line(R"({"line":"echo $ZC_SCOPE > token2; sleep 1; echo done"})", 5) + "\n"));
  // Ends the sending side only, so the core reads an end of input while the reply can still come
  // back. The command's `sleep 1` keeps it running past that moment.
  ASSERT_EQ(::shutdown(half.fd(), SHUT_WR), 0);
  std::string token2 = token_in("token2");
  auto reply = next_line(half, std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  json::Value r = json::parse(*reply).value_or(json::Value());
  EXPECT_EQ(at(r, {"id"}), "5");
  EXPECT_EQ(decoded(r, "stdout"), "done\n");
  EXPECT_TRUE(ended(token2));
}

TEST_F(ExecE2e, MoreThanSixteenMegabytesSentMeanwhileAbandonsTheExec) {
  platform::Socket s = core.connect();
  ASSERT_TRUE(platform::pipe_write_all(s, exec_line(R"({"line":"echo $ZC_SCOPE > token; exec sleep 30"})") + "\n"));
  std::string token = token_in("token");
  ASSERT_FALSE(token.empty());
  // One byte past the limit, never a whole line: the core drops the connection instead of holding it.
  (void)platform::pipe_write_all(s, std::string((size_t{16} << 20) + 1, 'x'));
  // The write's result is ignored because the core may close the connection before taking all
  // 16777217 bytes.
  EXPECT_TRUE(ended(token));
  EXPECT_FALSE(next_line(s));
}

TEST_F(ExecE2e, ALineModeRequestAfterAnExecIsAnsweredAfterIt) {
  platform::Socket s = core.connect();
  // Both requests go out in one write, so the core may read the second together with the first and
  // must not lose it.
  ASSERT_TRUE(platform::pipe_write_all(s, exec_line(R"({"line":"sleep 0.2; echo one"})", 1) + "\n" +
                                              R"({"jsonrpc":"2.0","id":2,"method":"hello"})" + "\n"));
  auto first = next_line(s);
  auto second = next_line(s);
  ASSERT_TRUE(first && second);
  json::Value one = json::parse(*first).value_or(json::Value());
  EXPECT_EQ(at(one, {"id"}), "1");
  EXPECT_EQ(decoded(one, "stdout"), "one\n");
  EXPECT_EQ(at(json::parse(*second).value_or(json::Value()), {"id"}), "2");
}

// What a client sends while its exec runs is held and answered after it; a bad byte in it costs its
// character, not the connection.
TEST_F(ExecE2e, LinesSentDuringAnExecAreHeldAndReadLeniently) {
  platform::Socket s = core.connect();
  // The command waits for the file `go`, so the lines sent next are certain to arrive while it
  // runs; the half second after that leaves the core time to read them.
  ASSERT_TRUE(platform::pipe_write_all(
      s, exec_line(R"({"line":"echo $ZC_SCOPE > token; while [ ! -e go ]; do sleep 0.05; done; sleep 0.5; echo one"})",
                   1) + "\n"));
  ASSERT_FALSE(token_in("token").empty());
  ASSERT_TRUE(platform::pipe_write_all(s, "{\"jsonrpc\":\"2.0\",\"id\":2,\xff\n" +
                                              std::string(R"({"jsonrpc":"2.0","id":3,"method":"hello"})") + "\n"));
  std::ofstream(env.root() / "go") << "";
  std::vector<json::Value> replies;
  for (int i = 0; i < 3; ++i) {
    auto line = next_line(s, std::chrono::seconds(30));
    ASSERT_TRUE(line) << "reply " << i;
    replies.push_back(json::parse(*line).value_or(json::Value()));
  }
  EXPECT_EQ(decoded(replies[0], "stdout"), "one\n");
  // The second line is an unfinished object, hence a parse error, yet the third is still answered.
  EXPECT_EQ(at(replies[1], {"error", "code"}), "-32700");
  EXPECT_EQ(at(replies[2], {"id"}), "3");
}

TEST_F(ExecE2e, ACoreKilledMidExecTakesItsCommandAndTheNextOneSweepsTheRest) {
  platform::Socket s = core.connect();
  // `pid` is written before `token`, so it is complete once the token is there. `wait` keeps the
  // shell alive beside the sleep it started.
  ASSERT_TRUE(platform::pipe_write_all(
      s, exec_line(R"({"line":"echo $$ > pid; setsid sleep 30 & echo $ZC_SCOPE > token; wait"})") + "\n"));
  std::string token = token_in("token");
  ASSERT_FALSE(token.empty());
  auto pid_text = read_file(env.root() / "pid");
  ASSERT_TRUE(pid_text);
  const pid_t shell = static_cast<pid_t>(std::stol(*pid_text));
  ASSERT_TRUE(std::filesystem::exists(markers() / token));

  ::kill(core.pid(), SIGKILL);
  core.wait_exit();
  // The command itself dies with the core; what it started in a session of its own does not.
  EXPECT_TRUE(eventually([&] { return !alive(shell); }));
  // The control for the sweep below: the sleep in its own session must still be alive, and its
  // marker present, before the next core starts.
  EXPECT_FALSE(pids_with_env("ZC_SCOPE=" + token).empty());
  EXPECT_TRUE(std::filesystem::exists(markers() / token));

  // Starts over the same state folder, where the leftover marker still bears the token.
  core.start();
  EXPECT_TRUE(ended(token));
}

}  // namespace
}  // namespace zc::test
