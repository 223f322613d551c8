// `zc run` end to end: the waited text and the exit status a shell would see, the started answer,
// and what the request carries (shell lines, the folder, the terminal's own variables).
#include <gtest/gtest.h>

#include <regex>

#include "e2e/cli_fixture.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

struct CliRun : CliWithCore {};

TEST_F(CliRun, WaitedRunPrintsTheTextAndEndsWithTheProgramsStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  } cases[] = {
      {{"run", "sh", "-c", "printf hi; exit 3"}, "hi\n[zc] t1 exited (exit 3)\n", 3},
      {{"run", "sh", "-c", "kill -9 $$"}, "[zc] t2 ended by signal 9\n", 137},
      {{"run", "sh", "-c", "printf 'a\\n\\n  '; exit 0"}, "a\n", 0},
      {{"run", "true"}, "\n", 0},
  };
  for (const auto& c : cases) {
    CliResult r = run_zc(env, c.args);
    EXPECT_EQ(r.out, c.out) << c.args.back() << "\n" << r;
    EXPECT_EQ(r.code, c.code) << r;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliRun, PipedIntoAnotherProgramStillText) {
  CliResult r = run_sh(env, "zc run sh -c 'printf hi; exit 3' | cat");
  EXPECT_EQ(r.out, "hi\n[zc] t1 exited (exit 3)\n") << r;
  CliResult status = run_sh(env, "zc run sh -c 'exit 3' >/dev/null; echo $?");
  EXPECT_EQ(status.out, "3\n") << status;
}

// A reader that has gone loses the text, not the program's status.
TEST_F(CliRun, ClosedPipeKeepsTheStatus) {
  CliResult r = run_program(
      env, {"/usr/bin/bash", "-c", "set -o pipefail; zc run sh -c 'echo x; exit 3' | true; echo $?"});
  EXPECT_EQ(r.out, "3\n") << r;
  EXPECT_EQ(r.err, "");
}

TEST_F(CliRun, TimeoutLeavesItRunningAndExits124) {
  CliResult r = run_zc(env, {"run", "--timeout", "0.5", "sh", "-c", "echo begun; exec sleep 60"});
  EXPECT_EQ(r.code, 124) << r;
  EXPECT_TRUE(r.out.ends_with("[zc] still running as t1: zc wait t1, zc read t1\n")) << r;
  EXPECT_EQ(at(core->call("terminal.get", R"({"terminal":"t1"})"), {"result", "state"}), R"("live")");
}

TEST_F(CliRun, ExplicitJsonWaitsAndExitsZero) {
  CliResult r = run_zc(env, {"run", "--json", "sh", "-c", "printf out; exit 3"});
  EXPECT_EQ(r.code, 0) << r;
  ASSERT_TRUE(r.out.ends_with("\n")) << r;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  json::Value v = json_line(r.out);
  EXPECT_EQ(at(v, {"address"}), R"("t1")");
  EXPECT_EQ(at(v, {"agent"}), R"("sh")");
  EXPECT_EQ(at(v, {"output"}), R"("out")");
  EXPECT_EQ(at(v, {"wait", "reason"}), R"("exit")");
  EXPECT_EQ(at(v, {"wait", "exit_code"}), "3");
  EXPECT_EQ(at(v, {"argv"}), "<absent>") << "a summary, not the whole view";
  // The same with --json after the program's words belongs to the program.
  CliResult word = run_zc(env, {"run", "sh", "-c", "printf '%s' \"$0\"", "--json"});
  EXPECT_EQ(word.out, "--json\n") << word;
  EXPECT_EQ(word.code, 0);
}

// A waited run's record is the terminal as the wait left it: a program that exited is finished,
// with its exit code, beside the wait; one still running after the time-out is live.
TEST_F(CliRun, AWaitedRunShowsTheTerminalAsTheWaitLeftIt) {
  struct Case {
    std::vector<std::string> args;
    std::string state, exit_code, reason;
  } cases[] = {
      {{"run", "--json", "sh", "-c", "exit 5"}, R"("finished")", "5", R"("exit")"},
      {{"run", "--json", "--rm", "sh", "-c", "echo gone; exit 4"}, R"("finished")", "4", R"("exit")"},
      {{"run", "--json", "sh", "-c", "kill -9 $$"}, R"("finished")", "<absent>", R"("exit")"},
      {{"run", "--json", "--timeout", "0.3", "sleep", "60"}, R"("live")", "<absent>", R"("timeout")"},
  };
  for (const auto& c : cases) {
    CliResult r = run_zc(env, c.args);
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.code, 0) << r;
    json::Value v = json_line(r.out);
    EXPECT_EQ(at(v, {"state"}), c.state);
    EXPECT_EQ(at(v, {"exit_code"}), c.exit_code);
    EXPECT_EQ(at(v, {"wait", "reason"}), c.reason);
    if (c.exit_code != "<absent>") {
      EXPECT_EQ(at(v, {"wait", "exit_code"}), c.exit_code);
    }
  }
  // The same through the API, with the whole view.
  json::Value raw = core->call("terminal.run", R"({"argv":["sh","-c","exit 7"],"wait":true})");
  EXPECT_EQ(at(raw, {"result", "state"}), R"("finished")") << json::write(raw);
  EXPECT_EQ(at(raw, {"result", "exit_code"}), "7") << json::write(raw);
  EXPECT_EQ(at(raw, {"result", "reason"}), R"("exited")") << json::write(raw);
  EXPECT_NE(at(raw, {"result", "finished_ms"}), "null") << json::write(raw);
  // Text mode is unchanged: the program's text and its status.
  CliResult text = run_zc(env, {"run", "sh", "-c", "echo five; exit 5"});
  EXPECT_EQ(text.code, 5) << text;
  EXPECT_TRUE(text.out.starts_with("five\n[zc] t")) << text;
  EXPECT_TRUE(text.out.ends_with(" exited (exit 5)\n")) << text;
}

TEST_F(CliRun, BackgroundReportsTheStartedTerminal) {
  CliResult text = run_zc(env, {"run", "--bg", "sleep", "60"}, {.tty = Tty{}});
  EXPECT_EQ(text.out, "t1 started\n") << text;
  EXPECT_EQ(text.code, 0);

  CliResult piped = run_zc(env, {"run", "--bg", "--name", "napper", "--label", "k=1", "sleep", "60"});
  EXPECT_EQ(piped.code, 0) << piped;
  json::Value v = json_line(piped.out);
  EXPECT_EQ(at(v, {"address"}), R"("t2")");
  EXPECT_EQ(at(v, {"name"}), R"("napper")");
  EXPECT_EQ(at(v, {"wait"}), "<absent>");
  EXPECT_EQ(at(v, {"output"}), "<absent>");
  json::Value t2 = core->call("terminal.get", R"({"terminal":"t2"})");
  EXPECT_EQ(at(t2, {"result", "labels"}), R"({"k":"1"})");
  EXPECT_EQ(at(t2, {"result", "argv"}), R"(["sleep","60"])");

  // A failing start is main's error, with its kind's exit code.
  CliResult taken = run_zc(env, {"run", "--bg", "--name", "napper", "sleep", "60"});
  EXPECT_NE(taken.code, 0) << taken;
  EXPECT_NE(taken.err.find("\"kind\":\"name_taken\""), std::string::npos) << taken;
  EXPECT_EQ(taken.out, "");
}

// A name run again after its terminal finished means the latest run; a live holder of the name
// comes first.
TEST_F(CliRun, AReusedNameShowsTheLatestRun) {
  ASSERT_EQ(run_zc(env, {"run", "--name", "build", "sh", "-c", "echo FAILED; exit 1"}).code, 1);
  ASSERT_EQ(run_zc(env, {"run", "--name", "build", "sh", "-c", "echo OK"}).code, 0);
  CliResult read = run_zc(env, {"read", "build"});
  EXPECT_EQ(read.code, 0) << read;
  EXPECT_NE(read.out.find("OK"), std::string::npos) << read;
  EXPECT_EQ(read.out.find("FAILED"), std::string::npos) << read;
  CliResult got = run_zc(env, {"get", "build"});
  EXPECT_EQ(at(json_line(got.out), {"address"}), R"("t2")") << got;

  // While a terminal holding the name runs, it is the one; once it ends, it is the latest.
  ASSERT_EQ(run_zc(env, {"run", "--bg", "--name", "build", "sleep", "600"}).code, 0);
  EXPECT_EQ(at(json_line(run_zc(env, {"get", "build"}).out), {"address"}), R"("t3")");
  ASSERT_EQ(run_zc(env, {"kill", "t3"}).code, 0);
  ASSERT_TRUE(eventually([&] {
    return at(json_line(run_zc(env, {"get", "t3"}).out), {"state"}) == R"("finished")";
  }, 30s));
  EXPECT_EQ(at(json_line(run_zc(env, {"get", "build"}).out), {"address"}), R"("t3")");
  EXPECT_EQ(at(core->call("terminal.get", R"({"terminal":"build"})"), {"result", "address"}), R"("t3")");
}

TEST_F(CliRun, OneWordWithShellSignsRunsAsAShellLine) {
  CliResult line = run_zc(env, {"run", "printf '%s-%s' a b; exit 5"});
  EXPECT_EQ(line.out, "a-b\n[zc] t1 exited (exit 5)\n") << line;
  EXPECT_EQ(line.code, 5);
  // Several words are an argument vector, whatever they hold.
  CliResult words = run_zc(env, {"run", "printf", "%s|", "a b", "$HOME"});
  EXPECT_EQ(words.out, "a b|$HOME|\n") << words;
  json::Value t2 = core->call("terminal.get", R"({"terminal":"t2"})");
  EXPECT_EQ(at(t2, {"result", "argv"}), R"(["printf","%s|","a b","$HOME"])");
}

TEST_F(CliRun, OnlyTheTerminalsOwnVariablesTravel) {
  const std::string show =
      "printf '%s|%s|%s|%s|%s|%s' \"$TERM\" \"$COLORTERM\" \"$TERM_PROGRAM\" "
      "\"${TERM_PROGRAM_VERSION-unset}\" "
      "\"${term-unset}\" \"${OTHER_VAR-unset}\"";
  CliResult given = run_zc(env, {"run", "sh", "-c", show},
                           {.env = {{"TERM", "xterm-test"},
                                    {"COLORTERM", "24bit"},
                                    {"TERM_PROGRAM", "zprog"},
                                    {"TERM_PROGRAM_VERSION", "9.9"},
                                    {"term", "lower"},
                                    {"OTHER_VAR", "x"}}});
  EXPECT_EQ(given.out, "xterm-test|24bit|zprog|9.9|unset|unset\n") << given;
  // Without them the program gets the core's defaults, not the client's leftovers.
  CliResult none = run_zc(env, {"run", "sh", "-c", show},
                          {.env = {{"TERM", std::nullopt},
                                   {"COLORTERM", std::nullopt},
                                   {"TERM_PROGRAM", std::nullopt},
                                   {"TERM_PROGRAM_VERSION", std::nullopt}}});
  EXPECT_EQ(none.out, "xterm-256color|truecolor|ghostty|unset|unset|unset\n") << none;
}

TEST_F(CliRun, WorkingFolderKeepsTheLinkedNameAndJoinsRelativeOnes) {
  const auto real = env.root() / "real";
  std::filesystem::create_directories(real / "sub");
  std::filesystem::create_directory_symlink(real, env.root() / "link");
  const std::string link = (env.root() / "link").string();
  CliResult via_link =
      run_zc(env, {"run", "sh", "-c", "printf %s \"$PWD\""}, {.cwd = real, .env = {{"PWD", link}}});
  EXPECT_EQ(via_link.out, link + "\n") << via_link;
  CliResult elsewhere = run_zc(env, {"run", "sh", "-c", "printf %s \"$PWD\""},
                               {.cwd = real, .env = {{"PWD", env.home().string()}}});
  EXPECT_EQ(elsewhere.out, real.string() + "\n") << elsewhere;
  CliResult relative = run_zc(env, {"run", "--cwd", "sub", "sh", "-c", "printf %s \"$PWD\""},
                              {.cwd = real, .env = {{"PWD", std::nullopt}}});
  EXPECT_EQ(relative.out, (real / "sub").string() + "\n") << relative;
}

TEST_F(CliRun, CallerIsTheTerminalItRunsIn) {
  // Inside t1 a run is t1's child; from outside it has no parent.
  const std::string inner = zc_binary() + " run --bg sleep 60 >/dev/null";
  CliResult r = run_zc(env, {"run", "sh", "-c", inner});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(at(core->call("terminal.get", R"({"terminal":"t2"})"), {"result", "parent"}), R"("t1")");
  CliResult outside = run_zc(env, {"run", "--bg", "sleep", "60"});
  EXPECT_EQ(at(json_line(outside.out), {"address"}), R"("t3")") << outside;
  EXPECT_EQ(at(core->call("terminal.get", R"({"terminal":"t3"})"), {"result", "parent"}), "null");
}

// A template with a task: the options written after its name are the run's, the rest is the task,
// and the waited text ends where the agent's turn ends.
TEST_F(CliRun, TemplateWithATaskWaitsForItsTurn) {
  const std::string log = (env.root() / "fa.log").string();
  std::filesystem::create_directories(env.config_dir() / "templates");
  std::ofstream(env.config_dir() / "templates" / "fa.md")
      << "---\ncommand: exec python3 " << source_dir() << "/tests/fixtures/fa.py --work 0.2 --log " << log
      << "\n---\n";
  CliResult r = run_zc(env, {"run", "fa", "--name", "helper", "fix", "it", "--label", "k=v"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(r.out.ends_with("\n[zc] t1 is done: zc send t1 <text>\n")) << r;
  const std::string logged = read_file(log).value_or("");
  EXPECT_NE(logged.find("fix it"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("helper"), std::string::npos) << logged;
  json::Value t = core->call("terminal.get", R"({"terminal":"helper"})");
  EXPECT_EQ(at(t, {"result", "address"}), R"("t1")") << json::write(t);
  EXPECT_EQ(at(t, {"result", "labels", "k"}), R"("v")");

  CliResult bg = run_zc(env, {"run", "--bg", "fa", "again"}, {.tty = Tty{}});
  EXPECT_EQ(bg.code, 0) << bg;
  EXPECT_EQ(bg.out, "t2 started; first message sent\n") << bg;
}

// `zc run --rm` prints what its program printed, run from a shell or from inside a terminal (then
// the new terminal's parent), and its terminal is gone once it has.
TEST_F(CliRun, RemovedTerminalKeepsItsOutputForTheRun) {
  CliResult outside = run_zc(env, {"run", "--rm", "sh", "-c", "echo bye; exit 2"});
  EXPECT_EQ(outside.out, "bye\n[zc] t1 exited (exit 2)\n") << outside;
  EXPECT_EQ(outside.code, 2);
  EXPECT_EQ(at(core->call("terminal.get", R"({"terminal":"t1"})"), {"error", "data", "kind"}), R"("not_found")");

  const std::string inner = zc_binary() + " run --rm sh -c 'echo bye; exit 2'; echo code=$?";
  CliResult inside = run_zc(env, {"run", "sh", "-c", inner});
  EXPECT_EQ(inside.out, "bye\n[zc] t3 exited (exit 2)\ncode=2\n") << inside;
  EXPECT_EQ(at(core->call("terminal.get", R"({"terminal":"t3"})"), {"error", "data", "kind"}), R"("not_found")");
  EXPECT_EQ(at(core->call("terminal.get", R"({"terminal":"t2"})"), {"result", "state"}), R"("finished")");
}

// Before the program word a word that begins with "-" is an option of run or a usage error, and
// nothing starts; after it, and after "--", it is the program's.
TEST_F(CliRun, AnUnknownOptionBeforeTheProgramIsAUsageError) {
  CliResult piped = run_zc(env, {"run", "--nmae", "web", "sleep", "1"});
  EXPECT_EQ(piped.code, 2) << piped;
  EXPECT_EQ(piped.out, "");
  const std::string line = error_line(piped);
  EXPECT_TRUE(line.starts_with("usage|")) << line;
  EXPECT_NE(line.find("unexpected argument '--nmae' found"), std::string::npos) << line;

  CliResult person = run_zc(env, {"run", "--bg", "-x", "sleep", "1"}, {.tty = Tty{}});
  EXPECT_EQ(person.code, 2) << person;
  EXPECT_NE(person.err.find("unexpected argument '-x' found"), std::string::npos) << person;
  EXPECT_NE(person.err.find("tip: to pass '-x' as a value, use '-- -x'"), std::string::npos) << person;
  CliResult near = run_zc(env, {"run", "--nam", "web", "sleep", "1"}, {.tty = Tty{}});
  EXPECT_EQ(near.code, 2) << near;
  EXPECT_NE(near.err.find("tip: a similar argument exists: '--name'"), std::string::npos) << near;
  EXPECT_EQ(at(core->call("terminal.list", R"({"all":true})"), {"result", "terminals"}), "[]");

  CliResult after = run_zc(env, {"run", "sh", "-c", "printf '%s,' \"$@\"", "x", "--nmae", "-z", "--", "--bg"});
  EXPECT_EQ(after.out, "--nmae,-z,--,--bg,\n") << after;
  EXPECT_EQ(after.code, 0);
  CliResult escaped = run_zc(env, {"run", "--name", "web", "--", "sh", "-c", "printf '%s' \"$0\"", "--rm"});
  EXPECT_EQ(escaped.out, "--rm\n") << escaped;
  EXPECT_EQ(at(core->call("terminal.get", R"({"terminal":"t2"})"), {"result", "argv"}),
            R"(["sh","-c","printf '%s' \"$0\"","--rm"])");
}

}  // namespace
}  // namespace zc::test
