// zc machine against two real cores: A in the test's environment, B reached through its via
// command or through a real sshd in front of it. What a person reads, what a script reads, the
// exit codes, and no line process left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/cli_fixture.hpp"
#include "e2e/ssh_rig.hpp"
#include "e2e/two_cores.hpp"
#include "support/json_path.hpp"

namespace zc::test {
namespace {

// Upper bound for conditions that depend on the line to B: a machine reaching a state, or text
// from one of B's terminals showing up in a read made through A.
constexpr std::chrono::seconds kLinkWait{60};


std::string text_at(const json::Value& v, std::string_view key) {
  return string_at(v, {key});
}

// Only standard output is on the pty, so `err` still holds error text by itself. The pty is raw by
// default, so expected strings end in "\n" and not "\r\n".
const CliOptions kPerson{.tty = Tty{}};
// With all three streams on the pty, `err` stays empty and error text lands in `out`. Checks of a
// failed login made with these options must therefore look in `out`.
const CliOptions kPersonTyping{.tty = Tty{.stdin_too = true, .stderr_too = true}};

// A's machine list as zc prints it for a program, over two real cores.
struct CliMachine : TwoCores {
  // Goes through a piped `zc machine ls`, so it sees what a script would see. A failed command is
  // recorded as a test failure and gives an empty array, so callers can loop over the result
  // either way. The list is returned by value because it lives inside the local `v`.
  json::Value machines() {
    CliResult r = run_zc(env, {"machine", "ls"});
    EXPECT_EQ(r.code, 0) << r;
    if (r.code != 0) return json::Value::array();
    json::Value v = json_line(r.out);
    const json::Value* list = v.find("machines");
    return list ? *list : json::Value::array();
  }
  // The view of the machine called `name`, null when there is none.
  json::Value view_of(const std::string& name) {
    // Held in a named variable so the array outlives the loop; a range-for directly over
    // `machines().as_array()` would not keep the temporary alive.
    json::Value list = machines();
    for (const json::Value& m : list.as_array())
      if (text_at(m, "name") == name) return m;
    return json::Value();
  }
  bool reaches_state(const std::string& name, const std::string& state) { return wait_state(name, state, kLinkWait); }
};

// One machine is followed through its whole life, and each step builds on the last: it is added as
// b, runs a program, becomes c, is logged in to under that name and is then forgotten. Moving a
// step changes which name the later ones must use.
TEST_F(CliMachine, AddListRenameLoginAndForgetMachineB) {
  CliResult none = run_zc(env, {"machine", "ls"}, kPerson);
  EXPECT_EQ(none.code, 0) << none;
  EXPECT_EQ(none.out, "no machines yet: zc machine add <ssh-target>\n");
  // Both sides are parsed before the comparison, so spacing in the printed JSON does not matter.
  EXPECT_EQ(json_line(run_zc(env, {"machine", "ls"}).out), json_line(R"({"machines":[]})"));

  CliResult added = run_zc(env, {"machine", "add", "--via", rig.via(), "--name", "b", "--session", rig.session()}, kPerson);
  ASSERT_EQ(added.code, 0) << added;
  // The state is polled from A's list, separately from the answer `add` gave, and the steps below
  // need the line up.
  ASSERT_TRUE(reaches_state("b", "connected")) << json::write(machines());
  const json::Value b = view_of("b");
  // Taken from the list and put into the expected texts, so the test names no fixed version. The
  // check that it is not empty keeps those comparisons from passing on a blank one.
  const std::string version = text_at(b, "version");
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(added.out, "added b: " + rig.via() + " answers, zc " + version + "\n");
  EXPECT_EQ(text_at(b, "target"), rig.via());

  CliResult row = run_zc(env, {"machine", "ls"}, kPerson);
  // The escape sequences switch dim text on (2) and back to normal intensity (22), so only the
  // details after the state are dimmed.
  EXPECT_EQ(row.out, "b                connected  \x1b[2m" + rig.via() + " session " + rig.session() +
                         " \u00b7 zc " + version + "\x1b[22m\n");

  // A program on B, through A, read back under A's address for it.
  CliResult run = run_zc(env, {"run", "--on", "b", "--bg", "--", "sh", "-c", "echo hello-from-b; exec sleep 600"});
  ASSERT_EQ(run.code, 0) << run;
  const std::string address = text_at(json_line(run.out), "address");
  // The address is A's name for the machine, a slash, and the terminal's own name on B: the first
  // program there is t1, hence b/t1.
  EXPECT_EQ(address, "b/t1");
  // Polled because `run --bg` can return before the echo has travelled back. The `exec sleep 600`
  // keeps the terminal live for the later steps.
  EXPECT_TRUE(eventually([&] { return run_zc(env, {"read", address}).out.find("hello-from-b") != std::string::npos; },
                         kLinkWait));

  CliResult renamed = run_zc(env, {"machine", "rename", "b", "c"}, kPerson);
  EXPECT_EQ(renamed.code, 0) << renamed;
  EXPECT_EQ(renamed.out, "b is now c\n");
  EXPECT_TRUE(view_of("b").is_null());
  EXPECT_EQ(text_at(view_of("c"), "state"), "connected");
  // The terminal is the same one, now reached under the new name: the text printed before the
  // rename must still be there.
  EXPECT_TRUE(eventually([&] { return run_zc(env, {"read", "c/t1"}).out.find("hello-from-b") != std::string::npos; },
                         kLinkWait));

  // Logging in is for a person: refused before any call when piped.
  CliResult piped = run_zc(env, {"machine", "login", "c"});
  EXPECT_EQ(piped.code, 2) << piped;
  EXPECT_EQ(error_line(piped), "usage|logging in needs a terminal|a person types the password or code");
  CliResult login = run_zc(env, {"machine", "login", "c"}, kPersonTyping);
  EXPECT_EQ(login.code, 0) << login;
  EXPECT_EQ(login.out, "logged in to c: connected\n");
  // Names are matched with their case: c exists here, C does not.
  CliResult unknown = run_zc(env, {"machine", "login", "C"}, kPersonTyping);
  EXPECT_EQ(unknown.code, 4) << unknown;
  EXPECT_NE(unknown.out.find("unknown machine C"), std::string::npos) << unknown;

  CliResult update = run_zc(env, {"machine", "update", "C"});
  EXPECT_EQ(update.code, 4) << update;
  // The same unknown name, but piped: the error is now JSON on standard error, which `error_line`
  // joins as kind|message|hint.
  EXPECT_EQ(error_line(update), "machine_unknown|unknown machine C|see `zc machine ls`");

  CliResult rm = run_zc(env, {"machine", "rm", "c"}, kPerson);
  EXPECT_EQ(rm.code, 0) << rm;
  EXPECT_EQ(rm.out, "forgot c; its terminals keep running there\n");
  EXPECT_EQ(json_line(run_zc(env, {"machine", "ls"}).out), json_line(R"({"machines":[]})"));
  // Polled, since the line's processes may take a moment to end after `rm` has returned.
  EXPECT_TRUE(eventually([&] { return line_processes().empty(); })) << line_processes().size();
  // B's program runs on, as B's own t1.
  CliResult on_b = run_zc(rig.env(), {"get", "t1"});
  // Asked in B's own environment, without A in between, so the name has no machine prefix.
  EXPECT_EQ(on_b.code, 0) << on_b;
  EXPECT_EQ(text_at(json_line(on_b.out), "state"), "live") << on_b;

  CliResult again = run_zc(env, {"machine", "rm", "c"});
  // Forgetting a machine twice is an error with exit code 4, not a silent success.
  EXPECT_EQ(again.code, 4) << again;
  EXPECT_TRUE(error_line(again).starts_with("machine_unknown|")) << again;
}

// A's ssh a stand-in that records how it was called (the number of arguments, then each on a line
// of its own) and resolves nothing.
struct CliMachineFakeSsh : CliMachine {
  std::filesystem::path calls, marker;

  void prepare() override {
    const std::filesystem::path fake = env.root() / "fake-ssh";
    calls = env.root() / "ssh-calls";
    marker = env.root() / "X";
    // Called with the two arguments `h` and `sh -c ...`, the script appends the lines `2`, `h` and
    // `sh -c ...`. It uses printf '%s\n' so arguments are logged literally, and exits with 255,
    // the code ssh uses for its own errors.
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$#\" >> " << calls.string()
                        << "\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << calls.string()
                        << "; done\necho \"ssh: Could not resolve hostname $1: Name or service not known\" >&2\nexit 255\n";
    // A file written through a stream is not executable, so the script could not be started
    // without this.
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    env.set("ZC_SSH", fake.string());
  }
};

TEST_F(CliMachineFakeSsh, RefusalsAndFailedDialsStoreNothing) {
  // `${IFS}` takes the place of a space. A target with a blank, like "a b", is refused early; this
  // form has none and so gets as far as ssh, yet a shell that expanded it would create the marker.
  const std::string touch = "touch${IFS}" + marker.string();
  struct Case {
    // `args` are the words after `machine add`. Rows with code 6 or 2 are refused for what they
    // say; rows with code 1 are well formed and fail while dialing.
    std::vector<std::string> args;
    int code;
    std::string kind;
  } cases[] = {
      {{"--", "-oProxyCommand=" + touch}, 6, "invalid_params"},
      {{"$(touch " + marker.string() + ")"}, 6, "invalid_params"},
      {{"a b"}, 6, "invalid_params"},
      {{}, 2, "usage"},
      {{"--via", "sh -c\ntouch " + marker.string(), "--name", "x"}, 6, "invalid_params"},
      {{"--via", rig.via(), "--session", "$(touch " + marker.string() + ")", "--name", "x"}, 6, "invalid_params"},
      {{"--via", rig.via(), "--name", "a;" + touch}, 6, "invalid_params"},
      {{"--via", rig.via()}, 6, "invalid_params"},
      {{"x;" + touch, "--name", "h"}, 1, "unreachable"},
      {{"$(" + touch + ")", "--name", "h"}, 1, "unreachable"},
      {{"`" + touch + "`", "--name", "h"}, 1, "unreachable"},
      {{"--via", rig.via_with_path("/usr/bin:/bin"), "--name", "x", "--session", rig.session()}, 1, "zc_missing"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"machine", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = run_zc(env, args);
    // The label is the last word, written as JSON so that odd characters stay readable. The row
    // with no arguments is labelled "add", as `args` starts with two words.
    const std::string what = json::write(json::Value(args.back()));
    EXPECT_EQ(r.code, c.code) << what << r;
    EXPECT_TRUE(error_line(r).starts_with(c.kind + "|")) << what << r;
  }
  // Checked once after all rows: a single expansion by any shell on the way would have left the
  // file.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Every target that reached ssh came to it whole, as the first of its two arguments.
  const std::string got = read_file(calls).value_or("");
  for (const std::string& target : {"x;" + touch, "$(" + touch + ")", "`" + touch + "`"})
    EXPECT_NE(got.find("2\n" + target + "\nsh -c '"), std::string::npos) << target << "\n" << got;
  EXPECT_EQ(json_line(run_zc(env, {"machine", "ls"}).out), json_line(R"({"machines":[]})"));
  // A file that was never written counts as an empty list; one that exists must hold exactly [].
  EXPECT_EQ(read_file(env.state_dir() / "machines.json").value_or("[]"), "[]");
  EXPECT_TRUE(eventually([&] { return line_processes().empty(); }));
}

// Over ssh: a real sshd in front of B, and an ssh shim first on A's PATH.
struct CliMachineOverSsh : CliMachine {
  std::optional<SshRig> ssh;

  // The sshd has to exist before the base SetUp, because `prepare` asks it for the shim's folder.
  // When it cannot run here, the test is skipped before that SetUp; TearDown still runs.
  void SetUp() override {
    ssh.emplace(rig);
    if (!ssh->up()) GTEST_SKIP() << ssh->why_not();
    CliMachine::SetUp();
  }
  void prepare() override {
    const char* path = std::getenv("PATH");
    // The shim's folder comes first so that a lookup of `ssh` finds it, while the rest of PATH
    // keeps the ordinary tools reachable.
    env.set("PATH", ssh->shim_dir() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // The reverse of SetUp: the sshd was built on `rig`, so it goes before the base tears its part
  // down.
  void TearDown() override {
    ssh.reset();
    CliMachine::TearDown();
  }
  // A's ssh processes, which all run with the rig's config.
  std::vector<pid_t> ssh_lines() { return with_argument(all_pids(), (rig.root() / "ssh" / "ssh_config").string()); }
  // B's `connect` bridges.
  std::vector<pid_t> bridges() {
    // B's state folder in a process's environment tells B's processes from A's, and the `connect`
    // argument then picks the bridges among them.
    return with_argument(pids_with_env("XDG_STATE_HOME=" + (rig.root() / "state").string()), "connect");
  }
};

// Two machines on A lead to the same host but to different sessions, so they must act as two
// separate cores, each with its own terminals and its own line to clean up.
TEST_F(CliMachineOverSsh, AddsBoxAndAnSshUrlAndRunsThroughThem) {
  CliResult box = run_zc(env, {"machine", "add", "box", "--session", rig.session()});
  ASSERT_EQ(box.code, 0) << box << ssh->calls();
  EXPECT_EQ(text_at(json_line(box.out), "name"), "box");
  EXPECT_EQ(text_at(json_line(box.out), "target"), "box");

  // Another session of B is another core: the URL form, named after its address.
  const std::string other = rig.session() + "u";
  const std::string target = ssh->user() + "@127.0.0.1:" + std::to_string(ssh->port());
  CliResult url = run_zc(env, {"machine", "add", target, "--session", other}, kPerson);
  ASSERT_EQ(url.code, 0) << url << ssh->calls();
  EXPECT_TRUE(url.out.starts_with("added 127.0.0.1: ssh://" + target + " answers, zc ")) << url;
  ASSERT_TRUE(reaches_state("box", "connected")) << json::write(machines());
  ASSERT_TRUE(reaches_state("127.0.0.1", "connected")) << json::write(machines());
  EXPECT_EQ(text_at(view_of("127.0.0.1"), "target"), "ssh://" + target);

  for (const std::string m : {"box", "127.0.0.1"}) {
    // The echoed text carries the machine's name, so an address that led to the wrong core would
    // show the other text.
    CliResult run = run_zc(env, {"run", "--on", m, "--bg", "--", "sh", "-c", "echo ran-on-" + m + "; exec sleep 600"});
    ASSERT_EQ(run.code, 0) << run;
    const std::string address = text_at(json_line(run.out), "address");
    EXPECT_EQ(address, m + "/t1");
    EXPECT_TRUE(eventually(
        [&] { return run_zc(env, {"read", address}).out.find("ran-on-" + m) != std::string::npos; }, kLinkWait))
        << m;
  }
  // Two sessions of B, two cores there, each with its own t1.
  CliResult first = run_zc(rig.env(), {"get", "t1"});
  // `rig.env()` leads to the rig's own session, the one box was added with, so its t1 is box's
  // program.
  EXPECT_NE(first.out.find("ran-on-box"), std::string::npos) << first;

  EXPECT_EQ(run_zc(env, {"machine", "rm", "box"}).code, 0);
  EXPECT_EQ(run_zc(env, {"machine", "rm", "127.0.0.1"}).code, 0);
  EXPECT_TRUE(eventually([&] { return bridges().empty() && ssh_lines().empty(); })) << bridges().size();
}

TEST_F(CliMachineOverSsh, EachWayOfNotGettingThroughIsItsOwnKind) {
  struct Case {
    std::string target, kind, message_has;
  } cases[] = {
      {"stranger", "unreachable", "Host key verification failed."},
      {"locked", "needs_login", ""},
      {"nozc", "zc_missing", "zc is not installed on nozc"},
      {"closed", "unreachable", ""},
  };
  // Every row ends with the same exit code, so a script has to tell the failures apart by kind.
  // `message_has` is looked for in the whole joined line.
  for (const auto& c : cases) {
    CliResult r = run_zc(env, {"machine", "add", c.target});
    EXPECT_EQ(r.code, 1) << c.target << r;
    const std::string line = error_line(r);
    EXPECT_TRUE(line.starts_with(c.kind + "|")) << c.target << ": " << line;
    EXPECT_NE(line.find(c.message_has), std::string::npos) << c.target << ": " << line;
  }
  // A machine that could not be reached when added is not kept.
  EXPECT_EQ(json_line(run_zc(env, {"machine", "ls"}).out), json_line(R"({"machines":[]})"));
  EXPECT_TRUE(eventually([&] { return bridges().empty() && ssh_lines().empty(); }));
}

TEST_F(CliMachineOverSsh, SshdStoppedAndBack) {
  ASSERT_EQ(run_zc(env, {"machine", "add", "box", "--session", rig.session()}).code, 0) << ssh->calls();
  ASSERT_TRUE(reaches_state("box", "connected"));

  // sshd gone and the line with it: the machine turns unreachable, and a login finds it so.
  ssh->stop();
  // Ending the bridges on B cuts the line that is already open, so the test does not depend on the
  // sshd's stop doing that.
  for (pid_t p : bridges()) ::kill(p, SIGKILL);
  ASSERT_TRUE(reaches_state("box", "unreachable")) << json::write(machines());
  CliResult down = run_zc(env, {"machine", "login", "box"}, kPersonTyping);
  // Login succeeds as a command even though the machine is down; the outcome is in the text. Only
  // its start is compared, leaving what follows the state open.
  EXPECT_EQ(down.code, 0) << down;
  EXPECT_TRUE(down.out.starts_with("logged in to box: unreachable")) << down;

  ssh->start();
  ASSERT_TRUE(ssh->up()) << ssh->why_not();
  CliResult back = run_zc(env, {"machine", "login", "box"}, kPersonTyping);
  EXPECT_EQ(back.code, 0) << back;
  // The state is taken straight from the login's answer, without polling: login itself has to
  // bring the line back up.
  EXPECT_EQ(back.out, "logged in to box: connected\n") << back;
  CliResult run = run_zc(env, {"run", "--on", "box", "--bg", "--", "sh", "-c", "echo back-again; exec sleep 600"});
  ASSERT_EQ(run.code, 0) << run;
  // Nothing was run on this core earlier in the test, so the new program is t1.
  EXPECT_TRUE(eventually(
      [&] { return run_zc(env, {"read", "box/t1"}).out.find("back-again") != std::string::npos; }, kLinkWait));
  EXPECT_EQ(run_zc(env, {"machine", "rm", "box"}).code, 0);
  EXPECT_TRUE(eventually([&] { return bridges().empty() && ssh_lines().empty(); })) << bridges().size();
}

}  // namespace
}  // namespace zc::test
