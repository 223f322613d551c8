// terminal.run, templates.list and terminal.interrupt against a real core with real holders and
// programs: exit codes, the environment, the choice of program and the launch's refusals, waits
// that time out, the output cut, templates and their first messages, and what an interrupt sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "e2e/core_harness.hpp"

namespace zc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A JSON string literal of `s` (for building params).
std::string json_text(std::string_view s) { return json::write(json::Value(std::string(s))); }

// A member of an object; null when it has none.
json::Value member(const json::Value& v, std::string_view key) {
  // An absent key and a key that holds JSON null both come back as null here; where the difference
  // matters the tests use `at`, which gives "<absent>" for a missing path.
  const json::Value* m = find_at(v, {key});
  return m ? *m : json::Value();
}
json::Value result_of(const json::Value& reply) { return member(reply, "result"); }

// Gives a string without its JSON quotes and any other value as JSON text, so exit code 3 reads as
// `3` and true as `true`. A missing path reads as "<absent>", so a comparison fails with a
// readable word. `at` keeps the quotes, which is why expectations on it are written with them.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* found = find_at(v, path);
  if (!found) return "<absent>";
  return found->is_string() ? found->as_string() : json::write(*found);
}

// `core` is empty until `start()` fills it, and `call` uses it unchecked, so each test calls
// `start()` before its first request. `env` is declared first, so it is destroyed after the core
// that was started on it.
struct RunCore : ::testing::Test {
  Env env;
  std::optional<Core> core;

  // Knobs are set before the core starts, so each test picks its own.
  void start(const std::string& settle_ms = "0") {
    // Zero keeps these two delays out of tests that are not about them. OutputThatNeverSettles
    // passes 600000 instead, to hold a terminal in its unsettled state for longer than the test
    // runs.
    env.set("ZC_SETTLE_MS", settle_ms);
    env.set("ZC_QUIET_MS", "0");
    core.emplace(env);
  }

  json::Value call(std::string_view method, std::string_view params) { return core->call(method, params); }
  json::Value run(std::string_view params) { return call("terminal.run", params); }

  // The address of a fresh terminal of a background run, "" (and a failure) when it did not start.
  std::string start_bg(std::string_view params) {
    json::Value r = run(params);
    // A refused launch has no address, so `text_at` gives "<absent>", which does not start with
    // `t` and fails the check below. That check is an EXPECT, so the test carries on and later
    // calls on the address fail too.
    std::string address = text_at(r, {"result", "address"});
    EXPECT_TRUE(address.starts_with("t")) << json::write(r);
    return address;
  }

  std::string screen(const std::string& address) {
    // The address is pasted into the JSON unescaped, which suits plain ids such as `t1`. An error
    // reply reads as "<absent>" here, so a poll on the screen keeps trying instead of stopping at
    // the first error.
    return text_at(call("terminal.read", R"({"terminal":")" + address + R"(","lines":1000})"), {"result", "text"});
  }

  bool screen_has(const std::string& address, std::string_view text, std::chrono::milliseconds limit =
                                                                          std::chrono::seconds(20)) {
    // Each try reads the terminal again and looks for the text anywhere in it, so the text should
    // be something that no echoed command or earlier output contains.
    return eventually([&] { return screen(address).find(text) != std::string::npos; }, limit);
  }

  json::Value get(const std::string& address) { return call("terminal.get", R"({"terminal":")" + address + "\"}"); }

  // May be called while the core runs: the tests list or run a template right after writing it,
  // without a restart. The stream is a temporary, closed at the end of its statement, so the file
  // is complete before the next request.
  void put_template(const std::string& name, const std::string& text) {
    fs::create_directories(env.config_dir() / "templates");
    std::ofstream(env.config_dir() / "templates" / (name + ".md"), std::ios::binary) << text;
  }
  // Replaces the whole file, so a second call drops the settings of the first.
  // LaunchRefusalsAsRunAnswersThem relies on this to get rid of its empty `shell` before it tries
  // a bad `wait_timeout`.
  void put_config(const std::string& text) {
    fs::create_directories(env.config_dir());
    std::ofstream(env.config_dir() / "config.toml", std::ios::binary) << text;
  }

  // The same JSON as `want`, whatever order its keys come in.
  void expect_json(const json::Value& got, std::string_view want) {
    // Both sides go through `json::write`, so spacing in `want` does not count. The ASSERT leaves
    // this helper alone; the calling test goes on after it.
    auto w = json::parse(want);
    ASSERT_TRUE(w) << want;
    EXPECT_EQ(json::write(got), json::write(*w));
  }

  void expect_error(const json::Value& r, std::string_view kind, std::string_view message,
                    std::optional<std::string_view> hint = std::nullopt) {
    EXPECT_EQ(text_at(r, {"error", "data", "kind"}), kind) << json::write(r);
    EXPECT_EQ(text_at(r, {"error", "message"}), message) << json::write(r);
    // Without a hint argument the hint is not looked at, so a test that cares about it has to pass
    // it.
    if (hint) {
      EXPECT_EQ(text_at(r, {"error", "data", "hint"}), *hint) << json::write(r);
    }
  }
};

TEST_F(RunCore, WaitedRunExitingThreeHandsBackItsOutput) {
  start();
  // Exit code 3 shows that the program's own code is handed through, and that a program that fails
  // is still a normal result of the run and not an error reply.
  json::Value r = run(R"({"argv":["sh","-c","echo hello there; exit 3"],"wait":true,"timeout":60})");
  ASSERT_EQ(text_at(r, {"result", "wait", "reason"}), "exit") << json::write(r);
  EXPECT_EQ(at(r, {"result", "wait", "exit_code"}), "3");
  EXPECT_EQ(at(r, {"result", "wait", "ended"}), "true");
  // The terminal as the wait left it, not as it was launched.
  EXPECT_EQ(text_at(r, {"result", "state"}), "finished") << json::write(r);
  EXPECT_EQ(at(r, {"result", "exit_code"}), "3") << json::write(r);
  EXPECT_NE(text_at(r, {"result", "output"}).find("hello there"), std::string::npos);
  EXPECT_EQ(at(r, {"result", "first_message"}), "<absent>");
  std::string address = text_at(r, {"result", "address"});
  // Asked again in a separate call, so the finished state is the terminal's own and not just
  // something the run's answer says.
  EXPECT_EQ(text_at(get(address), {"result", "state"}), "finished");
}

TEST_F(RunCore, BackgroundRunAnswersOnceStartedAndIgnoresTimeout) {
  start();
  // A timeout of -1 is refused when the run waits, as TimeoutsOfWaitedRuns shows; without `wait`
  // it is not checked at all. The sleep keeps the program alive so that the state is `live` and
  // the screen can be read.
  json::Value r = run(R"({"argv":["sh","-c","echo up; sleep 100"],"timeout":-1})");
  EXPECT_EQ(text_at(r, {"result", "state"}), "live") << json::write(r);
  EXPECT_EQ(at(r, {"result", "wait"}), "<absent>");
  EXPECT_EQ(at(r, {"result", "output"}), "<absent>");
  EXPECT_TRUE(screen_has(text_at(r, {"result", "address"}), "up"));
}

TEST_F(RunCore, PagersAreCatOnlyForWaitedRuns) {
  start();
  // A fragment without braces, so the waited and the background run share the same program and
  // environment. The dot after `$FOO` marks the end of the line: `F=bar.` cannot match a longer
  // value. The sleep makes the waited run end by its timeout and keeps the background screen
  // readable.
  const std::string show = R"("argv":["sh","-c","echo P=$PAGER G=$GIT_PAGER H=$GH_PAGER F=$FOO. ; sleep 100"],)"
                           R"("env":{"PAGER":"less","GH_PAGER":"more","FOO":"bar"})";
  json::Value waited = run("{" + show + R"(,"wait":true,"timeout":1})");
  EXPECT_EQ(text_at(waited, {"result", "wait", "reason"}), "timeout") << json::write(waited);
  EXPECT_EQ(at(waited, {"result", "wait", "ended"}), "false");
  // The waited run overrides even the pagers that the caller set, `less` and `more`, and adds
  // GIT_PAGER, which the caller did not give; the unrelated FOO is left as it was.
  EXPECT_NE(text_at(waited, {"result", "output"}).find("P=cat G=cat H=cat F=bar."), std::string::npos)
      << json::write(waited);

  std::string bg = start_bg("{" + show + "}");
  // In the background the caller's values stay as given, and GIT_PAGER is empty because nothing
  // sets it.
  EXPECT_TRUE(screen_has(bg, "P=less G= H=more F=bar.")) << screen(bg);
}

TEST_F(RunCore, LineArgvAndShell) {
  // The configured shell carries a command of its own, so its text on a screen proves that the
  // configuration was used. The `line` run below shows none of it: its argv is `/bin/sh -c` and
  // the whole line, `&&` included.
  put_config("shell = [\"/bin/sh\", \"-c\", \"echo from-config-shell; sleep 100\"]\n");
  start();
  json::Value line = run(R"({"line":"echo one && echo two","wait":true,"timeout":60})");
  EXPECT_EQ(at(line, {"result", "argv"}), R"(["/bin/sh","-c","echo one && echo two"])");
  EXPECT_NE(text_at(line, {"result", "output"}).find("one\ntwo"), std::string::npos) << json::write(line);

  expect_error(run(R"({"argv":["echo"],"line":"echo"})"), "invalid_params", "give argv or line, not both",
               "see `zc schema`");

  // With neither argv nor line the run starts the configured shell.
  std::string shell = start_bg("{}");
  EXPECT_TRUE(screen_has(shell, "from-config-shell"));
}

TEST_F(RunCore, LaunchRefusalsAsRunAnswersThem) {
  start();
  // The sleep keeps this terminal live for the next call: the name is refused because a live
  // terminal holds it.
  start_bg(R"({"argv":["sleep","100"],"name":"busy"})");
  expect_error(run(R"({"argv":["sleep","100"],"name":"busy"})"), "name_taken", "a live terminal is already named busy");
  expect_error(run(R"({"argv":["sleep","100"],"name":"Bad Name"})"), "invalid_params",
               "bad name \"Bad Name\": use 1-32 of a-z 0-9 - _ . starting with a letter or digit, not shaped like "
               "an id (t7)");
  expect_error(run(R"({"argv":["sleep","100"],"size":{"cols":0,"rows":5}})"), "invalid_params",
               "size.cols and size.rows must be at least 1");
  // A program that cannot be started is an error reply even with `wait`, not a wait that ends with
  // an exit code. The message is checked just for the path, since the rest of its wording is not
  // this test's concern.
  json::Value missing = run(R"({"argv":["/nonexistent/program-zc"],"wait":true})");
  EXPECT_EQ(text_at(missing, {"error", "data", "kind"}), "spawn_failed") << json::write(missing);
  EXPECT_EQ(text_at(missing, {"error", "data", "hint"}), "check the program name and cwd");
  EXPECT_NE(text_at(missing, {"error", "message"}).find("/nonexistent/program-zc"), std::string::npos)
      << json::write(missing);

  put_config("shell = []\n");
  // An empty `shell` matters for this run because it gives no argv and no line, so the shell is
  // what it would start.
  json::Value shell = run("{}");
  EXPECT_EQ(text_at(shell, {"error", "data", "kind"}), "config") << json::write(shell);
  put_config("wait_timeout = \"soon\"\n");
  json::Value config = run(R"({"argv":["true"],"wait":true})");
  EXPECT_EQ(text_at(config, {"error", "data", "kind"}), "config") << json::write(config);
  // The bad `wait_timeout` must be found before the launch, or the program would run although the
  // caller got an error. The list is searched as JSON text for `"true"` with its quotes, which a
  // plain boolean true in some field does not match.
  EXPECT_EQ(text_at(call("terminal.list", "{}"), {"result", "terminals"}).find("\"true\""), std::string::npos)
      << "nothing was launched";
}

TEST_F(RunCore, TimeoutsOfWaitedRuns) {
  put_config("wait_timeout = 0.3\n");
  start();
  expect_error(run(R"({"argv":["true"],"wait":true,"timeout":-1})"), "invalid_params",
               "timeout must be 0 or more seconds, not -1", "see `zc schema`");
  // No `timeout` in the call, so the configured 0.3 seconds apply; the sleep is long enough that
  // the program's exit cannot come first.
  json::Value configured = run(R"({"argv":["sleep","100"],"wait":true})");
  EXPECT_EQ(text_at(configured, {"result", "wait", "reason"}), "timeout") << json::write(configured);
  // An explicit 0 is a real limit: the wait looks once and gives up. It means neither "no limit"
  // nor "use the configured one".
  json::Value zero = run(R"({"argv":["sleep","100"],"wait":true,"timeout":0})");
  EXPECT_EQ(text_at(zero, {"result", "wait", "reason"}), "timeout") << json::write(zero);
  EXPECT_EQ(at(zero, {"result", "wait", "ended"}), "false");
  // `at` keeps the quotes, so this expects an output that is there and empty, where a missing one
  // would read "<absent>".
  EXPECT_EQ(at(zero, {"result", "output"}), "\"\"") << "nothing printed yet";
}

// Whenever a waited run's output is not all the history its terminal holds (more lines than the
// run reads, or more bytes than it hands back), it starts with the read that gives all of it, and
// that read does.
TEST_F(RunCore, OutputThatIsNotAllTheHistoryNamesTheReadThatIs) {
  start();
  // Formatted twice. `snprintf` fills in the `%d` and turns each `%%` into `%`; the shell's printf
  // then gets `row%04d-%092d\n`. Each row is 8 + 92 characters and a newline, 101 bytes, so 1200
  // rows make 121,200 bytes and 600 rows make 60,600, both over the 50,000 limit.
  const std::string rows = R"(i=0; while [ $i -lt %d ]; do printf 'row%%04d-%%092d\n' $i 0; i=$((i+1)); done)";
  auto long_rows = [&](int n) {
    // The filled-in script must fit in 256 bytes, since `snprintf` cuts what does not; a longer
    // loop needs a larger buffer.
    char buf[256];
    std::snprintf(buf, sizeof buf, rows.c_str(), n);
    return std::string(buf);
  };
  const struct {
    const char* what;
    std::string line;
    int printed;
    bool cut;           // starts with the line
    bool byte_cut;      // and keeps only the last 50,000 bytes
    std::string first;  // the first line printed
    std::string last;
  } cases[] = {
      {"many short lines", "seq 1 3000", 3000, true, false, "1", "3000"},
      {"many long lines", long_rows(1200), 1200, true, true, "row0000-", "row1199-" + std::string(92, '0')},
      {"few long lines over the byte limit", long_rows(600), 600, true, true, "row0000-",
       "row0599-" + std::string(92, '0')},
      {"few short lines", "seq 1 900", 900, false, false, "1", "900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::Value r = run(R"({"line":)" + json_text(c.line) + R"(,"wait":true,"timeout":60})");
    ASSERT_EQ(text_at(r, {"result", "wait", "reason"}), "exit") << json::write(r);
    const std::string address = text_at(r, {"result", "address"});
    const std::string out = text_at(r, {"result", "output"});
    const std::string marker = "[zc] earlier output cut: zc read " + address + " --lines ";
    if (!c.cut) {
      // The newline after the first line keeps `1` from matching `10` or `1999`. The output has no
      // newline at its end, so the last line closes it.
      EXPECT_TRUE(out.starts_with(c.first + "\n")) << out.substr(0, 200);
      EXPECT_TRUE(out.ends_with("\n" + c.last)) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
      continue;
    }
    ASSERT_TRUE(out.starts_with(marker)) << out.substr(0, 200);
    const size_t eol = out.find('\n');
    const std::string count = out.substr(marker.size(), eol - marker.size());
    ASSERT_FALSE(count.empty());
    // Checked before `stoull` below, which throws on text that is not a number and would end the
    // test with an exception in place of a readable failure.
    ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << count;
    EXPECT_GE(std::stoull(count), 1000u);
    const std::string kept = out.substr(eol + 1);
    EXPECT_TRUE(kept.ends_with("\n" + c.last)) << kept.substr(kept.size() > 200 ? kept.size() - 200 : 0);
    if (c.byte_cut) {
      EXPECT_LE(kept.size(), 50000u);
      // The lower bound shows that the cut keeps nearly all it may. With rows of 101 bytes, 495
      // whole rows take 49,994 bytes without the last newline, and a 496th would pass 50,000.
      EXPECT_GE(kept.size(), 49000u);
      EXPECT_TRUE(kept.starts_with("row")) << "starts on a whole line";
    }
    // The read the line names gives back every line printed.
    json::Value all = call("terminal.read", R"({"terminal":")" + address + R"(","lines":)" + count + "}");
    const std::string text = text_at(all, {"result", "text"});
    // The text ends without a newline, so the number of lines is one more than the newlines: 600
    // rows hold 599.
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1, c.printed) << text.substr(0, 200);
    EXPECT_TRUE(text.starts_with(c.first)) << text.substr(0, 200);
    EXPECT_EQ(at(all, {"result", "complete"}), "true") << json::write(all).substr(0, 300);
  }
}

// An `rm` terminal a run waits on is there for the run to read, with or without a parent, and
// gone once the run has answered; one nobody waits on goes at its end by itself.
TEST_F(RunCore, RemovedTerminalsKeepTheirOutputForTheRunThatWaits) {
  start();
  // Long-lived, because it serves as caller or parent in the cases below and must still be live
  // when they launch.
  const std::string parent = start_bg(R"({"argv":["sleep","600"]})");
  const std::string bye = R"("argv":["sh","-c","echo bye; exit 2"],"rm":true)";
  const struct {
    const char* what;
    std::string params;
  } cases[] = {
      {"no parent, no caller", "{" + bye + R"(,"wait":true,"timeout":60})"},
      {"no parent, a caller outside any terminal", "{" + bye + R"(,"wait":true,"timeout":60,"caller":"ppid:1"})"},
      {"the caller is its parent", "{" + bye + R"(,"wait":true,"timeout":60,"caller":")" + parent + R"("})"},
      {"a parent that is not the caller", "{" + bye + R"(,"wait":true,"timeout":60,"parent":")" + parent + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must hand back the output although the terminal is marked `rm`. The `not_found`
    // check further down does not poll: the terminal has to be gone by the time the run has
    // answered.
    json::Value r = run(c.params);
    EXPECT_EQ(text_at(r, {"result", "wait", "reason"}), "exit") << json::write(r);
    EXPECT_EQ(at(r, {"result", "wait", "exit_code"}), "2");
    EXPECT_EQ(text_at(r, {"result", "output"}), "bye") << json::write(r);
    const std::string address = text_at(r, {"result", "address"});
    EXPECT_EQ(text_at(get(address), {"error", "data", "kind"}), "not_found") << json::write(get(address));
  }

  // Not waited on: it goes at its end.
  const std::string bg = start_bg("{" + bye + "}");
  // Here polling is needed: the background run answers at launch, and the terminal goes at some
  // later moment, when its program has ended.
  EXPECT_TRUE(eventually([&] { return text_at(get(bg), {"error", "data", "kind"}) == "not_found"; }, 30s))
      << json::write(get(bg));

  // A wait that checks in lets go of it: it goes at its end.
  json::Value early = run(R"({"argv":["sh","-c","read x; echo done"],"rm":true,"wait":true,"timeout":0.3})");
  ASSERT_EQ(text_at(early, {"result", "wait", "reason"}), "timeout") << json::write(early);
  const std::string later = text_at(early, {"result", "address"});
  EXPECT_EQ(text_at(get(later), {"result", "state"}), "live");
  ASSERT_EQ(at(call("terminal.send", R"({"terminal":")" + later + R"(","text":"go"})"), {"error"}), "<absent>");
  EXPECT_TRUE(eventually([&] { return text_at(get(later), {"error", "data", "kind"}) == "not_found"; }, 30s))
      << json::write(get(later));
}

TEST_F(RunCore, FullScreenAppHandsBackItsScreenOnly) {
  start();
  json::Value r = run(
      R"({"argv":["sh","-c","i=0; while [ $i -lt 300 ]; do echo early$i; i=$((i+1)); done; )"
      R"(printf '\\033[?1049h\\033[Hfull screen'; sleep 100"],"wait":true,"timeout":1})");
  const std::string out = text_at(r, {"result", "output"});
  EXPECT_EQ(text_at(r, {"result", "wait", "reason"}), "timeout") << json::write(r);
  EXPECT_NE(out.find("full screen"), std::string::npos) << out;
  EXPECT_EQ(out.find("early"), std::string::npos) << out;
}

// ---- templates ----------------------------------------------------------------------------------

TEST_F(RunCore, TemplatesListedWithTheirProblems) {
  start();
  EXPECT_EQ(at(call("templates.list", "{}"), {"result"}), R"({"templates":[]})");
  put_template("reviewer", "---\ndescription: Reviews code\ncommand: agent --review\n---\nBe thorough.\n");
  // No colon in its header line, so it cannot be parsed. It is still listed, with the error in
  // place of its settings, and does not keep `reviewer` from being listed.
  put_template("Broken", "---\ncommand agent\n---\n");
  put_template(".hidden", "---\ncommand: x\n---\n");
  // Has a valid header but not the `.md` ending, so it must not appear in the list. It relies on
  // the folder made by `put_template` above.
  std::ofstream(env.config_dir() / "templates" / "notes.txt") << "---\ncommand: x\n---\n";
  const std::string dir = (env.config_dir() / "templates").string();
  // The list is in byte order of the names: the dot comes before the capital B, and that before
  // the small r.
  expect_json(result_of(call("templates.list", "{}")),
            R"({"templates":[{"name":".hidden","description":"","command":"","error":"unreadable"},)"
            R"({"name":"Broken","description":"","command":"","error":)" +
                json_text(dir + "/Broken.md: not `key: value`: \"command agent\"") +
                R"(},{"name":"reviewer","description":"Reviews code","command":"agent --review"}]})");

  // Giving both argv and line is an error too, but the first word names a template, and the broken
  // template is reported before that clash.
  json::Value broken = run(R"({"argv":["Broken","task"],"line":"echo"})");
  expect_error(broken, "invalid_template", dir + "/Broken.md: not `key: value`: \"command agent\"",
               "see zc templates");
}

TEST_F(RunCore, TemplateRunWithoutMessageRunsItsCommand) {
  start();
  // No body and no further words in argv, so there is no first message to send. The other header
  // keys do not affect the launch here; they come back in the result as the terminal's own
  // settings.
  put_template("plain", "---\ncommand: echo from-template; sleep 100\nstop: ctrl+c\nsubmit: tab\n"
                        "paste_gap_ms: 5\n---\n");
  json::Value r = run(R"({"argv":["plain"]})");
  EXPECT_EQ(at(r, {"result", "argv"}), R"(["sh","-c","echo from-template; sleep 100"])") << json::write(r);
  EXPECT_EQ(text_at(r, {"result", "template"}), "plain");
  EXPECT_EQ(text_at(r, {"result", "stop"}), "ctrl+c");
  EXPECT_EQ(text_at(r, {"result", "submit"}), "tab");
  EXPECT_EQ(at(r, {"result", "paste_gap_ms"}), "5");
  EXPECT_EQ(at(r, {"result", "first_message"}), "<absent>");
  const std::string address = text_at(r, {"result", "address"});
  EXPECT_TRUE(screen_has(address, "from-template"));
  json::Value g = get(address);
  EXPECT_EQ(at(g, {"result", "first_message"}), "<absent>") << json::write(g);
}

// ---- first messages -----------------------------------------------------------------------------

std::string fake_agent() { return source_dir() + "/tests/fixtures/fa.py"; }

struct FirstMessages : RunCore {
  // Initialised after the RunCore base, so `env` already exists. Agents made by `agent_template`
  // in one test all write to this one log.
  std::string log = (env.root() / "fa.log").string();

  // A template whose command is the fake agent with `flags`, logging its reads.
  void agent_template(const std::string& name, const std::string& flags, const std::string& more = "",
                      const std::string& body = "Be brief.") {
    // `more` is placed inside the header, so each line in it needs its own newline, or it would
    // run into the closing `---`.
    put_template(name, "---\ncommand: python3 " + fake_agent() + " --log " + log + " " + flags + "\n" + more +
                           "---\n" + body + "\n");
  }
  // A log that does not exist yet reads as empty, so polls can start before the agent has opened
  // it.
  std::string logged() { return read_file(log).value_or(""); }
  json::Value first_message_of(const std::string& address) { return member(result_of(get(address)), "first_message"); }
};

TEST_F(FirstMessages, TypedOnceReadyAndTaggedWithWhereToAnswer) {
  start();
  agent_template("fa", "--work 0.3");
  // The caller is itself an agent that reported its status: the message names it and how to answer.
  json::Value caller = run(R"({"argv":["python3",")" + fake_agent() + R"(","--log",")" + log + R"(.caller"]})");
  const std::string from = text_at(caller, {"result", "address"});
  // The caller's own status report has to be in before the run, since the tag tells the new agent
  // to answer a caller of this kind.
  ASSERT_TRUE(eventually([&] { return text_at(get(from), {"result", "reported"}) == "true"; }));

  json::Value r = run(R"({"argv":["fa","fix","it"],"caller":")" + from + R"(","wait":true,"timeout":60})");
  ASSERT_EQ(text_at(r, {"result", "first_message", "sent"}), "true") << json::write(r);
  EXPECT_EQ(text_at(r, {"result", "first_message", "started"}), "true");
  EXPECT_EQ(at(r, {"result", "first_message", "reason"}), "<absent>");
  EXPECT_NE(at(r, {"result", "first_message", "turn"}), "<absent>");
  // The wait is for the turn the message started, not the idle before it.
  EXPECT_EQ(text_at(r, {"result", "wait", "reason"}), "status") << json::write(r);
  EXPECT_EQ(text_at(r, {"result", "wait", "status"}), "done");
  const std::string text = logged();
  // With caller t1 the text is `<zc from="t1" reach="zc send t1 when done or stuck">Be brief.`,
  // and the words `fix` and `it` follow, joined by a space, before the closing tag. The log is
  // read once without polling because the waited turn is already over.
  EXPECT_NE(text.find("<zc from=\"" + from + "\" reach=\"zc send " + from + " when done or stuck\">Be brief."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("fix it</zc>"), std::string::npos) << text;
  // The log holds each read as a Python bytes literal, so `\r` stands there as two characters.
  // Finding it alone between the quotes shows that the submit key came in a read of its own.
  EXPECT_NE(text.find("GOT:b'\\r'"), std::string::npos) << "submitted: " << text;
  const std::string address = text_at(r, {"result", "address"});
  EXPECT_EQ(first_message_of(address).is_null(), true) << "a sent message is not kept";
}

TEST_F(FirstMessages, BodyOnlyWithoutCallerIsPlain) {
  start();
  agent_template("fa", "");
  json::Value r = run(R"({"argv":["fa"]})");
  ASSERT_EQ(text_at(r, {"result", "first_message", "sent"}), "true") << json::write(r);
  // Polled, as this run does not wait for a turn: it can answer that the message was sent before
  // the agent has logged it.
  EXPECT_TRUE(eventually([&] { return logged().find("GOT:b'Be brief.'") != std::string::npos; })) << logged();
  EXPECT_EQ(logged().find("<zc"), std::string::npos);
}

TEST_F(FirstMessages, NoBudgetGivesUpAtOnceWithTheReason) {
  // Set before `start()`, since the core takes its environment when it starts. With no time to get
  // ready, both templates below give up at once, each with the reason that belongs to its own way
  // of telling readiness.
  env.set("ZC_READY_MS", "0");
  start();
  agent_template("late", "--late 30");
  json::Value late = run(R"({"argv":["late"]})");
  const std::string a = text_at(late, {"result", "address"});
  // The raw strings meet around the bracket: for t1 the text reads `(zc read t1), then zc send
  // t1`.
  expect_json(member(result_of(late), "first_message"),
            R"({"sent":false,"reason":"it never reported its status, so it may be showing a dialog; check its screen (zc read )" +
                a + R"(), then zc send )" + a + R"("})");
  EXPECT_EQ(json::write(first_message_of(a)), at(late, {"result", "first_message"})) << "kept in the record";

  // `ready: quiet` goes by the output and not by a status report, so the reason speaks of output
  // even though the sleep prints nothing.
  put_template("quiet", "---\ncommand: sleep 100\nready: quiet\n---\nhello\n");
  json::Value quiet = run(R"({"argv":["quiet"]})");
  const std::string q = text_at(quiet, {"result", "address"});
  expect_json(member(result_of(quiet), "first_message"),
            R"({"sent":false,"reason":"its output never went quiet; check its screen (zc read )" + q +
                R"(), then zc send )" + q + R"("})");
  EXPECT_EQ(logged(), "") << "nothing was typed";
}

TEST_F(FirstMessages, OutputThatNeverSettlesGivesTheRefusalAsReason) {
  // Never settled while young, and a budget spent before the gate's first refusal.
  env.set("ZC_READY_MS", "500");
  start("600000");
  // It reports idle at once, so readiness is not what holds the message back; the endless output
  // and the ten-minute settle time are. The reason given is therefore the refusal a send would
  // get, with the advice to read the screen and retry.
  put_template("busy", "---\ncommand: printf '\\033]7501;state=idle\\007'; while :; do echo x; sleep 0.1; done\n"
                       "---\nhello\n");
  json::Value r = run(R"({"argv":["busy"]})");
  const std::string a = text_at(r, {"result", "address"});
  expect_json(member(result_of(r), "first_message"),
              R"({"sent":false,"reason":")" + a + " is still starting: its output has not settled; nothing was "
              "typed; check zc read " + a + R"(, then retry"})");
  expect_json(first_message_of(a), json::write(member(result_of(r), "first_message")));
}

TEST_F(FirstMessages, QuietReadyWaitsForOutputToRest) {
  start();
  // Its only output is its first report, written once its terminal is raw: quiet 800 ms after it.
  agent_template("quiet", "", "ready: quiet\n", "hello there");
  json::Value r = run(R"({"argv":["quiet"]})");
  ASSERT_EQ(text_at(r, {"result", "first_message", "sent"}), "true") << json::write(r);
  EXPECT_TRUE(eventually([&] { return logged().find("hello there") != std::string::npos; })) << logged();
}

TEST_F(FirstMessages, ProgramThatExitsFirstKeepsTheReasonAcrossARestart) {
  start();
  // The program ends before it can report anything, so the message made of `hello` and `now` has
  // nobody to go to.
  put_template("gone", "---\ncommand: exit 0\n---\nhello\n");
  json::Value r = run(R"({"argv":["gone","now"]})");
  const std::string a = text_at(r, {"result", "address"});
  expect_json(member(result_of(r), "first_message"), R"({"sent":false,"reason":"it exited before it was ready"})");
  EXPECT_EQ(at(call("server.stop", "{}"), {"result", "stopped"}), "true");
  // The old core must be gone before the next one starts on the same environment. The address then
  // still works, and the reason comes from what was saved on disk.
  EXPECT_EQ(core->wait_exit(), 0);
  core.emplace(env);
  expect_json(first_message_of(a), R"({"sent":false,"reason":"it exited before it was ready"})");
}

// ---- interrupt ----------------------------------------------------------------------------------

struct Interrupts : FirstMessages {
  // A script file run by `interpreter`; its path.
  std::string script(const std::string& name, const std::string& text) {
    auto path = env.root() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  json::Value interrupt(const std::string& address, std::string_view timeout) {
    // The timeout is pasted in as a bare number, so callers pass text such as "0.3" or "-0.5",
    // without quotes.
    return call("terminal.interrupt", R"({"terminal":")" + address + R"(","timeout":)" + std::string(timeout) + "}");
  }
  bool reported(const std::string& address, std::string_view word) {
    return eventually([&] { return text_at(get(address), {"result", "status", "state"}) == word; });
  }
};

TEST_F(Interrupts, BareProgramEndsWithCtrlC) {
  start();
  std::string a = start_bg(R"({"argv":["sleep","100"]})");
  // The program never reported a status, so the key is ctrl+c; the programs in
  // ReportingProgramsGetEsc get esc.
  expect_json(result_of(interrupt(a, "20")), R"({"outcome":"exited","key":"ctrl+c"})");
}

TEST_F(Interrupts, ShellGetsItsPromptBack) {
  env.set("ZC_FOREGROUND_MS", "50");
  start();
  // Job control puts the sleep in front of the shell; once it is stopped the shell reads again.
  // The trap keeps the shell from ending with its job.
  std::string a = start_bg(R"({"argv":["sh","-c","set -m; trap 'echo trapped' INT; sleep 100; echo back; read x"]})");
  // Without this wait the key could arrive while the shell is still in front, and the sleep would
  // then start after it and run its full time.
  ASSERT_TRUE(eventually([&] { return text_at(get(a), {"result", "foreground", "name"}) == "sleep"; }));
  expect_json(result_of(interrupt(a, "20")), R"({"outcome":"stopped","key":"ctrl+c"})");
  EXPECT_TRUE(screen_has(a, "back"));
}

TEST_F(Interrupts, ProgramThatIgnoresItIsUnknown) {
  start();
  // An ignored signal stays ignored in the programs a shell starts, so the sleep is deaf to ctrl+c
  // as well. Nothing changes within the 0.3 seconds, and with no status to go by the outcome is
  // `unknown`.
  std::string a = start_bg(R"({"argv":["sh","-c","trap '' INT; sleep 100"]})");
  expect_json(result_of(interrupt(a, "0.3")), R"({"outcome":"unknown","key":"ctrl+c"})");
  EXPECT_EQ(text_at(get(a), {"result", "state"}), "live");
}

TEST_F(Interrupts, ReportingProgramsGetEsc) {
  start();
  // Idle already: stopped at once.
  std::string idle = start_bg(R"({"argv":["python3",")" + fake_agent() + R"(","--log",")" + log + R"("]})");
  ASSERT_TRUE(reported(idle, "idle"));
  expect_json(result_of(interrupt(idle, "20")), R"({"outcome":"stopped","key":"esc"})");
  EXPECT_TRUE(eventually([&] { return logged().find("GOT:b'\\x1b'") != std::string::npos; })) << logged();

  // Working and deaf to the key: still working when the watch ends.
  std::string deaf = start_bg(R"({"argv":["sh","-c","printf '\\033]7501;state=working\\007'; exec sleep 100"]})");
  ASSERT_TRUE(reported(deaf, "working"));
  expect_json(result_of(interrupt(deaf, "0.3")), R"({"outcome":"still_working","key":"esc"})");
  // With a timeout of 0 the key is still sent and the state is judged at once.
  expect_json(result_of(interrupt(deaf, "0")), R"({"outcome":"still_working","key":"esc"})");

  // Working until a key comes; then the turn stops, or the program ends.
  const struct {
    const char* name;
    const char* after_key;
    const char* outcome;
  } keyed[] = {{"stops.py", "os.write(1, b'\\x1b]7501;state=idle\\x07')\ntime.sleep(100)\n", "stopped"},
               {"quits.py", "", "exited"}};
  for (const auto& k : keyed) {
    SCOPED_TRACE(k.name);
    // Raw mode is set before the report: once `working` is seen, a single esc reaches `os.read`
    // without an Enter after it. The script then blocks on that one byte, so whatever follows is
    // caused by the key. With nothing after it, the script simply ends, which gives `exited`.
    const std::string path = script(k.name, std::string("import os, time, tty\n"
                                                        "tty.setraw(0)\n"
                                                        "os.write(1, b'\\x1b]7501;state=working\\x07')\n"
                                                        "os.read(0, 1)\n") +
                                                k.after_key);
    std::string a = start_bg(R"({"argv":["python3",")" + path + R"("]})");
    ASSERT_TRUE(reported(a, "working"));
    expect_json(result_of(interrupt(a, "20")), R"({"outcome":")" + std::string(k.outcome) + R"(","key":"esc"})");
  }
}

TEST_F(Interrupts, TemplateStopKeyAndItsRefusal) {
  start();
  // This agent reports its status, so it would get esc; the template's `stop` key takes
  // precedence.
  agent_template("ctrlc", "", "stop: ctrl+c\n", "");
  std::string a = text_at(run(R"({"argv":["ctrlc"]})"), {"result", "address"});
  ASSERT_TRUE(reported(a, "idle"));
  expect_json(result_of(interrupt(a, "20")), R"({"outcome":"stopped","key":"ctrl+c"})");

  // A bad stop key does not hinder the launch; it is refused when an interrupt needs it.
  agent_template("nokey", "", "stop: nokey\n", "");
  std::string b = text_at(run(R"({"argv":["nokey"]})"), {"result", "address"});
  ASSERT_TRUE(reported(b, "idle"));
  // Both agents share the log, which already holds the ctrl+c typed to the first one, so the check
  // compares with this copy and not with an empty log.
  const std::string before = logged();
  expect_error(interrupt(b, "1"), "invalid_params", "unknown key nokey (try enter, esc, up, ctrl+c, alt+x, f5, a)",
               "see `zc schema`");
  EXPECT_EQ(logged(), before) << "nothing typed";
}

TEST_F(Interrupts, Refusals) {
  start();
  std::string done = start_bg(R"({"argv":["true"]})");
  // The program ends by itself soon after the launch; the wait makes sure that the interrupt meets
  // a finished terminal and not one about to finish.
  ASSERT_TRUE(eventually([&] { return text_at(get(done), {"result", "state"}) == "finished"; }));
  expect_error(interrupt(done, "1"), "finished", done + " has finished", "zc read " + done);
  // No terminal t999 exists, yet the bad timeout is what gets reported: it is checked before the
  // target. With a valid timeout the same address gives `not_found` below.
  expect_error(interrupt("t999", "-0.5"), "invalid_params", "timeout must be 0 or more seconds, not -0.5",
               "see `zc schema`");
  json::Value unknown = interrupt("t999", "1");
  EXPECT_EQ(text_at(unknown, {"error", "data", "kind"}), "not_found") << json::write(unknown);
}

}  // namespace
}  // namespace zc::test
