// The holder's watcher, seen from outside: a real `zc hold` is killed outright, shut down, handed
// over or loses its watcher, and /proc tells what is left of the programs it held.
#include <algorithm>
#include <set>

#include "e2e/holder_fake_core.hpp"
#include "runtime/live.hpp"

namespace zc::test::holder {
namespace {

struct Stat {
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
  unsigned long long cpu = 0;  // user plus system ticks
};

std::optional<Stat> stat_of(pid_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  Stat s;
  long ppid = 0, pgrp = 0, session = 0;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(text->c_str() + close + 1, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %llu %llu", &s.state,
                  &ppid, &pgrp, &session, &utime, &stime) != 6)
    return std::nullopt;
  s.ppid = static_cast<pid_t>(ppid);
  s.session = static_cast<pid_t>(session);
  s.cpu = utime + stime;
  return s;
}

bool ended(pid_t pid) {
  auto s = stat_of(pid);
  return !s || s->state == 'Z' || s->state == 'X';
}

bool reaped(pid_t pid) { return !read_file("/proc/" + std::to_string(pid) + "/stat"); }

std::string comm_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/comm").value_or(""); }

// The holder's live children that run our own executable: its watcher, never a program.
std::vector<pid_t> watchers_of(pid_t holder) {
  std::vector<pid_t> out;
  const auto exe = std::filesystem::canonical(zc_binary());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    auto s = stat_of(pid);
    if (!s || s->ppid != holder || s->state == 'Z') continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec) == exe) out.push_back(pid);
  }
  return out;
}

// The one watcher of the holder once there is exactly one, other than `replaced`; -1 when none
// shows up.
pid_t watcher_of(pid_t holder, pid_t replaced = -1) {
  std::vector<pid_t> found;
  if (!eventually([&] {
        found = watchers_of(holder);
        return found.size() == 1 && found.front() != replaced;
      }))
    return -1;
  return found.front();
}

// The distinct live processes of the program's session or scope whose name is `comm`.
size_t live_named(pid_t sid, const std::string& scope, const std::string& comm) {
  std::set<pid_t> seen;
  for (pid_t p : live_processes(sid, scope))
    if (comm_of(p) == comm + "\n") seen.insert(p);
  return seen.size();
}

std::set<pid_t> live_set(pid_t sid, const std::string& scope) {
  auto v = live_processes(sid, scope);
  return {v.begin(), v.end()};
}

pid_t pid_spawned(const std::optional<Frame>& f) {
  return f && f->kind == kSpawned ? static_cast<pid_t>(u64_of(f->json(), "pid")) : -1;
}

// Starts `argv` as terminal `id`, types `typed` into it, and waits until at least `sleeps` sleeps
// of its session or scope run. The session id, or -1 when it did not start or they did not show.
pid_t start_sleeping(FakeCore& core, const Holder& h, uint32_t id, const std::vector<std::string>& argv,
                     const std::string& scope, size_t sleeps, const std::string& typed = {}) {
  core.spawn(id, argv, "/", h.program_env(scope));
  const pid_t sid = pid_spawned(core.until_kind(kSpawned, id));
  if (sid <= 0) return -1;
  if (!typed.empty()) core.send(kInput, id, typed);
  return eventually([&] { return live_named(sid, scope, "sleep") >= sleeps; }) ? sid : -1;
}

const std::vector<std::string> kHangUpIgnored = {"sh", "-c", "trap '' HUP; sleep 1000 & sleep 1000"};

// Background jobs that outlive a closed terminal, each in a holder of its own that is then
// killed outright: nothing of the session or the token may stay.
TEST(HolderWatcher, KilledHolderTakesEveryJobAlong) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string typed;  // input once the program runs
    size_t sleeps;      // sleeps to wait for before the kill
    size_t token_size = 0;
  } cases[] = {
      {"job-control background job", {"sh", "-c", "set -m; sleep 1000 & sleep 1000"}, "", 2},
      {"hang-up ignored", kHangUpIgnored, "", 2},
      {"interactive bash with a job typed in", {"bash", "--norc", "--noprofile", "-i"}, "sleep 1001 &\n", 1},
      // Found by nothing but a token far longer than one read of the channel.
      {"left the session", {"sh", "-c", "setsid sleep 1000 & sleep 1000"}, "", 2, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Holder h(env);
    std::string scope = new_scope();
    scope.resize(std::max(scope.size(), c.token_size), 'f');
    auto core = h.core();
    ASSERT_TRUE(core->greet());
    const pid_t sid = start_sleeping(*core, h, 1, c.argv, scope, c.sleeps, c.typed);
    ASSERT_GT(sid, 0);
    const auto watchers = watchers_of(h.pid());
    ::kill(h.pid(), SIGKILL);
    h.wait();
    EXPECT_TRUE(none_left(sid, scope)) << live_processes(sid, scope).size() << " left";
    EXPECT_EQ(watchers.size(), 1u);
    for (pid_t w : watchers) EXPECT_TRUE(eventually([&] { return ended(w); })) << "the watcher ends after its work";
  }
}

TEST(HolderWatcher, StartsBeforeTheFirstProgramAndHoldsNothingOfTheHolders) {
  Env env;
  // A holder started from inside a terminal carries that terminal's token; its watcher must not.
  env.set("ZC_SCOPE", "0-ownscopeofthestarter");
  Holder h(env);
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  const pid_t w = watcher_of(h.pid());
  ASSERT_GT(w, 0) << "a watcher before any Spawn";
  const std::string scope = new_scope();
  const pid_t sid = start_sleeping(*core, h, 1, kHangUpIgnored, scope, 2);
  ASSERT_GT(sid, 0);

  EXPECT_TRUE(pids_with_env("ZC_SCOPE=0-ownscopeofthestarter") == std::vector<pid_t>{h.pid()});
  const auto carriers = pids_with_env("ZC_SCOPE=" + scope);
  EXPECT_EQ(std::count(carriers.begin(), carriers.end(), w), 0);
  auto ws = stat_of(w);
  ASSERT_TRUE(ws);
  EXPECT_NE(ws->session, sid);
  EXPECT_NE(ws->session, stat_of(h.pid())->session) << "out of reach of what ends the holder's group";
  // Neither a socket nor a terminal of the holder, and only a pipe on its standard input.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(w) + "/fd")) {
    const std::string target = std::filesystem::read_symlink(e.path()).string();
    EXPECT_FALSE(target.starts_with("socket:")) << e.path() << " " << target;
    EXPECT_FALSE(target.starts_with("/dev/pts") || target == "/dev/ptmx") << e.path() << " " << target;
  }
  EXPECT_TRUE(std::filesystem::read_symlink("/proc/" + std::to_string(w) + "/fd/0").string().starts_with("pipe:"));
  // Its first steps (the name, the folder) come after the executable's start-up, which takes a
  // while under the sanitizers now that the executable holds the core as well.
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(w) + "/cwd", ec) == "/";
  })) << "keeps no folder busy";
  // The channel does not reach the programs: they hold their terminal only.
  for (pid_t p : live_processes(sid, scope)) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      // A background job of a shell without job control reads /dev/null.
      EXPECT_TRUE(target.starts_with("/dev/pts/") || target == "/dev/null") << p << " " << e.path() << " " << target;
    }
  }
  // Idle, it sleeps in a read and uses no processor time at all.
  const auto before = stat_of(w);
  std::this_thread::sleep_for(1s);
  const auto after = stat_of(w);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->state, 'S');
  EXPECT_EQ(after->cpu, before->cpu);
}

// Every ordinary end of the holder ends its programs itself and lets the watcher go without work.
TEST(HolderWatcher, OrdinaryEndsLeaveTheWatcherNothingToDo) {
  enum class End { Shutdown, Terminate, ExitWhenEmpty };
  for (End how : {End::Shutdown, End::Terminate, End::ExitWhenEmpty}) {
    SCOPED_TRACE(static_cast<int>(how));
    Env env;
    Holder h(env);
    const std::string scope = new_scope();
    auto core = h.core();
    ASSERT_TRUE(core->greet());
    const pid_t sid =
        start_sleeping(*core, h, 1, {"sh", "-c", "trap '' HUP; sleep 1000 & setsid sleep 1001 & sleep 1002"}, scope, 3);
    ASSERT_GT(sid, 0);
    const pid_t w = watcher_of(h.pid());
    ASSERT_GT(w, 0);
    switch (how) {
      case End::Shutdown:
        core->send(kStop, 0, "\"shutdown\"");
        ASSERT_TRUE(core->until_kind(kStopAck, 0));
        break;
      case End::Terminate:
        ::kill(h.pid(), SIGTERM);
        break;
      case End::ExitWhenEmpty:
        core->send(kExitWhenEmpty, 0);
        core->send(kClose, 1);
        break;
    }
    EXPECT_EQ(h.wait(), 0);
    EXPECT_TRUE(none_left(sid, scope));
    EXPECT_TRUE(eventually([&] { return ended(w); }));
    EXPECT_EQ(h.log(), "") << "nothing to report";
  }
}

TEST(HolderWatcher, HandoverLeavesHolderProgramsAndWatcherAsTheyAre) {
  Env env;
  Holder h(env);
  const std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  const pid_t sid = start_sleeping(*core, h, 1, kHangUpIgnored, scope, 2);
  ASSERT_GT(sid, 0);
  const auto programs = live_set(sid, scope);
  const pid_t w = watcher_of(h.pid());
  ASSERT_GT(w, 0);

  core->send(kStop, 0, "\"handover\"");
  ASSERT_TRUE(core->until_kind(kStopAck, 0));
  EXPECT_TRUE(core->ends());
  auto next = h.core();
  auto g = next->greet();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->welcome.find("terminals")->as_array().size(), 1u);
  EXPECT_EQ(live_set(sid, scope), programs);
  EXPECT_EQ(watchers_of(h.pid()), std::vector<pid_t>{w});

  // The same watcher still knows the terminal.
  ::kill(h.pid(), SIGKILL);
  h.wait();
  EXPECT_TRUE(none_left(sid, scope));
  EXPECT_TRUE(eventually([&] { return ended(w); }));
}

TEST(HolderWatcher, AKilledWatcherIsReplacedAndToldEveryTerminal) {
  Env env;
  Holder h(env);
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  struct Term {
    uint32_t id;
    std::string scope;
    std::vector<std::string> argv;
    size_t sleeps;
    pid_t sid = -1;
  };
  std::vector<Term> terms = {
      // One sleep has left the session and is found by its token only.
      {1, new_scope(), {"sh", "-c", "setsid sleep 1000 & sleep 1000"}, 2},
      // Out of the program's group and deaf to the hang-up, the sleep outlives the program.
      {2, new_scope(), {"sh", "-c", "trap '' HUP; set -m; sleep 1000 & read x"}, 1},
  };
  for (auto& t : terms) {
    t.sid = start_sleeping(*core, h, t.id, t.argv, t.scope, t.sleeps);
    ASSERT_GT(t.sid, 0);
  }
  // One of them has ended, leaving its background job alone in the session.
  core->send(kInput, 2, "\n");
  ASSERT_TRUE(core->until_kind(kExit, 2));
  ASSERT_TRUE(eventually([&] { return live_set(terms[1].sid, terms[1].scope).size() == 1; }));
  std::map<uint32_t, std::set<pid_t>> before;
  for (auto& t : terms) before[t.id] = live_set(t.sid, t.scope);

  const pid_t first = watcher_of(h.pid());
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  const pid_t second = watcher_of(h.pid(), first);
  ASSERT_GT(second, 0) << h.log();
  EXPECT_TRUE(eventually([&] { return reaped(first); })) << "the old watcher is not left a zombie";
  for (auto& t : terms) EXPECT_EQ(live_set(t.sid, t.scope), before[t.id]) << "programs untouched";
  EXPECT_EQ(h.log(), "");

  // A terminal started afterwards is known as well.
  terms.push_back({3, new_scope(), kHangUpIgnored, 2});
  terms.back().sid = start_sleeping(*core, h, 3, kHangUpIgnored, terms.back().scope, 2);
  ASSERT_GT(terms.back().sid, 0);

  ::kill(h.pid(), SIGKILL);
  h.wait();
  for (auto& t : terms) EXPECT_TRUE(none_left(t.sid, t.scope)) << "terminal " << t.id;
  EXPECT_TRUE(eventually([&] { return ended(second); }));
}

TEST(HolderWatcher, AWatcherThatStopsReadingIsReplaced) {
  Env env;
  Holder h(env);
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  const pid_t stopped = watcher_of(h.pid());
  ASSERT_GT(stopped, 0);
  ::kill(stopped, SIGSTOP);
  // Long tokens fill the channel of the stopped watcher; the holder carries on regardless.
  std::vector<std::pair<std::string, pid_t>> terms;
  for (uint32_t id = 1; id <= 3; ++id) {
    std::string scope = new_scope();
    scope.resize(40000, 'e');
    const pid_t sid = start_sleeping(*core, h, id, kHangUpIgnored, scope, 2);
    ASSERT_GT(sid, 0) << id;
    terms.emplace_back(scope, sid);
  }
  const pid_t next = watcher_of(h.pid(), stopped);
  ASSERT_GT(next, 0) << h.log();
  EXPECT_TRUE(eventually([&] { return reaped(stopped); }));
  ::kill(h.pid(), SIGKILL);
  h.wait();
  for (const auto& [scope, sid] : terms) EXPECT_TRUE(none_left(sid, scope)) << sid;
  EXPECT_TRUE(eventually([&] { return ended(next); }));
}

// What a terminal's token marks is ended when it closes; afterwards the token belongs to nobody,
// and neither does the token of a program that never started.
TEST(HolderWatcher, ClosedTerminalsAndFailedStartsAreForgotten) {
  Env env;
  Holder h(env);
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  const std::string closed = new_scope(), failed = new_scope(), live = new_scope();
  const pid_t closed_sid = start_sleeping(*core, h, 1, kHangUpIgnored, closed, 2);
  ASSERT_GT(closed_sid, 0);
  core->send(kClose, 1);
  core->spawn(2, {"sleep", "1"}, "/no/such/dir", h.program_env(failed));
  ASSERT_TRUE(core->until_kind(kSpawnFailed, 2));
  const pid_t sid = start_sleeping(*core, h, 3, kHangUpIgnored, live, 2);
  ASSERT_GT(sid, 0);
  ASSERT_TRUE(live_processes(closed_sid, closed).empty());

  // Strangers that carry the retired tokens, started after the holder let go of them.
  std::vector<pid_t> strangers;
  for (const auto& token : {closed, failed})
    strangers.push_back(env.spawn({"/usr/bin/env", "ZC_SCOPE=" + token, "sleep", "1000"}).pid);
  ASSERT_TRUE(eventually([&] { return pids_with_env("ZC_SCOPE=" + failed).size() == 1; }));
  const pid_t w = watcher_of(h.pid());
  ASSERT_GT(w, 0);
  ::kill(h.pid(), SIGKILL);
  h.wait();
  EXPECT_TRUE(none_left(sid, live));
  ASSERT_TRUE(eventually([&] { return ended(w); }));
  for (pid_t p : strangers) EXPECT_FALSE(ended(p)) << "a stranger was killed";
}

}  // namespace
}  // namespace zc::test::holder
