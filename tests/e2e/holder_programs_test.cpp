// Real programs in a real `zc hold`, driven by a fake core: starts and their failures, output and
// tails, input, signals, Close, Size, foreground queries, back-pressure, and what is left behind.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "e2e/holder_fake_core.hpp"

namespace zc::test::holder {
namespace {

std::string all_bytes(int times) {
  std::string s;
  for (int t = 0; t < times; ++t)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

pid_t spawned_pid(const std::optional<Frame>& f) {
  return f && f->kind == kSpawned ? static_cast<pid_t>(u64_of(f->json(), "pid")) : -1;
}

bool is_zombie_or_gone(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

// The bytes a process has written so far (wchar of /proc/PID/io); 0 when it is gone.
uint64_t bytes_written(pid_t pid) {
  auto io = read_file("/proc/" + std::to_string(pid) + "/io");
  if (!io) return 0;
  size_t at = io->find("wchar:");
  return at == std::string::npos ? 0 : std::strtoull(io->c_str() + at + 6, nullptr, 10);
}

// Whether the program stays held back while nobody reads: what it wrote stops growing once past
// the link's bound and well short of all it has to write (it ends only by being read). A program
// still writing past three quarters of its output is not held back.
void expect_held_back(pid_t pid, uint64_t total) {
  using Clock = std::chrono::steady_clock;
  constexpr uint64_t kLinkBound = 8u << 20;  // what the holder queues for a core before it stops reading
  uint64_t written = 0, before = 0;
  auto last_change = Clock::now();
  const bool stopped = eventually(
      [&] {
        written = bytes_written(pid);
        if (written != before) last_change = Clock::now();
        before = written;
        if (written >= total / 4 * 3 || is_zombie_or_gone(pid)) return true;
        return written > kLinkBound && Clock::now() - last_change >= 1s;
      },
      60s);
  EXPECT_TRUE(stopped) << "it never stopped writing: " << written << " bytes";
  EXPECT_LT(written, total / 4 * 3) << "the program must be held back while the core does not read";
  EXPECT_FALSE(is_zombie_or_gone(pid)) << "the program must be held back while the core does not read";
}

TEST(HolderPrograms, ExactOutputThenExit) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(7, {"python3", fixture("holder_emit.py"), "bytes", "300"}, "/", h.program_env(scope));
  auto first = core->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, kSpawned) << "Spawned comes before any output";
  EXPECT_EQ(first->id, 7u);
  auto exit = core->until_kind(kExit, 7);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload, R"({"code":0,"signal":null})");
  EXPECT_TRUE(core->output[7] == all_bytes(300)) << "output differs: " << core->output[7].size() << " bytes";
  for (const auto& f : core->seen) {
    if (f.kind == kOutput) {
      EXPECT_GE(f.payload.size(), 1u);
      EXPECT_LE(f.payload.size(), 65536u);
    }
  }
  // Exit codes and signals as the program ended.
  struct Case {
    uint32_t id;
    std::string line, exit;
  } cases[] = {
      {10, "exit 3", R"({"code":3,"signal":null})"},
      {11, "kill -9 $$", R"({"code":null,"signal":9})"},
      {12, "exit 255", R"({"code":255,"signal":null})"},
  };
  for (const auto& c : cases) {
    core->spawn(c.id, {"sh", "-c", c.line}, "/", h.program_env(scope));
    auto e = core->until_kind(kExit, c.id);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->payload, c.exit) << c.line;
  }
}

TEST(HolderPrograms, ExitsAreSeenEvenWhenStartedWithChildSignalsIgnored) {
  Env env;
  ::signal(SIGCHLD, SIG_IGN);  // inherited by the holder through exec
  Holder h(env);
  ::signal(SIGCHLD, SIG_DFL);
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(1, {"sh", "-c", "exit 5"}, "/", h.program_env(new_scope()));
  auto e = core->until_kind(kExit, 1);
  ASSERT_TRUE(e) << h.log();
  EXPECT_EQ(e->payload, R"({"code":5,"signal":null})");
}

TEST(HolderPrograms, SpawnFailures) {
  Env env;
  Holder h(env);
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  auto dir = env.root() / "bin";
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "notexec") << "#!/bin/sh\n";
  }
  auto penv = h.program_env(new_scope());
  struct Case {
    uint32_t id;
    std::vector<std::string> argv;
    std::string cwd, text;
  } cases[] = {
      {5, {}, "/", R"(cannot start "": empty argv)"},
      {6, {"zc-no-such-program", "x"}, "/", R"(cannot start "zc-no-such-program": zc-no-such-program: not found on PATH)"},
      {7, {"./bin/missing"}, env.root().string(), R"(cannot start "./bin/missing": ./bin/missing: not found on PATH)"},
      {8, {"./bin/notexec"}, env.root().string(), R"(cannot start "./bin/notexec": Permission denied (os error 13))"},
      {9, {"ls"}, "/no/such/dir", R"(cannot start "ls": No such file or directory (os error 2))"},
      {10, {"a\"b\\c\td"}, "/", R"(cannot start "a\"b\\c\td": a"b\c	d: not found on PATH)"},
  };
  for (const auto& c : cases) {
    core->spawn(c.id, c.argv, c.cwd, penv);
    auto f = core->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kSpawnFailed) << c.text;
    EXPECT_EQ(f->id, c.id);
    const json::Value reply = f->json();
    const json::Value* err = reply.find("error");
    ASSERT_TRUE(err && err->is_string()) << f->payload;
    EXPECT_EQ(err->as_string(), c.text);
    std::string line = "holder: t" + std::to_string(c.id) + ": " + c.text + "\n";
    EXPECT_NE(h.log(line).find(line), std::string::npos) << h.log();
  }
  // Nothing was added.
  core.reset();
  auto next = h.core();
  auto g = next->greet();
  ASSERT_TRUE(g);
  EXPECT_EQ(json::write(*g->welcome.find("terminals")), "[]");
}

TEST(HolderPrograms, ExitDoesNotWaitForOutputThatOutlivesTheProgram) {
  Env env;
  Holder h(env);
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  // A child that ignores the hang-up keeps the terminal open after the program has ended.
  core->spawn(1, {"sh", "-c", "set -m; (trap '' HUP; sleep 3; echo late) & echo early"}, "/", h.program_env(new_scope()));
  auto e = core->until_kind(kExit, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, R"({"code":0,"signal":null})");
  EXPECT_NE(core->output[1].find("early"), std::string::npos);
  EXPECT_EQ(core->output[1].find("late"), std::string::npos) << "Exit came after the drain allowance, not the end";
  EXPECT_TRUE(core->output_has(1, "late")) << "output read later still follows";
}

TEST(HolderPrograms, RepeatedSpawnStartsNothing) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(1, {"sh", "-c", "exit 4"}, "/", h.program_env(scope));
  pid_t pid = spawned_pid(core->next());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(core->until_kind(kExit, 1));
  auto marker = env.root() / "second-ran";
  core->spawn(1, {"touch", marker.string()}, "/", h.program_env(scope));
  EXPECT_EQ(spawned_pid(core->next()), pid) << "the existing program's pid, also after it ended";
  EXPECT_FALSE(core->next(300ms));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(HolderPrograms, InputInFrameOrder) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->send(kInput, 99, "to nobody\n");  // unknown terminal: dropped, the link stays
  core->spawn(1, {"sh", "-c", "read a; read b; read c; echo \"<$a|$b|$c>\""}, "/", h.program_env(scope));
  ASSERT_GT(spawned_pid(core->next()), 0);
  for (const char* part : {"one\n", "tw", "o\nthr", "ee\n"}) core->send(kInput, 1, part);
  ASSERT_TRUE(core->output_has(1, "<one|two|three>"));
  auto e = core->until_kind(kExit, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, R"({"code":0,"signal":null})");
}

// A program that reads nothing gets the emulator's answers up to its queue's bound and no more;
// its input is never dropped, and its backlog holds up no other terminal.
TEST(HolderPrograms, AnswersPastTheInputBoundAreDroppedInputIsNot) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  const std::string go = (env.root() / "go").string();
  const std::string out = (env.root() / "out").string();
  core->spawn(1,
              {"sh", "-c",
               "stty raw -echo; echo ready; while [ ! -e " + go + " ]; do sleep 0.05; done; exec cat > " + out},
              "/", h.program_env(scope));
  ASSERT_GT(spawned_pid(core->until_kind(kSpawned, 1)), 0);
  ASSERT_TRUE(core->output_has(1, "ready"));
  core->spawn(2, {"cat"}, "/", h.program_env(scope));
  ASSERT_GT(spawned_pid(core->until_kind(kSpawned, 2)), 0);

  constexpr size_t kMiB = 1u << 20;
  for (int i = 0; i < 20; ++i) core->send(kAnswer, 1, std::string(kMiB, 'a'));
  core->send(kInput, 1, "<typed>");
  core->send(kAnswer, 1, std::string(kMiB, 'b'));
  core->send(kAnswer, 99, "to nobody");
  core->send(kInput, 2, "other\n");
  EXPECT_TRUE(core->output_has(2, "other")) << "another terminal waits for the backlog";

  std::ofstream(go).put('\n');
  std::string got;
  EXPECT_TRUE(eventually([&] { return (got = read_file(out).value_or("")).ends_with("<typed>"); }, 60s))
      << got.size() << " bytes";
  // The 8 MiB the queue may hold, and the one buffer its writer had taken before the program
  // stopped reading; nothing of what came while it was full.
  const size_t answers = static_cast<size_t>(std::count(got.begin(), got.end(), 'a'));
  EXPECT_GE(answers, 8 * kMiB);
  EXPECT_LE(answers, 9 * kMiB);
  EXPECT_EQ(got.find('b'), std::string::npos);
  EXPECT_EQ(got.size(), answers + 7);
}

TEST(HolderPrograms, Signals) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  struct Case {
    uint32_t id;
    int sig;
    std::string exit;
  } cases[] = {
      {1, 2, R"({"code":null,"signal":2})"},    // ^C through the line discipline
      {2, 15, R"({"code":null,"signal":15})"},  // to the group and the foreground group
      {3, 1, R"({"code":null,"signal":1})"},
      {4, 9, R"({"code":null,"signal":9})"},    // the whole session
      {5, 3, R"({"code":null,"signal":9})"},    // anything else ends the session too
  };
  for (const auto& c : cases) {
    core->spawn(c.id, {"sleep", "100"}, "/", h.program_env(scope));
    ASSERT_GT(spawned_pid(core->until_kind(kSpawned, c.id)), 0);
    core->send(kSignal, c.id, "{\"signal\":" + std::to_string(c.sig) + "}");
    auto e = core->until_kind(kExit, c.id);
    ASSERT_TRUE(e) << c.sig;
    EXPECT_EQ(e->payload, c.exit) << c.sig;
  }
  // A raw program reads the interrupt as a byte.
  core->spawn(6, {"python3", fixture("holder_emit.py"), "readbyte"}, "/", h.program_env(scope));
  ASSERT_TRUE(core->output_has(6, "ready\n"));
  core->send(kSignal, 6, R"({"signal":2})");
  ASSERT_TRUE(core->output_has(6, "03\n"));
  ASSERT_TRUE(core->until_kind(kExit, 6));
  // A signal for an ended program or an unknown terminal does nothing.
  core->send(kSignal, 6, R"({"signal":9})");
  core->send(kSignal, 77, R"({"signal":9})");
  EXPECT_FALSE(core->next(300ms));
  EXPECT_FALSE(core->eof());
}

TEST(HolderPrograms, CloseEndsEverythingAndSendsNothingMore) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(1, {"sh", "-c", "sleep 300 & setsid sleep 301 & echo up; wait"}, "/", h.program_env(scope));
  pid_t pid = spawned_pid(core->next());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(core->output_has(1, "up"));
  ASSERT_TRUE(eventually([&] { return live_processes(pid, scope).size() >= 3; }));
  core->send(kClose, 1);
  EXPECT_TRUE(none_left(pid, scope));
  EXPECT_FALSE(core->next(500ms)) << "no Exit after Close";
  core->send(kClose, 1);  // again, now unknown
  core->send(kClose, 50);
  core->send(kForegroundQuery, 1);
  auto f = core->until_kind(kForeground, 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"pgid":-1})");
  // The program is reaped: no zombie of ours is left.
  EXPECT_TRUE(eventually([&] { return !read_file("/proc/" + std::to_string(pid) + "/stat"); }));
}

TEST(HolderPrograms, CloseReleasesTheTerminalEvenWhenSomethingEscaped) {
  Env env;
  Holder h(env);
  auto ptys_held = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(h.pid()) + "/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == "/dev/ptmx") ++n;
    }
    return n;
  };
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  // A child that leaves the session and drops the scope token, still holding the terminal.
  core->spawn(1, {"sh", "-c", "env -u ZC_SCOPE setsid sleep 300 & echo up; wait"}, "/", h.program_env(new_scope()));
  ASSERT_GT(spawned_pid(core->next()), 0);
  ASSERT_TRUE(core->output_has(1, "up"));
  // Wait until the sleep runs in a session of its own, out of reach of the session and scope kill.
  ASSERT_TRUE(eventually([&] {
    for (pid_t p : pids_with_env("ZC_SESSION=" + env.session())) {
      auto stat = read_file("/proc/" + std::to_string(p) + "/stat").value_or("");
      long sid = 0, ppid = 0, pgrp = 0;
      char state = 0;
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &sid);
      if (sid == p && read_file("/proc/" + std::to_string(p) + "/comm").value_or("") == "sleep\n") return true;
    }
    return false;
  }));
  EXPECT_EQ(ptys_held(), 1);
  core->send(kClose, 1);
  EXPECT_TRUE(eventually([&] { return ptys_held() == 0; })) << "the holder let go of the terminal";
  // The link is still served.
  core->send(kForegroundQuery, 1);
  ASSERT_TRUE(core->until_kind(kForeground, 1));
}

TEST(HolderPrograms, SizeReachesTheProgramAndTheWelcome) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(1, {"sh", "-c", "stty size; read x; stty size"}, "/", h.program_env(scope), 80, 24);
  ASSERT_TRUE(core->output_has(1, "24 80\r\n"));
  core->send(kSize, 1, R"({"cols":132,"rows":43})");
  core->send(kSize, 2, R"({"cols":1,"rows":1})");  // unknown: nothing
  core->send(kInput, 1, "\n");
  ASSERT_TRUE(core->output_has(1, "43 132\r\n"));
  ASSERT_TRUE(core->until_kind(kExit, 1));
  core->send(kSize, 1, R"({"cols":90,"rows":20})");  // after the end: recorded only
  core->send(kForegroundQuery, 1);
  auto fg = core->until_kind(kForeground, 1);
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->payload, R"({"pgid":-1})") << "an ended program has no foreground";
  core.reset();
  auto next = h.core();
  auto g = next->greet();
  ASSERT_TRUE(g);
  const json::Value& t = g->welcome.find("terminals")->as_array().at(0);
  EXPECT_EQ(u64_of(t, "cols"), 90u);
  EXPECT_EQ(u64_of(t, "rows"), 20u);
  EXPECT_EQ(json::write(*t.find("exit")), R"({"code":0,"signal":null})");
}

TEST(HolderPrograms, ForegroundQuery) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  // With job control the shell puts sleep in its own foreground group.
  core->spawn(1, {"sh", "-c", "set -m; sleep 100; echo done"}, "/", h.program_env(scope));
  pid_t pid = spawned_pid(core->next());
  ASSERT_GT(pid, 0);
  int32_t pgid = -1;
  ASSERT_TRUE(eventually([&] {
    core->send(kForegroundQuery, 1);
    auto f = core->until_kind(kForeground, 1);
    if (!f) return false;
    pgid = static_cast<int32_t>(*f->json().find("pgid")->get_i64());
    return pgid != pid;
  }));
  EXPECT_EQ(read_file("/proc/" + std::to_string(pgid) + "/comm").value_or(""), "sleep\n");
  // Queries are answered in order with their own ids.
  core->send(kForegroundQuery, 3);
  core->send(kForegroundQuery, 1);
  auto a = core->until_kind(kForeground, 3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, R"({"pgid":-1})");
  auto b = core->next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, 1u);
}

TEST(HolderPrograms, ProgramsInheritOnlyTheirOwnTerminal) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(1, {"sleep", "100"}, "/", h.program_env(scope));
  ASSERT_GT(spawned_pid(core->next()), 0);
  core->spawn(2, {"sleep", "100"}, "/", h.program_env(scope));
  pid_t pid = spawned_pid(core->next());
  ASSERT_GT(pid, 0);
  std::vector<std::string> targets;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    targets.push_back(std::filesystem::read_symlink(e.path()).string());
  ASSERT_EQ(targets.size(), 3u) << "only 0, 1 and 2";
  EXPECT_TRUE(targets[0].starts_with("/dev/pts/")) << targets[0];
  for (const auto& t : targets) EXPECT_EQ(t, targets[0]) << "no socket, lock or other pty";
  // Its own session, led by itself, with the pty as its controlling terminal.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  long ppid = 0, pgrp = 0, session = 0, tty = 0;
  char state = 0;
  std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %ld %ld %ld %ld", &state, &ppid, &pgrp, &session, &tty);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(tty, 0);
  EXPECT_EQ(ppid, h.pid());
}

TEST(HolderPrograms, HolderKilledTakesItsProgramsAlong) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(1, {"sh", "-c", "sleep 300 & sleep 301 & echo up; wait"}, "/", h.program_env(scope));
  pid_t pid = spawned_pid(core->next());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(core->output_has(1, "up"));
  ASSERT_TRUE(eventually([&] { return live_processes(pid, scope).size() >= 3; }));
  ::kill(h.pid(), SIGKILL);
  h.wait();
  EXPECT_TRUE(none_left(pid, scope));
}

TEST(HolderPrograms, TerminatedHolderEndsEverySession) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(1, {"sh", "-c", "setsid sleep 301 & echo up; wait"}, "/", h.program_env(scope));
  pid_t pid = spawned_pid(core->next());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(core->output_has(1, "up"));
  ASSERT_TRUE(eventually([&] { return live_processes(pid, scope).size() >= 2; }));
  ::kill(h.pid(), SIGTERM);
  EXPECT_EQ(h.wait(), 0);
  EXPECT_TRUE(none_left(pid, scope)) << "the escaped one is found by its scope";
  EXPECT_FALSE(std::filesystem::exists(h.socket()));
}

TEST(HolderPrograms, TailWithoutCoreIsTheLastMebibyte) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  constexpr size_t kRecords = 330000;  // 3.3 MB
  pid_t pid = -1;
  {
    auto core = h.core();
    ASSERT_TRUE(core->greet());
    core->spawn(1, {"python3", fixture("holder_emit.py"), "count", std::to_string(kRecords), "0.5"}, "/",
                h.program_env(scope));
    pid = spawned_pid(core->next());
    ASSERT_GT(pid, 0);
  }  // the core is gone before the program writes
  ASSERT_TRUE(eventually([&] { return is_zombie_or_gone(pid); }, 30s));
  auto core = h.core();
  std::optional<FakeCore::Greeting> g;
  ASSERT_TRUE(eventually([&] {
    // The exit is recorded shortly after the program's end.
    core = h.core();
    g = core->greet();
    return g && !g->welcome.find("terminals")->as_array().at(0).find("exit")->is_null();
  }));
  const std::string expect = count_records(0, kRecords);
  ASSERT_EQ(g->tails.size(), 1u);
  ASSERT_EQ(g->tails[0].second.size(), size_t{1048576});
  EXPECT_TRUE(g->tails[0].second == expect.substr(expect.size() - 1048576));
}

TEST(HolderPrograms, BackPressurePausesTheProgramWithoutLosingBytes) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  // 16 MB, twice what may wait for the core (the link's 8 MiB and the buffers on the way); every
  // byte more is only parsing time under the sanitizers.
  constexpr size_t kRecords = 1600000;
  // seq writes the same records as the fixture, fast enough to fill any buffer at once.
  core->spawn(1, {"sh", "-c", "stty raw -echo; exec seq -f %09.0f 0 " + std::to_string(kRecords - 1)}, "/",
              h.program_env(scope));
  // Read only the Spawned frame, then stop reading for a while.
  pid_t pid = spawned_pid(core->next());
  ASSERT_GT(pid, 0);
  expect_held_back(pid, kRecords * 10);
  // Now drain: everything arrives, in order, and the Exit after the last byte.
  auto e = core->until_kind(kExit, 1, 120s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, R"({"code":0,"signal":null})");
  EXPECT_EQ(core->output[1].size(), kRecords * 10);
  EXPECT_TRUE(core->output[1] == count_records(0, kRecords));
}

TEST(HolderPrograms, StalledCoreGoneReadersResumeIntoTheTail) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  constexpr size_t kRecords = 1600000;  // as above: twice what may wait for the core
  pid_t pid = -1;
  {
    auto core = h.core();
    ASSERT_TRUE(core->greet());
    core->spawn(1, {"sh", "-c", "stty raw -echo; exec seq -f %09.0f 0 " + std::to_string(kRecords - 1)}, "/",
                h.program_env(scope));
    pid = spawned_pid(core->next());
    ASSERT_GT(pid, 0);
    expect_held_back(pid, kRecords * 10);
    if (HasFailure()) return;
  }  // the stalled core goes away
  ASSERT_TRUE(eventually([&] { return is_zombie_or_gone(pid); }, 60s)) << "the reader resumed";
  std::optional<FakeCore::Greeting> g;
  std::unique_ptr<FakeCore> core;
  ASSERT_TRUE(eventually([&] {
    core = h.core();
    g = core->greet();
    return g && !g->welcome.find("terminals")->as_array().at(0).find("exit")->is_null();
  }));
  const std::string expect = count_records(kRecords - 104858, kRecords);  // a bit over 1 MiB
  ASSERT_EQ(g->tails.at(0).second.size(), size_t{1048576});
  EXPECT_TRUE(g->tails[0].second == expect.substr(expect.size() - 1048576));
}

}  // namespace
}  // namespace zc::test::holder
