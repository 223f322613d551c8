// Programs on ptys: failures and their texts, the file search, exit statuses, what a program
// inherits, ending a whole session, the environment of new terminals and the detached start.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "holder/proto.hpp"
#include "platform/proc.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
using zc::platform::EnvMap;
using zc::platform::PtyProgram;

namespace {

using zc::test::TempDir;
using zc::test::alive;

// The temporary stream is closed at the end of its statement, so the text is written before the
// mode is set, even a mode that lets nobody write. fs::permissions replaces the whole mode, so the
// umask has no say in it.
void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

EnvMap base_env() { return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/tmp"}}; }

PtyProgram prog(std::vector<std::string> argv, std::string cwd = "/tmp", EnvMap env = base_env()) {
  PtyProgram p;
  p.argv = std::move(argv);
  p.cwd = std::move(cwd);
  p.env = std::move(env);
  return p;
}

// Everything the program writes until its pty ends.
std::string read_all(zc::platform::Pty& pty) {
  // An error and a zero length both end the loop, since a pty whose last holder has closed it can
  // report its end as a failed read. The call blocks as long as some process keeps the terminal
  // open, so a background child left running would hang it.
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = pty.read(buf, sizeof buf);
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

}  // namespace

TEST(HolderSpawn, FailureTexts) {
  TempDir d;
  write_file(fs::path(d.path()) / "plain.txt", "not a program\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(fs::path(d.path()) / "adir");
  // The texts are compared whole. A directory counts as not found, while plain.txt is found and
  // fails only for its missing execute bit. In the row with the missing cwd, ls itself is on PATH,
  // so the text is about the directory. The explicit length 3 keeps the NUL inside the string,
  // which no C argument can carry.
  struct Case {
    PtyProgram p;
    std::string expect;
  } cases[] = {
      {prog({}), "empty argv"},
      {prog({"zc-no-such-program"}), "zc-no-such-program: not found on PATH"},
      {prog({"sh"}, "/tmp", {}), "sh: not found on PATH"},
      {prog({"./missing"}, d.path()), "./missing: not found on PATH"},
      {prog({"/no/such/file"}), "/no/such/file: not found on PATH"},
      {prog({"./adir"}, d.path()), "./adir: not found on PATH"},
      {prog({"./plain.txt"}, d.path()), "Permission denied (os error 13)"},
      {prog({"ls"}, (fs::path(d.path()) / "gone").string()), "No such file or directory (os error 2)"},
      {prog({"ls", std::string("a\0b", 3)}), "Invalid argument (os error 22)"},
  };
  for (auto& c : cases) {
    auto r = zc::platform::spawn_on_pty(c.p);
    ASSERT_FALSE(r) << c.expect;
    EXPECT_EQ(r.error().message(), c.expect);
  }
}

TEST(HolderSpawn, FileSearch) {
  TempDir d;
  fs::create_directories(fs::path(d.path()) / "a");
  fs::create_directories(fs::path(d.path()) / "b");
  fs::create_directories(fs::path(d.path()) / "rel");
  auto exe = fs::perms::owner_all;
  write_file(fs::path(d.path()) / "a" / "tool", "#!/bin/sh\n", fs::perms::owner_read);  // not executable: skipped
  write_file(fs::path(d.path()) / "b" / "tool", "#!/bin/sh\n", exe);
  write_file(fs::path(d.path()) / "rel" / "mine", "#!/bin/sh\n", exe);
  std::string a = (fs::path(d.path()) / "a").string(), b = (fs::path(d.path()) / "b").string();
  // No value means nothing was found. In the first row a/tool lacks the execute bit, so the search
  // goes on to b/tool. The results are plain joins, not normalized: ./rel/mine keeps its dot as
  // /./rel/mine.
  struct Case {
    std::string argv0, cwd, path_var;
    std::optional<std::string> expect;
  } cases[] = {
      {"tool", "/", a + ":" + b, b + "/tool"},
      {"tool", "/", a, std::nullopt},
      {"mine", d.path(), "rel", d.path() + "/rel/mine"},   // relative entry: from cwd
      {"./rel/mine", d.path(), "", d.path() + "/./rel/mine"},
      {"rel/mine", d.path(), "/nowhere", d.path() + "/rel/mine"},  // a '/' means a path
      {"mine", (fs::path(d.path()) / "rel").string(), "", (fs::path(d.path()) / "rel").string() + "/mine"},  // empty: cwd
  };
  for (const auto& c : cases) {
    // The Path entry is a decoy: a lookup that ignored case and used it would search /bin and miss
    // the tool in b.
    EnvMap env{{"PATH", c.path_var}, {"Path", "/bin"}};
    EXPECT_EQ(zc::platform::resolve_program(c.argv0, c.cwd, env), c.expect) << c.argv0 << " in " << c.path_var;
  }
}

TEST(HolderSpawn, ExitStatusesAndTheirRecords) {
  // Each row sets either the code or the signal. In the last one the inner shell dies of signal 9
  // and the outer one exits normally with 128 + 9 = 137, so the record has a code and a null
  // signal.
  struct Case {
    std::string line;
    zc::platform::ExitStatus expect;
    std::string json;
  } cases[] = {
      {"exit 3", {3, std::nullopt}, R"({"code":3,"signal":null})"},
      {"exit 0", {0, std::nullopt}, R"({"code":0,"signal":null})"},
      {"kill -9 $$", {std::nullopt, 9}, R"({"code":null,"signal":9})"},
      {"kill -TERM $$", {std::nullopt, 15}, R"({"code":null,"signal":15})"},
      {"sh -c 'kill -9 $$'; exit $?", {137, std::nullopt}, R"({"code":137,"signal":null})"},
  };
  for (const auto& c : cases) {
    auto r = zc::platform::spawn_on_pty(prog({"sh", "-c", c.line}));
    ASSERT_TRUE(r) << r.error().message();
    // The output is drained before the wait, so the program can't get stuck writing to a full
    // terminal; its end closes the pty and stops the read.
    read_all(*r->pty);
    auto st = r->process->wait_exit();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, c.expect) << c.line;
    namespace hp = zc::holder::proto;
    EXPECT_EQ(hp::payload_of(hp::Exit{st->code, st->signal}), c.json);
  }
}

TEST(HolderSpawn, ProgramSeesItsTerminalCwdAndEnvironment) {
  TempDir d;
  auto p = prog({"sh", "-c", "stty size; pwd; echo \"$ONLY\"; tty; test -t 0 && echo tty0"}, d.path());
  p.env["ONLY"] = "this";
  // stty size prints rows before columns, so these come back as 43 132; swapped fields would show
  // as 132 43.
  p.cols = 132;
  p.rows = 43;
  auto r = zc::platform::spawn_on_pty(p);
  ASSERT_TRUE(r) << r.error().message();
  std::string out = read_all(*r->pty);
  EXPECT_NE(out.find("43 132\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(fs::canonical(d.path()).string() + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("this\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(r->pty->slave_path() + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tty0"), std::string::npos) << out;
}

TEST(HolderSpawn, InheritsNoOtherDescriptorsAndDefaultSignals) {
  // A descriptor left inheritable on purpose, and ignored and blocked signals in this process.
  int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  // This also catches a failed open. A number below 3 would prove nothing, as the program has 0, 1
  // and 2 anyway.
  ASSERT_GE(leaky, 3);
  ::signal(SIGINT, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // The mask belongs to the calling thread, and a child forked from it starts with a copy, so the
  // program gets an empty mask only if the spawn resets it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // exec keeps descriptors, ignored signals and the mask, so these show what the program got.
  auto fds = zc::platform::spawn_on_pty(prog({"sh", "-c", "exec ls -1 /proc/self/fd"}));
  auto sigs = zc::platform::spawn_on_pty(prog({"sh", "-c", "exec grep -E '^(SigIgn|SigBlk)' /proc/self/status"}));
  ::signal(SIGINT, SIG_DFL);
  // Signals and descriptor are put back before the assertions, because a failed ASSERT returns at
  // once and would leave later tests in this process with the altered state.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::close(leaky);
  ASSERT_TRUE(fds) << fds.error().message();
  ASSERT_TRUE(sigs) << sigs.error().message();
  EXPECT_EQ(read_all(*fds->pty), "0\r\n1\r\n2\r\n3\r\n") << "ls' own directory is 3";
  std::string out = read_all(*sigs->pty);
  // Signal n is bit n - 1 of these hex masks: a leaked SIGTERM (15) would end SigBlk in 4000, and
  // a leaked SIGINT (2) would end SigIgn in 0002.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
}

TEST(HolderSpawn, EndSessionReachesTheSessionAndTheScope) {
  std::string scope = "0-" + std::string(32, 'a');
  auto p = prog({"sh", "-c", "sleep 300 & setsid sleep 301 & echo started; wait"});
  p.env["ZC_SCOPE"] = scope;
  auto r = zc::platform::spawn_on_pty(p);
  ASSERT_TRUE(r) << r.error().message();
  char buf[64];
  // The shell echoes after starting both background jobs, so a byte here means both are forked,
  // though setsid may not have run yet. A failed read becomes 0 and fails the assertion.
  ASSERT_GT(r->pty->read(buf, sizeof buf).value_or(0), 0u);
  const pid_t pid = r->process->pid();
  // Both sleeps exist: one in the session, one escaped to its own session but carrying the scope.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Until setsid has run, its process still counts as a member of the session too.
  while ((zc::platform::session_members(pid, scope).size() < 3 || zc::platform::session_members(pid, "").size() != 2) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop may have ended at its deadline, so the counts are checked again: the shell, the plain
  // sleep and the setsid sleep make three.
  auto members = zc::platform::session_members(pid, scope);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(zc::platform::session_members(pid, "").size(), 2u) << "the setsid one is only found by its scope";
  zc::platform::end_session(pid, scope);
  // There is no polling here: end_session must not return before the members are dead.
  for (pid_t m : members) EXPECT_FALSE(alive(m)) << m;
  auto st = r->process->wait_exit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, 9);
}

TEST(HolderSpawn, HangupEndsWhatStillHoldsTheTerminal) {
  // With job control the background child has a process group of its own, which the kernel does
  // not hang up when the program ends; it keeps the pty open until the session is hung up.
  auto r = zc::platform::spawn_on_pty(prog({"sh", "-c", "set -m; sleep 300 & echo bye"}));
  ASSERT_TRUE(r) << r.error().message();
  // Here the wait comes before the read: the sleep still holds the terminal, so read_all would
  // block until it ends.
  auto st = r->process->wait_exit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  const pid_t sid = r->process->pid();
  ASSERT_EQ(zc::platform::session_members(sid, "").size(), 1u) << "the sleep outlived the program";
  zc::platform::hangup_session(sid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!zc::platform::session_members(sid, "").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This check is fatal because read_all below would block on a surviving sleep. What the shell
  // wrote can still be read after its end.
  ASSERT_TRUE(zc::platform::session_members(sid, "").empty());
  EXPECT_NE(read_all(*r->pty).find("bye"), std::string::npos);
}

TEST(HolderEnvironment, LoginEnvironment) {
  ::setenv("SSH_CONNECTION", "1 2 3 4", 1);
  ::setenv("SSH_TTY", "/dev/pts/9", 1);
  ::setenv("ssh_connection", "kept", 1);
  ::setenv("ZC_TEST_BAD", "\xff\xfe", 1);
  std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("HOME");
  ::unsetenv("LOGNAME");
  auto env = zc::platform::login_environment();
  ::unsetenv("SSH_CONNECTION");
  ::unsetenv("SSH_TTY");
  ::unsetenv("ssh_connection");
  ::unsetenv("ZC_TEST_BAD");
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  EXPECT_FALSE(env.contains("SSH_CONNECTION"));
  EXPECT_FALSE(env.contains("SSH_TTY"));
  EXPECT_EQ(env["ssh_connection"], "kept");
  // The bytes ff and fe never occur in UTF-8, and an entry with such a value is dropped whole.
  EXPECT_FALSE(env.contains("ZC_TEST_BAD"));
  EXPECT_FALSE(env["HOME"].empty()) << "filled from the passwd entry";
  EXPECT_FALSE(env["LOGNAME"].empty());
  EXPECT_EQ(env["LOGNAME"], env["USER"]);
}

TEST(HolderDetached, StartsWithTheRuntimeMarkAndLogsItsErrors) {
  TempDir d;
  std::string log = (fs::path(d.path()) / "core.log").string();
  std::string marker = (fs::path(d.path()) / "done").string();
  ::setenv("ZC_SCOPE", "0-token", 1);
  ::setenv("ZC_RUNTIME", "0", 1);
  // Nobody waits for the detached shell, so a file tells of its end: the rename to the marker
  // comes last, and once the marker exists the log lines and .sid are complete. ${ZC_SCOPE-unset}
  // prints unset only for an absent variable, not an empty one. ZC_RUNTIME is 0 here but must
  // arrive as 1. Field 6 of stat is the session id.
  auto r = zc::platform::spawn_detached(
      "/bin/sh",
      {"-c", "echo out; echo \"err runtime=$ZC_RUNTIME scope=${ZC_SCOPE-unset}\" >&2; echo fds: $(ls /proc/self/fd) >&2; "
             "cut -d' ' -f6 /proc/$$/stat > " + marker + ".sid; echo $$ > " + marker + ".tmp; mv " + marker + ".tmp " + marker},
      log);
  ::unsetenv("ZC_SCOPE");
  ::unsetenv("ZC_RUNTIME");
  ASSERT_TRUE(r) << r.error().message();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("out"), std::string::npos) << "stdout is /dev/null";
  EXPECT_NE(text.find("err runtime=1 scope=unset"), std::string::npos) << text;
  // ls: 0, 1 (the substitution's pipe), 2 (the log) and its own directory, nothing of ours.
  EXPECT_NE(text.find("fds: 0 1 2 3\n"), std::string::npos) << text;
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Its own session, not ours.
  std::ifstream sid(marker + ".sid");
  long s = 0;
  sid >> s;
  EXPECT_NE(s, static_cast<long>(::getsid(0)));

  auto bad = zc::platform::spawn_detached((fs::path(d.path()) / "nope").string(), {}, log);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "No such file or directory (os error 2)");
  // /bin/true exists, so this error is about the log, whose directory is missing.
  auto nolog = zc::platform::spawn_detached("/bin/true", {}, (fs::path(d.path()) / "no" / "dir.log").string());
  ASSERT_FALSE(nolog);
  EXPECT_EQ(nolog.error().message(), "No such file or directory (os error 2)");
}

TEST(HolderShell, ArgvAndQuoting) {
  EXPECT_EQ(zc::platform::shell_argv("cd app && npm test"), (std::vector<std::string>{"/bin/sh", "-c", "cd app && npm test"}));
  // An empty argument becomes '' or it would vanish from the command line. Within single quotes
  // only the quote itself is special, so the one in it's closes the quotes, follows as an escaped
  // quote and reopens them. Characters outside the plain set, such as é, are quoted too.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"abc", "abc"},
      {"a-b_c.d/e:f=g@h%i+j,k", "a-b_c.d/e:f=g@h%i+j,k"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"~", "'~'"},
      {"a\nb", "'a\nb'"},
      {"*", "'*'"},
      {"\"q\"", "'\"q\"'"},
      {"é", "'é'"},
  };
  for (const auto& c : cases) EXPECT_EQ(zc::platform::sh_quote(c.in), c.out) << c.in;
  // What the shell reads back is the argument itself.
  for (const auto& c : cases) {
    auto r = zc::platform::spawn_on_pty(prog({"sh", "-c", "printf '[%s]' " + zc::platform::sh_quote(c.in)}));
    ASSERT_TRUE(r) << r.error().message();
    std::string out = read_all(*r->pty);
    // The brackets make an empty argument visible as []. In the loop below, the step of two passes
    // the CR LF just inserted; otherwise its line feed would be found and replaced again without
    // end.
    std::string expect = "[" + c.in + "]";
    // The terminal turns a line feed into CR LF on output.
    for (size_t at = 0; (at = expect.find('\n', at)) != std::string::npos; at += 2) expect.replace(at, 1, "\r\n");
    EXPECT_EQ(out, expect) << c.in;
  }
}
