// The zc client end to end: main, errors and exit codes, the core client and the server commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "e2e/cli_fixture.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "support/processes.hpp"

namespace zc::test {
namespace {

using std::chrono::milliseconds;

// This serves as both uid and gid for setpriv and as the owner given to chown. The root refusal
// test spells the same uid out as 65534 in its expected message, so the two have to change
// together.
constexpr uint32_t kNobody = 65534;


// The `zc serve` processes of the environment.
std::vector<pid_t> serve_pids(const Env& env) {
  std::vector<pid_t> out;
  // Selecting by the ZC_SESSION value in each process's environment keeps cores that belong to
  // another session out of the count.
  for (pid_t p : pids_with_env("ZC_SESSION=" + env.session())) {
    auto cmd = read_file("/proc/" + std::to_string(p) + "/cmdline");
    // Arguments in /proc cmdline are separated by NUL bytes, so this matches serve only as a whole
    // argument: `zc server start` holds \0server\0 and is passed over. The length 7 (NUL, five
    // letters, NUL) must be given, because a string built from the bare literal would stop at its
    // leading NUL. A process that went away before the read yields no text and is skipped.
    if (cmd && cmd->find(std::string("\0serve\0", 7)) != std::string::npos && alive(p)) out.push_back(p);
  }
  return out;
}

// Without a tty the status comes as JSON, and the pid is returned as its digits in text; callers
// compare it directly or pass it to stol for kill and alive. The exit code is checked with EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string status_pid(const Env& env) {
  CliResult r = run_zc(env, {"server", "status"});
  EXPECT_EQ(r.code, 0) << r;
  return at(json_line(r.out), {"pid"});
}

// Passed as .tty, this makes zc answer in its text form; without a tty the same commands write
// JSON. Many tests below run a command both ways for that reason.
const Tty kTerminal{.cols = 120, .rows = 40};

// The harness is tested by itself first, with plain shell commands, since the other tests here
// read their results through the same fields: code, signal, out, err and timed_out.
TEST(CliHarness, PipesPtyStdinSignalsAndDeadline) {
  Env env;
  // cat returns only when its input ends, so this also shows that stdin is closed after "abc". The
  // following test finds no terminal on stdout and adds "piped", which gives "abcpiped" in one
  // stream and "err" in the other.
  CliResult piped = run_program(env, {"/bin/sh", "-c", "cat; printf err >&2; [ -t 1 ] || echo piped; exit 3"},
                                {.input = "abc"});
  EXPECT_EQ(piped.code, 3) << piped;
  EXPECT_EQ(piped.out, "abcpiped\n");
  EXPECT_EQ(piped.err, "err");

  // stty reads the size from its standard input, which is no terminal here, so <&1 points it at
  // the pty on stdout. It prints rows before columns: 132 columns by 43 rows comes out as "43
  // 132".
  CliResult tty = run_sh(env, "[ -t 1 ] && stty size <&1; [ -t 2 ] || printf e >&2", {.tty = Tty{.cols = 132, .rows = 43}});
  EXPECT_EQ(tty.code, 0) << tty;
  EXPECT_EQ(tty.out, "43 132\n");
  EXPECT_EQ(tty.err, "e");

  CliResult typed = run_sh(env, "[ -t 0 ] && read x && echo got $x",
                           {.input = "word\n", .tty = Tty{.stdin_too = true, .raw = false}});
  EXPECT_EQ(typed.code, 0) << typed;
  EXPECT_NE(typed.out.find("got word"), std::string::npos) << typed;

  CliResult killed = run_sh(env, "kill -TERM $$");
  EXPECT_EQ(killed.signal, SIGTERM) << killed;
  EXPECT_EQ(killed.code, -1);

  // The background sleep inherits the output descriptors, so the shell's end alone would not close
  // them. The deadline has to cover such leftover children too.
  CliResult hung = run_sh(env, "sleep 60 & sleep 60", {.deadline = milliseconds(300)});
  EXPECT_TRUE(hung.timed_out) << hung;

  // A nullopt value removes the variable rather than emptying it: ${ZC_SESSION-unset} falls back
  // to "unset" only when the variable does not exist.
  CliResult env_change = run_sh(env, "echo ${ZC_SESSION-unset} $EXTRA", {.env = {{"ZC_SESSION", std::nullopt}, {"EXTRA", "x"}}});
  EXPECT_EQ(env_change.out, "unset x\n") << env_change;

  CliResult ours = run_sh(env, "command -v zc");
  EXPECT_EQ(ours.out, zc_binary() + "\n");

  CliResult closed = run_sh(env, "echo one", {.closed_stdout = true});
  EXPECT_EQ(closed.signal, SIGPIPE) << closed;
}

// ---- main: the one-word requests, version, parse errors ---------------------------------------------

TEST(CliMain, UsageTextBytesWhereverOutputGoes) {
  Env env;
  for (const char* word : {"-h", "help", "--help"}) {
    // Each word runs once into a pipe and once into a terminal, six runs in all, and the same
    // bytes are expected from each, so the text may not adapt to where it is written.
    for (bool terminal : {false, true}) {
      CliOptions o;
      if (terminal) o.tty = kTerminal;
      CliResult r = run_zc(env, {word}, o);
      EXPECT_EQ(r.code, 0) << word << r;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.starts_with("zc - run programs and coding agents in terminals that stay alive\n\nUsage: zc "
                                    "<command> [options]\n"))
          << word;
      EXPECT_TRUE(r.out.ends_with("\n  zc run reviewer \"review src/x.rs\"        a template with a task\n\n"
                                  "Agent? Run: zc --skill\n"))
          << word;
      // The line and byte counts cover the middle of the text, which the start and end checks do
      // not see. An edit to the usage text has to update both numbers.
      EXPECT_EQ(std::ranges::count(r.out, '\n'), 59) << word;
      EXPECT_EQ(r.out.size(), 3060u) << word;
    }
  }
  // Only a lone word is the usage text; with --json the parser answers with its own help.
  CliResult generated = run_zc(env, {"--help", "--json"});
  EXPECT_EQ(generated.code, 0) << generated;
  EXPECT_FALSE(generated.out.starts_with("zc - run programs")) << generated.out;
  EXPECT_NE(generated.out.find("Usage:"), std::string::npos) << generated.out;
}

TEST(CliMain, VersionSkillAndLicenses) {
  Env env;
  for (const char* word : {"--version", "-V"}) {
    CliResult r = run_zc(env, {word});
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out, "zc 0.1.18\n");
  }
  CliResult skill = run_zc(env, {"--skill"});
  EXPECT_EQ(skill.code, 0) << skill;
  EXPECT_TRUE(skill.out.starts_with("# zc manual (zorvan-core)")) << skill.out.substr(0, 80);
  CliResult licenses = run_zc(env, {"--licenses"});
  EXPECT_EQ(licenses.code, 0) << licenses;
  EXPECT_FALSE(licenses.out.empty());
  EXPECT_EQ(licenses.err, "");
  // Two words go to the parser, which knows no --skill.
  CliResult with_json = run_zc(env, {"--skill", "--json"});
  EXPECT_EQ(with_json.code, 2) << with_json;
  EXPECT_EQ(with_json.out, "");
  EXPECT_TRUE(error_line(with_json).starts_with("usage|")) << with_json;
}

TEST(CliMain, ParseErrorsExitTwoAsJsonWhenPipedElseInTheParsersWords) {
  Env env;
  struct Case {
    std::vector<std::string> args;
    std::string message_has;
  } cases[] = {
      {{"frob"}, "unrecognized subcommand 'frob'"},
      {{"ls", "--json=true"}, "--json"},
      {{"wait", "--timeout=-1"}, "expected seconds, 0 or more, got \"-1\""},
      {{"wait", "--children", "most"}, "possible values: any, all"},
      {{"keys", "t1"}, "the following required arguments were not provided"},
      {{"run", "--parent", "t1", "--no-parent", "x"}, "--no-parent"},
      {{"get", "a", "b"}, "unexpected argument 'b'"},
      {{"server"}, ""},
  };
  // Each case runs three ways: into a pipe, where the error is one JSON line; in a terminal, where
  // the parser's own report appears; and in a terminal with --json, which brings the JSON line
  // back.
  for (const auto& c : cases) {
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    CliResult piped = run_zc(env, c.args);
    EXPECT_EQ(piped.code, 2) << what << piped;
    EXPECT_EQ(piped.out, "") << what;
    // Exactly one line feed means the whole error sits on one line, so a program can read stderr
    // line by line even when the parser's report had several.
    EXPECT_EQ(std::ranges::count(piped.err, '\n'), 1) << what << piped;
    std::string line = error_line(piped);
    EXPECT_TRUE(line.starts_with("usage|")) << what << line;
    EXPECT_TRUE(line.ends_with("|see `zc --help`")) << what << line;
    EXPECT_NE(line.find(c.message_has), std::string::npos) << what << line;
    EXPECT_EQ(line.find("Usage:"), std::string::npos) << what << line;

    CliResult person = run_zc(env, c.args, {.tty = kTerminal});
    EXPECT_EQ(person.code, 2) << what << person;
    EXPECT_EQ(person.out, "") << what;
    EXPECT_FALSE(person.err.starts_with("{")) << what << person;
    // The parser's own report: its message and where to read more, never the one-line cut.
    EXPECT_TRUE(person.err.find("Usage:") != std::string::npos ||
                person.err.find("For more information") != std::string::npos)
        << what << person;

    // The flag goes on a copy, at the very end. Parsing fails in these cases, yet --json must
    // still decide the form of the error.
    auto with_json = c.args;
    with_json.push_back("--json");
    CliResult asked = run_zc(env, with_json, {.tty = kTerminal});
    EXPECT_EQ(asked.code, 2) << what << asked;
    EXPECT_TRUE(error_line(asked).starts_with("usage|")) << what << asked;
  }
}

TEST(CliMain, AClosedOutputPipeEndsTheClientQuietly) {
  Env env;
  CliResult usage = run_zc(env, {"--help"}, {.closed_stdout = true});
  // The client is expected to die of SIGPIPE itself, as ordinary Unix filters do, rather than exit
  // with a code and a message about the failed write.
  EXPECT_EQ(usage.signal, SIGPIPE) << usage;
  EXPECT_EQ(usage.err, "");

  ASSERT_EQ(run_zc(env, {"server", "start"}).code, 0);
  CliResult status = run_zc(env, {"server", "status"}, {.closed_stdout = true});
  EXPECT_EQ(status.signal, SIGPIPE) << status;
  EXPECT_EQ(status.err, "");
  // In a pipeline: the reader takes one byte and goes; the writer's end is silent.
  CliResult line = run_sh(env, "zc --skill | head -c1; zc server status | head -c1");
  // A pipeline's exit code is that of its last command, here head, so this says nothing about zc;
  // the check on stderr is the one that shows the client stayed silent.
  EXPECT_EQ(line.code, 0) << line;
  // One byte from each command: "#" opens the manual's heading "# zc manual", and "{" opens the
  // status object, which is JSON because its output is a pipe.
  EXPECT_EQ(line.out, "#{");
  EXPECT_EQ(line.err, "");
  EXPECT_EQ(run_zc(env, {"server", "stop"}).code, 0);
}

// ---- the server commands and the core client ------------------------------------------------------

TEST(CliServer, StatusWithoutACoreStartsNone) {
  Env env;
  CliResult r = run_zc(env, {"server", "status"});
  EXPECT_EQ(r.code, 5) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(error_line(r),
            "unavailable|the core is not reachable: No such file or directory (os error 2)|run 'zc server start'");
  CliResult text = run_zc(env, {"server", "status"}, {.tty = kTerminal});
  EXPECT_EQ(text.code, 5) << text;
  EXPECT_EQ(text.err,
            "error: the core is not reachable: No such file or directory (os error 2)\nhint: run 'zc server start'\n");
  // Asking for the status must leave no trace: no process, no socket and no lock file.
  EXPECT_TRUE(serve_pids(env).empty());
  EXPECT_FALSE(std::filesystem::exists(core_socket(env)));
  EXPECT_FALSE(std::filesystem::exists(env.state_dir() / "core.lock"));
}

TEST(CliServer, StartTwiceIsOneCoreStopTwiceSaysNoneRuns) {
  Env env;
  CliResult first = run_zc(env, {"server", "start"}, {.tty = kTerminal});
  ASSERT_EQ(first.code, 0) << first;
  // The text line ends in the uptime; the JSON form names the same pid.
  const std::string pid = status_pid(env);
  EXPECT_TRUE(first.out.starts_with("core ")) << first.out;
  EXPECT_NE(first.out.find(") running, pid " + pid + ", up "), std::string::npos) << first.out;
  EXPECT_TRUE(first.out.ends_with("s\n")) << first.out;

  // Started detached: the socket path in core.lock, no line feed; stderr to core.log; in HOME.
  EXPECT_EQ(read_file(env.state_dir() / "core.lock"), core_socket(env));
  EXPECT_TRUE(std::filesystem::exists(env.state_dir() / "core.log"));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/cwd"), env.home());

  // A second start succeeds and reports the running core, so scripts may call it without checking
  // first. The equal pid and the single serve process together show that nothing was replaced or
  // added.
  CliResult second = run_zc(env, {"server", "start"});
  ASSERT_EQ(second.code, 0) << second;
  EXPECT_EQ(at(json_line(second.out), {"pid"}), pid);
  EXPECT_EQ(serve_pids(env).size(), 1u);

  CliResult stop = run_zc(env, {"server", "stop"}, {.tty = kTerminal});
  EXPECT_EQ(stop.code, 0) << stop;
  EXPECT_EQ(stop.out, "core stopped\n");
  // The core closes the connection on its way out; the process itself ends a moment later.
  EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(std::stol(pid))); }));
  CliResult again = run_zc(env, {"server", "stop"}, {.tty = kTerminal});
  EXPECT_EQ(again.code, 0) << again;
  EXPECT_EQ(again.out, "no core running\n");
  CliResult piped = run_zc(env, {"server", "stop"});
  EXPECT_EQ(piped.code, 0) << piped;
  EXPECT_EQ(piped.out, "{\"stopped\":false}\n");
}

TEST(CliServer, RestartBringsANewCoreOrStartsOne) {
  Env env;
  // With no core running, restart acts as a start and exits 0. The second restart below must then
  // give a different pid, which proves a real replacement.
  CliResult fresh = run_zc(env, {"server", "restart"});
  ASSERT_EQ(fresh.code, 0) << fresh;
  const std::string first = at(json_line(fresh.out), {"pid"});
  EXPECT_EQ(status_pid(env), first);

  CliResult restarted = run_zc(env, {"server", "restart"});
  ASSERT_EQ(restarted.code, 0) << restarted;
  const std::string second = at(json_line(restarted.out), {"pid"});
  EXPECT_NE(second, first);
  EXPECT_EQ(status_pid(env), second);
  EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(std::stol(first))); }));
  EXPECT_EQ(run_zc(env, {"server", "stop"}).code, 0);
}

TEST(CliServer, ACoreThatNeverComesUpFailsTheStart) {
  Env env;
  // Another owner holds core.lock: every core started here leaves at once.
  std::filesystem::create_directories(env.state_dir());
  // The test process holds the lock through this variable, so it has to stay in scope until the
  // last check; once released, a core started by the command could take it. The assertion checks
  // both the call's result and the lock inside it.
  auto lock = platform::FileLock::try_acquire((env.state_dir() / "core.lock").string());
  ASSERT_TRUE(lock && *lock);
  // The variable sets a limit of 1500 ms, while the expected message keeps its fixed wording of 5
  // s.
  CliResult r = run_zc(env, {"server", "start"}, {.env = {{"ZC_CORE_START_MS", "1500"}}});
  EXPECT_EQ(r.code, 5) << r;
  EXPECT_EQ(error_line(r), "unavailable|core did not start within 5 s|check the core log in the state directory");
  EXPECT_TRUE(eventually([&] { return serve_pids(env).empty(); }));
}

// A core that takes connections but never answers (stopped) holds no server command: each gives
// up after the answer limit, kind unavailable, exit 5.
TEST(CliServer, AStuckCoreIsGivenUpOn) {
  Env env;
  ASSERT_EQ(run_zc(env, {"server", "start"}).code, 0);
  const pid_t pid = static_cast<pid_t>(std::stol(status_pid(env)));
  // The destructor continues the core even when a failed ASSERT returns early. It is declared
  // after env and so destroyed before it, which means the core is running again by the time env
  // goes; a stopped process would not act on a SIGTERM.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pid};
  // A stopped process keeps its listening socket, and the kernel still completes connections into
  // the listen queue. Clients therefore connect normally and then wait for an answer that does not
  // come, which is a different path from a missing socket.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // Five commands run against the stopped core; at 15 s each they would wait 75 s, at 300 ms about
  // 1.5 s. The message still says 15 s.
  const CliOptions shortened{.env = {{"ZC_CORE_ANSWER_MS", "300"}}};
  const std::string line =
      "unavailable|the core did not answer within 15 s|see core.log in the state directory; a stuck core can be "
      "ended with kill";
  for (const std::string which : {"status", "stop", "restart", "start"}) {
    CliResult r = run_zc(env, {"server", which}, shortened);
    EXPECT_EQ(r.code, 5) << which << ": " << r;
    EXPECT_EQ(r.out, "") << which;
    EXPECT_EQ(error_line(r), line) << which;
  }
  CliOptions text = shortened;
  text.tty = kTerminal;
  CliResult r = run_zc(env, {"server", "status"}, text);
  EXPECT_EQ(r.code, 5) << r;
  EXPECT_EQ(r.err,
            "error: the core did not answer within 15 s\nhint: see core.log in the state directory; a stuck core can "
            "be ended with kill\n");
  // Stopped all along: nothing took its place.
  EXPECT_EQ(serve_pids(env).size(), 1u);
}

TEST(CliServer, ACoreOnAnotherSocketIsNamedNotDuplicated) {
  Env env;
  ASSERT_EQ(run_zc(env, {"server", "start"}).code, 0);
  const std::string other = (env.root() / "other.sock").string();
  // Only the socket path differs; the state directory is the same, and its core.lock already holds
  // the first core's socket path. The start must report both paths and leave the running core
  // alone.
  CliResult r = run_zc(env, {"server", "start"}, {.env = {{"ZC_SOCKET", other}}});
  EXPECT_EQ(r.code, 5) << r;
  EXPECT_EQ(error_line(r), "unavailable|the core listens at " + core_socket(env) + ", but this shell looks at " +
                               other +
                               "|XDG_RUNTIME_DIR or ZC_SOCKET differs from where the core started; set ZC_SOCKET to "
                               "the first path");
  EXPECT_EQ(serve_pids(env).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(run_zc(env, {"server", "stop"}).code, 0);
}

// ---- the first command starts the core ----------------------------------------------------------

TEST(CliClient, TheFirstCommandStartsTheCore) {
  Env env;
  // cat ends only when every holder of the pipe's write end has closed it. A core that kept the
  // client's stdout would hang this line, so it also tests that the new core lets go of its
  // starter's output.
  CliResult r = run_sh(env, "zc ls | cat");
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(at(json_line(r.out), {"terminals"}), "[]") << r;
  EXPECT_EQ(read_file(env.state_dir() / "core.lock"), core_socket(env));
  EXPECT_EQ(serve_pids(env).size(), 1u);
  // A command that lists terminals to resolve its target reaches the same core.
  CliResult get = run_zc(env, {"get"});
  EXPECT_EQ(get.code, 7) << get;
  EXPECT_EQ(error_line(get), "needs_target|no terminal given, and none are live|pass an address like t7 or a name");
  EXPECT_EQ(serve_pids(env).size(), 1u);
  EXPECT_EQ(run_zc(env, {"server", "stop"}).code, 0);
}

// ---- the template merge of run ----------------------------------------------------------------------

struct CliMerge : CliWithCore {
  std::string log;
  void prepare() override {
    log = (env.root() / "fa.log").string();
    std::filesystem::create_directories(env.config_dir() / "templates");
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // the template is complete before any run reads it. The fixture agent is told to log to the
    // path that typed() reads.
    std::ofstream(env.config_dir() / "templates" / "reviewer.md")
        << "---\ncommand: exec python3 " << source_dir() << "/tests/fixtures/fa.py --log " << log << "\n---\n";
  }
  // The name is pasted into the JSON unescaped, so it must hold no quotes or backslashes; an
  // address like t1 or a plain name works.
  json::Value get(const std::string& terminal) {
    return core->call("terminal.get", "{\"terminal\":\"" + terminal + "\"}");
  }
  // What the agent was typed, once something came.
  std::string typed() {
    // This looks for a backslash followed by the letter r, the escaped form in the log, not for a
    // carriage return byte. Waiting for it means the submitted text is in the log already. A
    // timeout is ignored here: the log is returned as it stands and the caller's check fails with
    // its text.
    eventually([&] { return read_file(log).value_or("").find("\\r") != std::string::npos; });
    return read_file(log).value_or("");
  }
};

TEST_F(CliMerge, OptionsAfterTheTemplateNameAreTheRuns) {
  // Run options stand on both sides of the template name. The later --name r1 wins over a, the two
  // labels are merged, and only "fix it" is left as the task.
  CliResult r = run_zc(env, {"run", "--name", "a", "--label", "a=1", "reviewer", "fix", "it", "--bg", "--name", "r1",
                             "--label", "b=2"});
  ASSERT_EQ(r.code, 0) << r;
  json::Value t = get("r1");
  // at() gives the value as written JSON, so strings keep their quotes and a missing name reads as
  // the word null.
  EXPECT_EQ(at(t, {"result", "address"}), "\"t1\"") << json::write(t);
  EXPECT_EQ(at(t, {"result", "labels"}), R"({"a":"1","b":"2"})");
  const std::string text = typed();
  EXPECT_NE(text.find("fix it"), std::string::npos) << text;
  EXPECT_EQ(text.find("r1"), std::string::npos) << text;
  EXPECT_EQ(text.find("--bg"), std::string::npos) << text;
}

TEST_F(CliMerge, ADoubleDashKeepsRunOptionWordsInTheTask) {
  // The --bg before the double dash is still an option of run, while --name x after it belongs to
  // the task. The terminal therefore has no name and the agent is typed "task --name x".
  CliResult r = run_zc(env, {"run", "reviewer", "task", "--bg", "--", "--name", "x"});
  ASSERT_EQ(r.code, 0) << r;
  json::Value t = get("t1");
  EXPECT_EQ(at(t, {"result", "name"}), "null") << json::write(t);
  EXPECT_NE(typed().find("task --name x"), std::string::npos) << typed();
}

// The "--" that ends the scan separates; it is not typed into the agent.
TEST_F(CliMerge, TheDoubleDashIsNoWordOfTheTask) {
  CliResult r = run_zc(env, {"run", "--bg", "reviewer", "--", "fix", "the", "--name", "flag"});
  ASSERT_EQ(r.code, 0) << r;
  const std::string text = typed();
  EXPECT_NE(text.find("fix the --name flag"), std::string::npos) << text;
  EXPECT_EQ(text.find("-- fix"), std::string::npos) << text;
  EXPECT_EQ(at(get("t1"), {"result", "name"}), "null");
}

TEST_F(CliMerge, JsonAfterTheNameIsJsonOutput) {
  CliResult r = run_zc(env, {"run", "reviewer", "task", "--bg", "--json"}, {.tty = kTerminal});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(at(json_line(r.out), {"address"}), "\"t1\"") << r;
}

TEST_F(CliMerge, ANameThatIsNoTemplateKeepsItsWords) {
  CliResult r = run_zc(env, {"run", "--bg", "echo", "--name", "x"});
  // Words after the name are searched for run options only when the name is a template. echo is a
  // plain program, so --name x stays in its argv and the terminal gets no such name.
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(at(get("t1"), {"result", "argv"}), R"(["echo","--name","x"])");
}

TEST_F(CliMerge, MergeErrorsPointAtRunsHelp) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Tty> tty;
    std::string line;  // kind|message|hint; an empty message part means "any"
  } cases[] = {
      {{"run", "--parent", "t3", "reviewer", "task", "--no-parent"}, std::nullopt,
       "usage|--parent and --no-parent together|see `zc run --help`"},
      {{"run", "reviewer", "task", "--name"}, std::nullopt, "usage||see `zc run --help`"},
      // In a terminal, a --json after the name still makes the error JSON.
      {{"run", "reviewer", "task", "--json", "--timeout=-1"}, kTerminal, "usage||see `zc run --help`"},
  };
  for (const auto& c : cases) {
    CliResult r = run_zc(env, c.args, {.tty = c.tty});
    EXPECT_EQ(r.code, 2) << r;
    std::string line = error_line(r);
    // Two bars side by side mark a case whose message is left open: only kind and hint are
    // compared. The first case has a full line and must match exactly.
    if (c.line.find("||") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("usage|")) << line;
      EXPECT_TRUE(line.ends_with("|see `zc run --help`")) << line;
    } else {
      EXPECT_EQ(line, c.line);
    }
  }
  // The failed runs must be refused before anything is created; with "all" set, the core still
  // lists no terminals.
  EXPECT_EQ(at(core->call("terminal.list", R"({"all":true})"), {"result", "terminals"}), "[]");
}

// ---- another user, and root in another user's folders ---------------------------------------------

TEST(CliUsers, AnotherUsersCoreIsNamedNotReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another uid";
  Env env;
  ASSERT_EQ(run_zc(env, {"server", "start"}).code, 0);
  const std::string access =
      "unavailable|the core exists but this process cannot access its socket: Permission denied (os error 13)|stop it "
      "as its user, then run 'zc server start' as yourself";
  for (std::string cmd : {"server status", "server start", "server stop"}) {
    // exec makes the exit code that of zc. Clearing the supplementary groups matters because
    // root's groups would otherwise stay and could still grant access, and the working directory
    // is / so that the other uid does not depend on entering the test's own folders.
    CliResult r = run_sh(env, "exec setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
                                  " --clear-groups zc " + cmd,
                         {.cwd = "/"});
    EXPECT_EQ(r.code, 5) << cmd << r;
    EXPECT_EQ(error_line(r), access) << cmd;
  }
  EXPECT_EQ(serve_pids(env).size(), 1u);
  EXPECT_EQ(run_zc(env, {"server", "stop"}).code, 0);
}

TEST(CliUsers, RootStartsNoCoreInAnotherUsersFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own folders as another uid";
  Env env;
  std::filesystem::create_directories(env.state_dir());
  // Root could write into this directory whoever owns it, so the refusal expected below comes from
  // zc comparing the owner, not from a permission error.
  ASSERT_EQ(chown(env.state_dir().c_str(), kNobody, kNobody), 0);
  CliResult r = run_zc(env, {"ls"});
  EXPECT_EQ(r.code, 5) << r;
  EXPECT_EQ(error_line(r), "unavailable|refusing to start a root core in " + env.state_dir().string() +
                               ", which belongs to uid 65534: that user could not use it|run zc as that user");
  EXPECT_TRUE(serve_pids(env).empty());
  // Asked for by name, the start goes ahead.
  CliResult start = run_zc(env, {"server", "start"});
  EXPECT_EQ(start.code, 0) << start;
  EXPECT_EQ(serve_pids(env).size(), 1u);
  EXPECT_EQ(run_zc(env, {"server", "stop"}).code, 0);
}

}  // namespace
}  // namespace zc::test
