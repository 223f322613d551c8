// The picker on a person's terminal, `zc` alone, and `zc events`.
#include <gtest/gtest.h>

#include "cli/picker/screen.hpp"
#include "e2e/cli_fixture.hpp"
#include "e2e/person_terminal.hpp"
#include "runtime/live.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

struct Picker : CliWithCore {
  // A live terminal running `sleep` with this name; its address.
  std::string start(const std::string& name) {
    json::Value r = core->call("terminal.run", R"({"argv":["sleep","600"],"name":")" + name + "\"}");
    const std::string address = at(r, {"result", "address"});
    EXPECT_FALSE(address.empty()) << json::write(r);
    return json_line(address).as_string();
  }
};

const std::string kLeave(cli::picker::kLeaveScreen);

// The first terminal of a list answer (or of a reply envelope's result).
json::Value first_terminal(const json::Value& v) {
  const json::Value* list = v.find("result") ? v.find("result") : &v;
  const json::Value* terminals = list->find("terminals");
  if (!terminals || !terminals->is_array() || terminals->as_array().empty()) return json::Value();
  return terminals->as_array()[0];
}

TEST_F(Picker, ACommandWithoutItsTerminalAsksAndTakesAFragment) {
  start("alpha");
  const std::string beta = start("beta-server");
  PersonTerminal person(env, {"get"});
  ASSERT_TRUE(person.wait_for("\x1b[1mwhich terminal?\x1b[22m")) << person.out();
  ASSERT_TRUE(person.wait_for("esc quit")) << person.out();
  // On the alternate screen with the cursor hidden, and the terminal in raw mode meanwhile.
  EXPECT_TRUE(person.out().starts_with(cli::picker::kEnterScreen)) << person.out();
  EXPECT_TRUE(person.raw());

  person.type("srv");
  ASSERT_TRUE(person.wait_for("srv\u258F")) << person.out();
  person.type("\r");
  ASSERT_EQ(person.wait_exit(), 0) << person.out();
  const size_t left = person.out().rfind(kLeave);
  ASSERT_NE(left, std::string::npos) << person.out();
  // The chosen terminal's block is printed after the screen is given back.
  EXPECT_NE(person.out().find(beta, left), std::string::npos) << person.out();
  EXPECT_NE(person.out().find("beta-server", left), std::string::npos) << person.out();
  EXPECT_TRUE(person.modes_as_before());
}

TEST_F(Picker, EscLeavesWithNothingSaidAnd130) {
  start("alpha");
  struct Case {
    std::vector<std::string> args;
    std::string keys;
  };
  const std::vector<Case> cases{{{"kill"}, "\x03"}, {{}, "\x1b"}, {{"attach"}, "\x1b"}};
  for (const Case& c : cases) {
    PersonTerminal person(env, c.args);
    ASSERT_TRUE(person.wait_for("esc quit")) << person.out();
    // An arrow is not Esc, even on its own.
    person.type("\x1b[B");
    person.type(c.keys);
    ASSERT_EQ(person.wait_exit(), 130) << person.out();
    const size_t left = person.out().rfind(kLeave);
    ASSERT_NE(left, std::string::npos) << person.out();
    EXPECT_EQ(person.out().substr(left + kLeave.size()), "") << person.out();
    EXPECT_EQ(person.err(), "");
    EXPECT_TRUE(person.modes_as_before());
  }
  // Nothing was killed: the cancelled kill never asked.
  EXPECT_EQ(at(first_terminal(core->call("terminal.list", "{}")), {"state"}), R"("live")");
}

TEST_F(Picker, ZcAloneStartsANewShellHereAndAttaches) {
  PersonTerminal person(env, {}, 100, 30, CliOptions{.env = {{"SHELL", "/bin/sh"}}});
  ASSERT_TRUE(person.wait_for("\x1b[1mzorvan-core\x1b[22m")) << person.out();
  ASSERT_TRUE(person.wait_for("a shell here")) << person.out();
  // The new row is on top of every order: Enter starts a shell and attaches this terminal to it.
  person.type("\r");
  ASSERT_TRUE(person.wait_for(kLeave)) << person.out();
  const size_t attached = person.out().rfind(kLeave) + kLeave.size();
  person.type("echo hi-$((6*7))\r");
  ASSERT_TRUE(person.wait_for("hi-42", attached)) << person.out();
  person.type("\x1c");
  ASSERT_EQ(person.wait_exit(), 0) << person.out();
  EXPECT_TRUE(person.err().starts_with("[detached from ")) << person.err();
  EXPECT_TRUE(person.modes_as_before());
  // The shell outlives the detach, started from this folder.
  const json::Value shell = first_terminal(core->call("terminal.list", "{}"));
  EXPECT_EQ(at(shell, {"state"}), R"("live")") << json::write(shell);
  EXPECT_EQ(at(shell, {"argv"}), R"(["/bin/sh"])") << json::write(shell);
}

TEST_F(Picker, ZcAloneWithoutAConsoleListsTerminals) {
  const std::string t = start("alpha");
  CliResult piped = run_zc(env, {});
  ASSERT_EQ(piped.code, 0) << piped;
  const json::Value answer = json_line(piped.out);
  EXPECT_EQ(at(answer, {"commands"}),
            R"(["zc run <cmd>","zc ls","zc read <t>","zc attach <t>","zc --skill"])");
  EXPECT_EQ(at(first_terminal(answer), {"address"}), "\"" + t + "\"");

  // Standard input from a file and standard output on a console: the list text, no picker.
  CliResult text = run_zc(env, {}, {.input = "x", .tty = Tty{100, 30}});
  ASSERT_EQ(text.code, 0) << text;
  EXPECT_NE(text.out.find(t), std::string::npos) << text;
  EXPECT_NE(text.out.find("alpha"), std::string::npos) << text;
  EXPECT_EQ(text.out.find(kLeave), std::string::npos) << text;
}

// `zc events` with its output piped: the subscribe result, then each notification as it came.
TEST_F(Picker, EventsPipedStreamsRawLinesUntilTheCoreStops) {
  Child events = env.spawn({"zc", "events"});
  close(events.in);
  std::string out;
  const auto read_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{events.out, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t k = read(events.out, buf, sizeof buf);
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return done();
  };
  ASSERT_TRUE(read_until([&] { return out.find('\n') != std::string::npos; })) << out;
  const json::Value head = json_line(out.substr(0, out.find('\n')));
  EXPECT_EQ(at(head, {"terminals"}), "[]") << out;

  const std::string t = start("alpha");
  ASSERT_TRUE(read_until([&] { return out.find("\"terminal\":\"" + t + "\"") != std::string::npos; })) << out;
  // Every later line is a notification exactly as the core sent it.
  const std::string rest = out.substr(out.find('\n') + 1);
  const std::string first = rest.substr(0, rest.find('\n'));
  EXPECT_EQ(at(json_line(first), {"method"}), R"("event")") << first;

  EXPECT_EQ(run_zc(env, {"server", "stop"}).code, 0);
  EXPECT_EQ(env.wait(events.pid, 30s), 0);
  close(events.out);
  close(events.err);
}

// On a console: the listing first, then one padded line per event.
TEST_F(Picker, EventsOnAConsolePrintsOneLinePerEvent) {
  PersonTerminal person(env, {"events"});
  ASSERT_TRUE(person.wait_for("no live terminals\r\n")) << person.out();
  const std::string t = start("alpha");
  std::string padded = t;
  padded.resize(std::max<size_t>(6, t.size()), ' ');
  ASSERT_TRUE(person.wait_for(padded + " created    {")) << person.out();
  EXPECT_EQ(run_zc(env, {"server", "stop"}).code, 0);
  EXPECT_EQ(person.wait_exit(), 0) << person.out();
}

}  // namespace
}  // namespace zc::test
