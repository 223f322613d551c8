// `zc attach` in a real pty against a real core: typing, the person's display facts, detaching in
// each form, resizing, and every way a session ends giving the terminal's modes back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "e2e/cli_fixture.hpp"
#include "e2e/person_terminal.hpp"
#include "runtime/live.hpp"

namespace zc::test {
namespace {

constexpr std::string_view kReset = "\x1b]112\x1b\\\x1b]22;\x1b\\\r\n";  // the reset sequence's last bytes

struct Attach : CliWithCore {
  // A shell in t1 whose prompt is easy to spot.
  void SetUp() override {
    CliWithCore::SetUp();
    env.set("PS1", "$ ");
    CliResult r = run_zc(env, {"run", "--bg", "sh"});
    ASSERT_EQ(r.code, 0) << r;
  }

  // Waits for t1's shell to answer a typed line, so that input reaches it.
  static void ready(PersonTerminal& t) {
    // Typing before the query would meet a line that still echoes.
    ASSERT_TRUE(t.wait_for(kDisplayQueryBytes)) << t.out();
    const size_t from = t.out().size();
    t.type("echo READY$((40+2))\r");
    ASSERT_TRUE(t.wait_for("READY42", from)) << t.out();
  }

  // The session ended by itself with `text` on stderr and exit 0, and the line's modes are back.
  static void ends_with(PersonTerminal& t, std::string_view text) {
    auto code = t.wait_exit();
    ASSERT_TRUE(code) << t.out();
    EXPECT_EQ(*code, 0) << t.err();
    EXPECT_EQ(t.err(), std::string(text) + "\n");
    EXPECT_TRUE(t.modes_as_before());
  }

  std::string probe_script() {
    const auto path = env.root() / "probe.py";
    std::ofstream(path) << R"(import os, select, termios, tty
old = termios.tcgetattr(0)
tty.setraw(0)
os.write(1, b"\x1b]11;?\x1b\\")
got = b""
while not (got.endswith(b"\x1b\\") or got.endswith(b"\x07")):
    if not select.select([0], [], [], 10)[0]:
        break
    got += os.read(0, 100)
termios.tcsetattr(0, termios.TCSADRAIN, old)
print("BG=" + got.replace(b"\x1b", b"E").replace(b"\x07", b"B").decode())
)";
    return path.string();
  }
};

TEST_F(Attach, TypedCommandsRunAndTheBackgroundReachesThePrograms) {
  PersonTerminal t(env, {"attach", "t1"});
  ready(t);
  EXPECT_TRUE(t.raw());
  // The display query was answered with a background of #1e1e2e; a program asking gets it.
  const size_t from = t.out().size();
  t.type("python3 " + probe_script() + "\r");
  ASSERT_TRUE(t.wait_for("BG=E]11;rgb:1e", from)) << t.out();
  const std::string answer = t.out().substr(t.out().find("BG=E]11;rgb:1e", from));
  EXPECT_NE(answer.find("/2e"), std::string::npos) << answer;
  t.type("\x1c");
  ends_with(t, "[detached from t1]");
  EXPECT_NE(t.out().find(kReset), std::string::npos);
}

TEST_F(Attach, EachFormOfTheChordDetaches) {
  for (std::string chord : {"\x1c", "\x1b[92;5u", "\x1b[27;5;92~"}) {
    PersonTerminal t(env, {"attach", "t1"});
    ready(t);
    // The bytes before the chord still reach the program; those after it do not.
    t.type("echo BEFORE\r" + chord + "echo AFTER\r");
    ends_with(t, "[detached from t1]");
    EXPECT_TRUE(t.out().ends_with(kReset)) << "chord " << chord.size() << " bytes";
  }
  // The shell lives on and got the typing before the chord, never the typing after it.
  CliResult read = run_zc(env, {"read", "t1"});
  EXPECT_NE(read.out.find("BEFORE"), std::string::npos) << read;
  EXPECT_EQ(read.out.find("AFTER"), std::string::npos) << read;
}

TEST_F(Attach, AnotherChordFromTheSettings) {
  std::filesystem::create_directories(env.config_dir());
  std::ofstream(env.config_dir() / "config.toml") << "detach_key = \"ctrl+A\"\n";
  PersonTerminal t(env, {"attach", "t1"});
  ready(t);
  t.type("\x1b[97;5u");
  ends_with(t, "[detached from t1]");
}

TEST_F(Attach, BadDetachKeyIsAConfigError) {
  std::filesystem::create_directories(env.config_dir());
  std::ofstream(env.config_dir() / "config.toml") << "detach_key = \"ctrl+1\"\n";
  PersonTerminal t(env, {"attach", "t1"});
  auto code = t.wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 8) << t.err();
  EXPECT_NE(t.err().find("detach_key \"ctrl+1\": use a ctrl chord like"), std::string::npos) << t.err();
  EXPECT_TRUE(t.modes_as_before());
  EXPECT_EQ(t.out().find(kDisplayQueryBytes), std::string::npos);
}

TEST_F(Attach, AResizeReachesTheProgram) {
  PersonTerminal t(env, {"attach", "t1"}, 100, 30);
  ready(t);
  t.resize(117, 41);
  // The core applies the size once the RESIZE arrives; ask until the program sees it.
  bool seen = t.until(
      [&] {
        const size_t from = t.out().size();
        t.type("echo SIZE=$(stty size)\r");
        t.until([&] { return t.out().find("SIZE=", from + 1) != std::string::npos; }, std::chrono::seconds(5));
        return t.out().find("SIZE=41 117", from) != std::string::npos;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(seen) << t.out();
  t.type("\x1c");
  ends_with(t, "[detached from t1]");
}

TEST_F(Attach, TheProgramsEndEndsTheSession) {
  PersonTerminal t(env, {"attach", "t1"});
  ready(t);
  t.type("exit\r");
  auto code = t.wait_exit();
  ASSERT_TRUE(code) << t.out();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(t.err().starts_with("[t1 finished: ")) << t.err();
  EXPECT_TRUE(t.modes_as_before());
  EXPECT_TRUE(t.out().ends_with(kReset));
}

TEST_F(Attach, ALostCoreLeavesTheTerminalRunning) {
  PersonTerminal t(env, {"attach", "t1"});
  ready(t);
  kill(core->pid(), SIGKILL);
  ends_with(t, "[lost the core; it keeps t1 running: zc attach t1]");
}

TEST_F(Attach, OrderlySignalsDetach) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    PersonTerminal t(env, {"attach", "t1"});
    ready(t);
    kill(t.pid(), sig);
    ends_with(t, "[detached from t1]");
    EXPECT_TRUE(t.out().ends_with(kReset)) << strsignal(sig);
  }
}

TEST_F(Attach, AFatalSignalStillGivesTheModesBack) {
  PersonTerminal t(env, {"attach", "t1"});
  ready(t);
  kill(t.pid(), SIGSEGV);
  auto code = t.wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, -SIGSEGV);
  EXPECT_TRUE(t.modes_as_before());
  EXPECT_NE(t.out().find(kReset), std::string::npos);
}

TEST_F(Attach, AStopGivesTheTerminalBackAndAContinueTakesItAgain) {
  PersonTerminal t(env, {"attach", "t1"});
  ready(t);
  kill(t.pid(), SIGTSTP);
  EXPECT_TRUE(t.until([&] { return t.modes_as_before(); }, std::chrono::seconds(10)));
  kill(t.pid(), SIGCONT);
  EXPECT_TRUE(t.until([&] { return t.raw(); }, std::chrono::seconds(10)));
  ready(t);
  t.type("\x1c");
  ends_with(t, "[detached from t1]");
}

TEST_F(Attach, ACallerCannotAttachToItsOwnTerminal) {
  PersonTerminal t(env, {"attach", "t1"}, 100, 30, {.env = {{"ZC_TERMINAL_ID", "t1"}, {"ZC_TERMINAL_SOCKET", std::nullopt}}});
  auto code = t.wait_exit();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(t.err().find("is the terminal you are in"), std::string::npos) << t.err();
  EXPECT_TRUE(t.modes_as_before());
}

TEST_F(Attach, WithoutATerminalOnlyAnObserverMayWatch) {
  CliResult r = run_zc(env, {"attach", "t1"}, {.input = "ls\n"});
  EXPECT_EQ(r.code, 2) << r;
  EXPECT_NE(r.err.find("attach needs a terminal"), std::string::npos) << r;
}

// A line a person is half way through holds back what an agent sends: typed now, the agent's
// text would be glued onto it and run with it. Every key that ends or clears a line lets it go;
// an arrow key does not, and the stop key of an interrupt is never held.
TEST_F(Attach, APersonsUnfinishedLineHoldsWhatAnAgentSends) {
  const std::string agent = "echo from-$((6*7))";
  const std::string busy = "busy|a person is typing in t1|it goes in once they press Enter or clear the line";
  PersonTerminal t(env, {"attach", "t1"});
  ready(t);
  int round = 0;
  // The agent's text goes in once the person's keys let it; until then every try is refused busy.
  auto sends = [&] {
    CliResult sent;
    bool in = eventually(
        [&] {
          sent = run_zc(env, {"send", "t1", agent});
          if (sent.code == 0) return true;
          EXPECT_EQ(error_line(sent), busy) << sent;
          return false;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(in) << sent;
  };
  // Between cases the person clears the line and runs a command of their own.
  auto next_round = [&] {
    const size_t from = t.out().size();
    const std::string mark = "sync-" + std::to_string(100 + ++round);
    t.type("\x15" "echo sync-$((100+" + std::to_string(round) + "))\r");
    ASSERT_TRUE(t.wait_for(mark, from)) << t.out();
  };

  struct Held {
    const char* what;
    std::string typed;
    std::string shown;  // the line's echo once the keys are in
  };
  const Held held[] = {
      {"text", "echo partial", "echo partial"},
      {"text, then an arrow key", "echo partial\x1b[D", "partial^[[D"},
      {"a paste", "\x1b[200~pasted\x1b[201~", "pasted^[[201~"},
  };
  for (const Held& c : held) {
    SCOPED_TRACE(c.what);
    const size_t from = t.out().size();
    t.type(c.typed);
    ASSERT_TRUE(t.wait_for(c.shown, from)) << t.out();
    CliResult refused = run_zc(env, {"send", "t1", agent});
    EXPECT_EQ(refused.code, 1) << refused;
    EXPECT_EQ(error_line(refused), busy) << refused;
    if (round == 0) {
      CliResult stop = run_zc(env, {"interrupt", "t1", "--timeout", "1"});
      EXPECT_EQ(stop.code, 0) << stop;
    }
    t.type("\r");
    sends();
    ASSERT_TRUE(t.wait_for("\nfrom-42", from)) << t.out();
    EXPECT_EQ(t.out().find("partialecho", from), std::string::npos) << t.out();
    next_round();
  }

  const std::pair<const char*, std::string> ends[] = {
      {"enter", "\r"}, {"line feed", "\n"}, {"ctrl+c", "\x03"}, {"ctrl+d", "\x04"}, {"ctrl+u", "\x15"}, {"esc", "\x1b"},
  };
  for (const auto& [what, key] : ends) {
    SCOPED_TRACE(what);
    const size_t from = t.out().size();
    t.type("echo partial");
    ASSERT_TRUE(t.wait_for("echo partial", from)) << t.out();
    t.type(key);
    sends();
    ASSERT_TRUE(t.wait_for("from-42", from)) << t.out();
    next_round();
  }
  t.type("\x1c");
  ends_with(t, "[detached from t1]");
}

// Typed at a terminal but written into a pipe (`zc attach t9 | cat -v`): the terminal is asked
// nothing and its modes stay; a failed attach leaves only its error.
TEST_F(Attach, IntoAPipeAFailedAttachWritesOnlyItsError) {
  PersonTerminal t(env, {"attach", "nosuch"}, 100, 30, {}, true);
  auto code = t.wait_exit();
  ASSERT_TRUE(code) << t.out();
  EXPECT_NE(*code, 0);
  EXPECT_EQ(t.piped(), "");
  EXPECT_EQ(t.out(), "");
  EXPECT_NE(t.err().find("nosuch"), std::string::npos) << t.err();
  EXPECT_EQ(t.err().find('\x1b'), std::string::npos) << t.err();
  EXPECT_TRUE(t.modes_as_before());
}

TEST_F(Attach, AnObserverIntoAPipeGetsTheTerminalsBytesOnly) {
  PersonTerminal t(env, {"attach", "--observe", "t1"}, 100, 30, {}, true);
  // The first paint.
  ASSERT_TRUE(t.until([&] { return !t.piped().empty(); }, std::chrono::seconds(20)));
  // The program switches focus reports off: the pipe gets that switch and nothing after it.
  CliResult sent = run_zc(env, {"send", "t1", "printf '\\033[?1004l'; echo PIPED$((40+2))"});
  ASSERT_EQ(sent.code, 0) << sent;
  ASSERT_TRUE(t.until([&] { return t.piped().find("PIPED42") != std::string::npos; }, std::chrono::seconds(20)))
      << t.piped();
  ASSERT_EQ(run_zc(env, {"kill", "t1"}).code, 0);
  auto code = t.wait_exit();
  ASSERT_TRUE(code) << t.piped();
  EXPECT_EQ(*code, 0) << t.err();
  EXPECT_TRUE(t.err().starts_with("[t1 finished: ")) << t.err();
  // Neither the query nor the closing reset, on either side.
  for (const std::string* bytes : {&t.piped(), &t.out()}) {
    EXPECT_EQ(bytes->find(kDisplayQueryBytes), std::string::npos);
    EXPECT_EQ(bytes->find(kReset), std::string::npos);
  }
  EXPECT_NE(t.piped().find("\x1b[?1004l"), std::string::npos);
  EXPECT_EQ(t.piped().find("\x1b[?1004h"), std::string::npos);
  EXPECT_EQ(t.out(), "");
  EXPECT_TRUE(t.modes_as_before());
}

// /proc/<pid>/stat's user and system time, in clock ticks.
long cpu_ticks(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  std::istringstream in(stat->substr(stat->rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(Attach, AnObserverFromAFileWaitsQuietlyForTheEnd) {
  Child c = env.spawn({"zc", "attach", "--observe", "t1"});
  close(c.in);  // its standard input ends at once
  // The paint arrives on its standard output; reading it keeps the pipe from filling.
  std::string out;
  auto drain = [&] {
    char buf[4096];
    pollfd p{c.out, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(c.out, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  };
  ASSERT_TRUE(eventually([&] {
    drain();
    return !out.empty();
  })) << out;
  // No terminal modes, no display query on a file.
  EXPECT_EQ(out.find(kDisplayQueryBytes), std::string::npos);
  // Past the end of its input it sleeps between passes: a busy loop would burn a whole second.
  const long before = cpu_ticks(c.pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long spent = cpu_ticks(c.pid) - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "ticks " << spent;

  CliResult killed = run_zc(env, {"kill", "t1"});
  ASSERT_EQ(killed.code, 0) << killed;
  EXPECT_EQ(env.wait(c.pid, std::chrono::seconds(20)), 0);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = read(c.err, buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(err.starts_with("[t1 finished: ")) << err;
  close(c.out);
  close(c.err);
}

}  // namespace
}  // namespace zc::test
