// send, keys, wait, interrupt, read and put end to end, against a fake agent that reports its
// status: the texts on a terminal, the results when piped, and the requests that reach it.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/cli_fixture.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

bool matches(const std::string& s, const std::string& pattern) {
  return std::regex_match(s, std::regex(pattern));
}

struct CliInput : CliWithCore {
  std::string log = (env.root() / "fa.log").string();

  std::string state_of(const std::string& t) {
    return at(core->call("terminal.get", R"({"terminal":")" + t + R"("})"), {"result", "status", "state"});
  }
  // Starts the fake agent in the background and waits for its first report.
  std::string start_agent(const std::string& flags) {
    std::vector<std::string> args{"run",   "--bg", "python3", source_dir() + "/tests/fixtures/fa.py",
                                  "--log", log};
    std::istringstream words(flags);
    for (std::string w; words >> w;) args.push_back(w);
    CliResult r = run_zc(env, args);
    EXPECT_EQ(r.code, 0) << r;
    const std::string address = at(json_line(r.out), {"address"});
    EXPECT_TRUE(eventually([&] { return state_of("t1") == R"("idle")"; }, 30s)) << state_of("t1");
    return address.size() > 2 ? address.substr(1, address.size() - 2) : address;
  }
  std::string logged() { return read_file(log).value_or(""); }
  bool logged_eventually(const std::string& needle) {
    return eventually([&] { return logged().find(needle) != std::string::npos; }, 20s);
  }
  // What the agent read, its reads joined: keys typed together may arrive in one read or several.
  std::string received() {
    std::string out;
    const std::string log_text = logged();
    for (size_t at = log_text.find("GOT:b'"); at != std::string::npos; at = log_text.find("GOT:b'", at)) {
      at += 6;
      const size_t end = log_text.find("'\n", at);
      if (end == std::string::npos) break;
      out += log_text.substr(at, end - at);
      at = end;
    }
    return out;
  }
};

TEST_F(CliInput, SendWaitAndReadOnATerminal) {
  const std::string t = start_agent("--work 0.3");
  ASSERT_EQ(t, "t1");
  CliResult sent = run_zc(env, {"send", "t1", "hello there"}, {.tty = Tty{}});
  EXPECT_EQ(sent.code, 0) << sent;
  EXPECT_TRUE(matches(sent.out, R"(sent at turn \d+ \((idle|working|done)\); it started working\n)")) << sent;
  EXPECT_TRUE(logged_eventually("hello there")) << logged();

  CliResult waited = run_zc(env, {"wait", "t1", "--timeout", "30"}, {.tty = Tty{}});
  EXPECT_EQ(waited.code, 0) << waited;
  EXPECT_TRUE(matches(waited.out, R"(t1 done, turn \d+\. Read: zc read t1\n)")) << waited;

  CliResult screen = run_zc(env, {"read", "t1"}, {.tty = Tty{}});
  EXPECT_EQ(screen.code, 0) << screen;
  EXPECT_NE(screen.out.find("hello there"), std::string::npos) << screen;
  EXPECT_EQ(screen.out.find("{\""), std::string::npos) << screen;

  // send --wait: the send line, then the outcome of the turn it started.
  CliResult both = run_zc(env, {"send", "--wait", "t1", "again", "--timeout", "30"}, {.tty = Tty{}});
  EXPECT_EQ(both.code, 0) << both;
  EXPECT_TRUE(matches(
      both.out, R"(sent at turn \d+ \(\w+\); it started working\nt1 done, turn \d+\. Read: zc read t1\n)"))
      << both;
}

// `zc send --wait` answers the record the core's own waited send gives: for a program that did not
// start on the text, the send's facts and a wait that says so, with no wait made.
struct CliInputNotStarted : CliInput {
  void prepare() override { env.set("ZC_STARTED_MS", "1000"); }
};

TEST_F(CliInputNotStarted, AWaitedSendThatDidNotStartIsTheCoresRecord) {
  start_agent("--ignore");
  json::Value raw = core->call("terminal.send", R"({"terminal":"t1","text":"one","wait":true,"timeout":30})");
  ASSERT_TRUE(raw.find("result")) << json::write(raw);
  EXPECT_EQ(at(raw, {"result", "wait", "reason"}), R"("not_started")") << json::write(raw);
  CliResult cli = run_zc(env, {"send", "--wait", "t1", "two", "--timeout", "30"});
  ASSERT_EQ(cli.code, 0) << cli;
  EXPECT_EQ(json::write(json_line(cli.out)), json::write(*raw.find("result"))) << cli;
  CliResult text = run_zc(env, {"send", "--wait", "t1", "three", "--timeout", "30"}, {.tty = Tty{}});
  EXPECT_EQ(text.code, 0) << text;
  EXPECT_EQ(text.out, "sent at turn 0 (idle); it did not start working\n"
                      "t1 hasn't started on it (idle): zc read t1, then zc wait t1\n") << text;
}

TEST_F(CliInput, PipedCommandsPrintTheResultButReadPrintsText) {
  start_agent("--work 0.2");
  CliResult sent = run_zc(env, {"send", "t1", "piped"});
  EXPECT_EQ(sent.code, 0) << sent;
  json::Value s = json_line(sent.out);
  EXPECT_EQ(at(s, {"started"}), "true") << sent;
  EXPECT_NE(at(s, {"turn"}), "<absent>");

  CliResult waited = run_zc(env, {"wait", "t1", "--timeout", "30"});
  json::Value w = json_line(waited.out);
  EXPECT_EQ(at(w, {"terminal"}), R"("t1")") << waited;
  EXPECT_EQ(at(w, {"status"}), R"("done")") << waited;

  CliResult keys = run_zc(env, {"keys", "t1", "x", "y"});
  EXPECT_EQ(keys.code, 0) << keys;
  json::Value k = json_line(keys.out);
  EXPECT_NE(at(k, {"turn"}), "<absent>") << keys;
  EXPECT_TRUE(eventually([&] { return received().ends_with("xy"); }, 20s)) << logged();
  CliResult keys_text = run_zc(env, {"keys", "t1", "enter"}, {.tty = Tty{}});
  EXPECT_EQ(keys_text.out, "keys sent\n") << keys_text;

  // read: text when piped, the ReadResult only with --json.
  CliResult text = run_zc(env, {"read", "t1"});
  EXPECT_EQ(text.code, 0) << text;
  EXPECT_NE(text.out.find("piped"), std::string::npos) << text;
  EXPECT_FALSE(json::parse(text.out).has_value()) << text;
  CliResult as_json = run_zc(env, {"read", "--json", "t1", "--lines", "5"});
  json::Value r = json_line(as_json.out);
  EXPECT_NE(at(r, {"text"}).find("piped"), std::string::npos) << as_json;
  EXPECT_NE(at(r, {"complete"}), "<absent>");
}

// A program that reports nothing: waiting for a text it prints, and a wait that checks in.
// A lone capital is that letter with shift (vim's G, N); with another modifier, or as a named key,
// the case of a name changes nothing.
TEST_F(CliInput, KeyNamesKeepTheirCapitals) {
  start_agent("--ignore");
  CliResult keys = run_zc(env, {"keys", "t1", "G", "N", "g", "shift+g", "ctrl+G", "Enter", "F1", "x"});
  EXPECT_EQ(keys.code, 0) << keys;
  EXPECT_TRUE(eventually([&] { return received().ends_with("x"); }, 20s)) << logged();
  EXPECT_EQ(received(), "GNgG\\x07\\r\\x1bOPx") << logged();
}

TEST_F(CliInput, WaitForOutputAndAWaitThatTimesOut) {
  CliResult started = run_zc(env, {"run", "--bg", "sh", "-c", "while :; do echo MARK; sleep 0.2; done"});
  ASSERT_EQ(started.code, 0) << started;
  CliResult printed = run_zc(env, {"wait", "t1", "--output", "MARK", "--timeout", "30"}, {.tty = Tty{}});
  EXPECT_EQ(printed.code, 0) << printed;
  EXPECT_TRUE(matches(printed.out, R"(t1 printed it \(no status, turn \d+\)\n)")) << printed;
  CliResult checked_in = run_zc(env, {"wait", "t1", "--timeout", "0.2"}, {.tty = Tty{}});
  EXPECT_EQ(checked_in.code, 0) << checked_in;
  EXPECT_TRUE(
      matches(checked_in.out, R"(t1 still running: no status, turn \d+ \(wait again to keep waiting\)\n)"))
      << checked_in;
}

TEST_F(CliInput, InterruptReportsTheKeyAndItsEffect) {
  start_agent("--work 30");
  CliResult sent = run_zc(env, {"send", "t1", "long job"});
  ASSERT_EQ(sent.code, 0) << sent;
  ASSERT_TRUE(eventually([&] { return state_of("t1") == R"("working")"; }, 20s));
  CliResult r = run_zc(env, {"interrupt", "t1", "--timeout", "10"}, {.tty = Tty{}});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(matches(r.out, R"(sent [a-z+]+: (stopped|exited|still_working|unknown)\n)")) << r;
  CliResult piped = run_zc(env, {"interrupt", "t1", "--timeout", "1"});
  json::Value v = json_line(piped.out);
  EXPECT_NE(at(v, {"key"}), "<absent>") << piped;
  EXPECT_NE(at(v, {"outcome"}), "<absent>") << piped;
}

TEST_F(CliInput, ChildrenWaitInsideATerminalNeedsNoTarget) {
  // Inside t1 the caller is t1; it has no working children.
  CliResult r = run_zc(env, {"run", "sh", "-c", zc_binary() + " wait --children all --timeout 5"});
  EXPECT_EQ(r.out, "no children are working\n") << r;
  EXPECT_EQ(r.code, 0);
}

TEST_F(CliInput, LeftOutTargetWithoutAPickerNeedsOne) {
  for (const char* cmd : {"wait", "read", "interrupt"}) {
    CliResult r = run_zc(env, {cmd});
    EXPECT_EQ(r.out, "") << cmd << "\n" << r;
    EXPECT_NE(r.err.find("\"kind\":\"needs_target\""), std::string::npos) << cmd << "\n" << r;
    EXPECT_EQ(r.code, 7) << cmd;
  }
}

TEST_F(CliInput, PutRefusesWhatItCannotSendBeforeAnyRequest) {
  const std::string missing = (env.root() / "missing.png").string();
  const std::string folder = env.home().string();
  const std::string big = (env.root() / "big.bin").string();
  std::ofstream(big, std::ios::binary) << std::string((8u << 20) + 1, 'a');
  struct Case {
    std::string path, kind, message;
    int code;
  } cases[] = {
      {missing, "usage", "cannot read " + missing + ": No such file or directory (os error 2)", 2},
      {folder, "usage", "cannot read " + folder + ": not a regular file", 2},
      {big, "invalid_params", "at most 8 MB", 6},
  };
  for (const auto& c : cases) {
    CliResult r = run_zc(env, {"put", "t9", c.path});
    json::Value e = json_line(r.err);
    EXPECT_EQ(at(e, {"error", "kind"}), "\"" + c.kind + "\"") << r;
    EXPECT_EQ(at(e, {"error", "message"}), json::write(json::Value(c.message))) << r;
    EXPECT_EQ(r.code, c.code) << r;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(at(json_line(run_zc(env, {"put", "t9", big}).err), {"error", "hint"}), "\"see `zc schema`\"");
  // A file it can send reaches the core (t9 does not exist there).
  const std::string small = (env.root() / "note.txt").string();
  std::ofstream(small) << "hi";
  CliResult sent = run_zc(env, {"put", "t9", small});
  EXPECT_NE(sent.code, 0) << sent;
  EXPECT_EQ(sent.err.find("cannot read"), std::string::npos) << sent;
}

}  // namespace
}  // namespace zc::test
