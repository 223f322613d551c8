// One-off commands through the method with a real runtime: every refusal in its order and with its
// text, and what a program that runs sees and gives back.
#include "tools/exec/exec.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "api/base64.hpp"
#include "platform/proc.hpp"
#include "runtime/startup.hpp"
#include "support/eventually.hpp"
#include "support/run_awaitable.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scope_token.hpp"

namespace zc::tools::exec {
namespace {

// Runs the method to its end on the fixture's runtime, so that a test can treat a command as a
// plain call. The tests that must act while a command runs call machine_exec themselves.
struct Exec : test::RuntimeFixture {
  Result<api::ExecResult> exec(api::ExecParams p) {
    return test::run_awaitable(machine_exec(rt, std::move(p), false));
  }
  Result<api::ExecResult> line(std::string text, api::TextMap env = {}) {
    api::ExecParams p;
    p.line = std::move(text);
    p.env = std::move(env);
    return exec(std::move(p));
  }
  // Names the markers now in the execs folder, with a blank after each name. The error code
  // overload makes a missing folder read as no markers, not as an exception.
  std::string markers() const {
    std::string names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/execs", ec))
      names += e.path().filename().string() + " ";
    return names;
  }
};

api::ExecParams argv(std::vector<std::string> a) {
  api::ExecParams p;
  p.argv = std::move(a);
  return p;
}

// The processes that carry a command's token in their environment.
std::vector<pid_t> carriers(const std::string& token) { return platform::session_members(-1, token); }

std::string decoded(const std::string& b64) { return api::decode_base64(b64).value_or("<not base64>"); }

TEST_F(Exec, RefusesBadRequestsInOrderBeforeStartingAnything) {
  auto with = [](auto shape) {
    api::ExecParams p;
    shape(p);
    return p;
  };
  const std::string over(kInputLimit + 1, 'x');
  // Having argv and line at once is refused even if the line is empty, so it is their presence
  // that counts. The case with timeout 1000 and input "!" is wrong twice and pins the order: the
  // timeout is reported. Strings with a NUL are built with their length, since a plain literal
  // would end at the NUL.
  struct Case {
    const char* what;
    api::ExecParams p;
    std::string message;
  } cases[] = {
      {"neither", with([](auto&) {}), "give either argv or line"},
      {"both", with([](auto& p) { p.argv = {"true"}, p.line = "true"; }), "give either argv or line"},
      {"both, though the line is empty", with([](auto& p) { p.argv = {"true"}, p.line = ""; }),
       "give either argv or line"},
      {"timeout 0", with([](auto& p) { p.argv = {"true"}, p.timeout = 0; }),
       "timeout must be more than 0 and at most 600 s, not 0"},
      {"timeout -1", with([](auto& p) { p.argv = {"true"}, p.timeout = -1; }),
       "timeout must be more than 0 and at most 600 s, not -1"},
      {"timeout 600.5", with([](auto& p) { p.argv = {"true"}, p.timeout = 600.5; }),
       "timeout must be more than 0 and at most 600 s, not 600.5"},
      {"timeout checked before the input", with([](auto& p) { p.argv = {"true"}, p.timeout = 1000, p.input = "!"; }),
       "timeout must be more than 0 and at most 600 s, not 1000"},
      {"input not base64", with([](auto& p) { p.argv = {"true"}, p.input = "a b"; }),
       "input: base64, at most 8 MB raw"},
      {"input one byte over", with([&](auto& p) { p.argv = {"true"}, p.input = api::encode_base64(over); }),
       "input: base64, at most 8 MB raw"},
      {"NUL in argv", with([](auto& p) { p.argv = {"echo", std::string("a\0b", 3)}; }), "argv holds a NUL byte"},
      {"NUL in line", with([](auto& p) { p.line = std::string("a\0b", 3); }), "line holds a NUL byte"},
      {"NUL in cwd", with([](auto& p) { p.argv = {"true"}, p.cwd = std::string("/\0", 2); }),
       "cwd holds a NUL byte"},
      {"NUL in an env value", with([](auto& p) { p.argv = {"true"}, p.env = {{"A", std::string("\0", 1)}}; }),
       "env holds a NUL byte"},
      {"empty env name", with([](auto& p) { p.argv = {"true"}, p.env = {{"", "x"}}; }),
       "env names must be non-empty and hold no ="},
      {"env name with =", with([](auto& p) { p.argv = {"true"}, p.env = {{"A=B", "x"}}; }),
       "env names must be non-empty and hold no ="},
  };
  for (auto& c : cases) {
    auto r = exec(c.p);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), RpcError::invalid_params(c.message)) << c.what;
  }
  // A refused request may neither leave a marker nor hold a place among the running execs.
  EXPECT_EQ(markers(), "");
  EXPECT_EQ(runtime::running_execs().load(), 0u);
}

// check_request needs no runtime, so its results are read directly. Both ends of the range are
// covered: 600 s and an input of exactly kInputLimit bytes still pass, and no timeout means 60 s.
TEST(ExecRequest, AcceptsTheEdgesOfItsLimits) {
  api::ExecParams p;
  p.argv = {"true"};
  EXPECT_EQ(check_request(p)->limit, std::chrono::seconds(60));
  p.timeout = 600;
  EXPECT_EQ(check_request(p)->limit, std::chrono::seconds(600));
  p.timeout = 0.001;
  EXPECT_EQ(check_request(p)->limit, std::chrono::milliseconds(1));
  p.input = api::encode_base64(std::string(kInputLimit, 'x'));
  EXPECT_EQ(check_request(p)->input->size(), kInputLimit);
  p.input = "";
  EXPECT_EQ(check_request(p)->input, "");
  // Clears argv first, as a line next to it would be refused. An empty line is still a command for
  // the shell.
  p = {};
  p.line = "";
  EXPECT_EQ(check_request(p)->argv, (std::vector<std::string>{"/bin/sh", "-c", ""}));
}

TEST_F(Exec, RefusesWhileStoppingOrFullAndGivesEveryPlaceBack) {
  rt->lock()->stopping = true;
  EXPECT_EQ(exec(argv({"true"})).error(),
            RpcError::app("unavailable", "the core is stopping", "run it again once it has stopped"));
  rt->lock()->stopping = false;

  // The counter is shared by the whole process, so it can be filled without starting anything, and
  // it must be put back. It goes to 16 and the call is refused; at 15 the next call takes the last
  // place and returns it; taking off 15 leaves 0 only if neither call kept a place.
  runtime::running_execs() += kMaxExecs;
  EXPECT_EQ(exec(argv({"true"})).error(),
            RpcError::app("unavailable", "16 execs are running already", "try again when one is done"));
  runtime::running_execs() -= 1;
  EXPECT_TRUE(exec(argv({"true"})));
  runtime::running_execs() -= kMaxExecs - 1;
  EXPECT_EQ(runtime::running_execs().load(), 0u);
}

TEST_F(Exec, FailedStartsNameTheProgramOrTheFolderAndLeaveNothing) {
  dir.write("plain", "not a program");
  dir.write("afile", "");
  struct Case {
    api::ExecParams p;
    std::string message;
  } cases[] = {
      {argv({"no-such-program-here"}), "cannot start no-such-program-here: No such file or directory (os error 2)"},
      {argv({dir / "plain"}), "cannot start " + (dir / "plain") + ": Permission denied (os error 13)"},
      {[&] {
         auto p = argv({"true"});
         p.cwd = dir / "gone";
         return p;
       }(),
       "cannot start folder " + (dir / "gone") + ": No such file or directory (os error 2)"},
      {[&] {
         auto p = argv({"true"});
         p.cwd = dir / "afile";
         return p;
       }(),
       "cannot start folder " + (dir / "afile") + ": Not a directory (os error 20)"},
  };
  for (auto& c : cases) {
    auto r = exec(c.p);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), RpcError::app("spawn_failed", c.message));
  }
  EXPECT_EQ(markers(), "");
  EXPECT_EQ(runtime::running_execs().load(), 0u);

  // The marker's folder cannot be made: a file is in its way.
  std::filesystem::remove_all(dir / "execs");
  // A plain file at the folder's path makes the marker fail, which is an internal error and not
  // spawn_failed. This stays last in the test because it spoils the folder for later commands.
  dir.write("execs", "");
  auto r = exec(argv({"true"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kInternalCode);
  EXPECT_EQ(r.error().kind, "internal");
  EXPECT_TRUE(r.error().message.starts_with("cannot note the exec: ")) << r.error().message;
  EXPECT_EQ(r.error().hint, "");
}

TEST_F(Exec, GivesBackTheStatusAndExactlyWhatItWrote) {
  struct Case {
    std::string line;
    std::optional<int32_t> code, signal;
    std::string out, err;
  } cases[] = {
      {"exit 7", 7, std::nullopt, "", ""},
      {"printf 'a\\377\\0b'; printf 'e\\n' >&2", 0, std::nullopt, std::string("a\xff\0b", 4), "e\n"},
      {"echo x; kill -TERM $$", std::nullopt, 15, "x\n", ""},
  };
  // Code and signal exclude each other: the shell that kills itself with TERM has signal 15 and no
  // code, and its earlier output is kept. The second case writes a 0xff and a NUL byte, which come
  // through because output travels as base64.
  for (const auto& c : cases) {
    auto r = line(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().message;
    EXPECT_EQ(r->code, c.code) << c.line;
    EXPECT_EQ(r->signal, c.signal) << c.line;
    EXPECT_EQ(decoded(r->stdout_b64), c.out) << c.line;
    EXPECT_EQ(decoded(r->stderr_b64), c.err) << c.line;
    EXPECT_FALSE(r->truncated);
    EXPECT_FALSE(r->timed_out);
  }
}

TEST_F(Exec, FeedsItsInputOrNothing) {
  std::string bytes(200'000, 'y');  // more than a pipe holds
  bytes += std::string("\0\n", 2);
  // cat writes while it still reads, so input and output have to be moved at the same time.
  // Sending all 200002 bytes before reading would leave both sides waiting on full pipes.
  auto p = argv({"cat"});
  p.input = api::encode_base64(bytes);
  auto r = exec(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(decoded(r->stdout_b64), bytes);

  // Empty input is a stream that ends at once, so cat finishes with nothing; a request without
  // input gets /dev/null instead, as the next command shows.
  p.input = "";
  r = exec(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(decoded(r->stdout_b64), "");

  r = exec(argv({"readlink", "/proc/self/fd/0"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(decoded(r->stdout_b64), "/dev/null\n");
}

TEST_F(Exec, SeesItsOwnTokenMarkedAndTheCallersVariables) {
  auto r = line("echo $ZC_SCOPE; ls '" + dir.path() + "/execs'; pwd");
  ASSERT_TRUE(r);
  std::string out = decoded(r->stdout_b64);
  std::string token = out.substr(0, out.find('\n'));
  EXPECT_TRUE(test::is_scope_token(token)) << out;
  // The listing holds exactly one marker, and its name is the token the command sees. The command
  // also starts in the test's own working folder, as no cwd was given.
  EXPECT_EQ(out, token + "\n" + token + "\n" + std::filesystem::current_path().string() + "\n");
  EXPECT_EQ(markers(), "");

  // No shell in between, which would set PWD itself.
  auto p = argv({"env"});
  // The caller's ZC_SCOPE must lose to the real token, or the processes of this command could not
  // be found by it. The other two variables go through as given.
  p.env = {{"ZC_SCOPE", "mine"}, {"PWD", "/elsewhere"}, {"ZC_TERMINAL_ID", "t9"}};
  r = exec(p);
  ASSERT_TRUE(r);
  std::map<std::string, std::string> seen;
  std::istringstream lines(decoded(r->stdout_b64));
  for (std::string l; std::getline(lines, l);) seen[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
  EXPECT_TRUE(test::is_scope_token(seen["ZC_SCOPE"])) << seen["ZC_SCOPE"];
  EXPECT_EQ(seen["PWD"], "/elsewhere");
  EXPECT_EQ(seen["ZC_TERMINAL_ID"], "t9");
  EXPECT_FALSE(seen.contains("TERM"));
}

TEST_F(Exec, OnlyTheStandardDescriptorsAreOpenAndSignalsAreDefault) {
  // Blocked and ignored signals are inherited through fork and exec, so grep's own status shows
  // what the shell was started with.
  auto r = line("ls /proc/self/fd; grep -E '^Sig(Blk|Ign)' /proc/self/status");
  ASSERT_TRUE(r);
  // The 3 is ls's own listing of the folder.
  EXPECT_EQ(decoded(r->stdout_b64), "0\n1\n2\n3\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Exec, KeepsTheFirstMegabytesAndDrainsTheRest) {
  // Both streams go past their limits; stdout gets 9 * 1048576 = 9437184 bytes. The rest must be
  // read and dropped, because a program blocked on a full pipe would never reach its exit 3.
  auto r = line("head -c 9437184 /dev/zero; head -c 2000000 /dev/zero >&2; exit 3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 3);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(decoded(r->stdout_b64), std::string(kOutputLimit, '\0'));
  EXPECT_EQ(decoded(r->stderr_b64), std::string(kErrorLimit, '\0'));
}

TEST_F(Exec, EndsAtItsTimeWithEverythingItStarted) {
  // One sleep stays in the shell's session, one moves to a session of its own by setsid, and one
  // holds the shell. A signal to the process group alone would miss the second.
  auto p = argv({"sh", "-c", "echo before; sleep 30 & setsid sleep 30 & sleep 30"});
  p.timeout = 0.5;
  auto r = exec(p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->code, std::nullopt);
  EXPECT_EQ(r->signal, 9);
  EXPECT_EQ(decoded(r->stdout_b64), "before\n");
  EXPECT_EQ(markers(), "");
  EXPECT_EQ(runtime::running_execs().load(), 0u);
}

TEST_F(Exec, AnExitEndsWhatItLeftRunningWithoutWaitingForIt) {
  // It leaves once the one in a session of its own runs there.
  const std::string pid = dir / "pid";
  // The loop waits for the pid file, so the separate session exists before the shell leaves. The
  // sleeps inherit stdout, so waiting for the end of the output would take their 30 seconds.
  auto r = line("echo $ZC_SCOPE; sleep 30 & setsid sh -c 'echo $$ > " + pid + "; exec sleep 30' & while [ ! -s " +
                pid + " ]; do sleep 0.01; done; echo done");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  std::string out = decoded(r->stdout_b64);
  std::string token = out.substr(0, out.find('\n'));
  EXPECT_EQ(out, token + "\ndone\n");
  // The processes are found by the token in their environment, and they may take a moment to
  // vanish after the answer.
  EXPECT_TRUE(test::eventually([&] { return carriers(token).empty(); }));
}

TEST_F(Exec, AStopEndsTheCommandAndSaysSo) {
  asio::io_context io;
  auto done = asio::co_spawn(io, machine_exec(rt, argv({"sleep", "30"}), false), asio::use_future);
  asio::steady_timer t(io);
  // Stop once the command runs: its marker is there.
  std::function<void()> poll = [&] {
    if (markers().empty()) {
      t.expires_after(std::chrono::milliseconds(5));
      t.async_wait([&](auto) { poll(); });
      return;
    }
    // The flag is set before the notify, so that whoever wakes up already finds it.
    rt->lock()->stopping = true;
    rt->changed.notify();
  };
  poll();
  io.run();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RpcError::app("unavailable", "the core stopped during the exec"));
  EXPECT_EQ(markers(), "");
}

TEST_F(Exec, AnAbandonedRequestEndsItsCommand) {
  std::string token;
  {
    // Destroying the io_context destroys the suspended coroutine with it, so the command's end
    // must come from clean-up and not from code after an await.
    asio::io_context io;
    asio::co_spawn(io, machine_exec(rt, argv({"sleep", "30"}), false), asio::detached);
    // Run until the command runs, then drop the request with its io_context.
    EXPECT_TRUE(test::eventually([&] {
      io.run_for(std::chrono::milliseconds(5));
      token = markers();
      if (!token.empty()) token.pop_back();
      // A marker alone does not prove that the process runs yet, so a carrier of the token is
      // awaited too.
      return !token.empty() && !carriers(token).empty();
    }));
    ASSERT_FALSE(token.empty());
  }
  // Nobody waits for the clean-up any more, so it is polled for: marker, place and processes all
  // have to go.
  EXPECT_TRUE(test::eventually([&] { return markers().empty() && runtime::running_execs().load() == 0; }));
  EXPECT_TRUE(test::eventually([&] { return carriers(token).empty(); }));
}

}  // namespace
}  // namespace zc::tools::exec
