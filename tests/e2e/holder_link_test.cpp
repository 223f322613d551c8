// A real `zc hold` and fake cores: the greeting, link takeover and reconnection, malformed frames,
// handover, shutdown, exit when empty, the grace period and the owner's lock.
#include <sys/stat.h>

#include "e2e/holder_fake_core.hpp"

namespace zc::test::holder {
namespace {

bool is_hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(HolderLink, GreetingOfAFreshHolder) {
  Env env;
  Holder h(env);
  auto core = h.core();
  ASSERT_TRUE(core);
  auto g = core->greet();
  ASSERT_TRUE(g);
  const json::Value& w = g->welcome;
  EXPECT_EQ(u64_of(w, "version"), 1u);
  ASSERT_TRUE(w.find("instance") && w.find("instance")->is_string());
  EXPECT_TRUE(is_hex32(w.find("instance")->as_string())) << json::write(w);
  EXPECT_EQ(u64_of(w, "pid"), static_cast<uint64_t>(h.pid()));
  const std::string build = w.find("build")->as_string();
  EXPECT_EQ(std::count(build.begin(), build.end(), ':'), 2) << build;
  EXPECT_EQ(w.find("previous")->as_string(), "none");
  EXPECT_EQ(json::write(*w.find("terminals")), "[]");
  // Key order on the wire is the declared one.
  auto raw = core->seen.front().payload;
  EXPECT_TRUE(raw.starts_with("{\"version\":1,\"instance\":\"")) << raw;
  EXPECT_NE(raw.find("\",\"previous\":\"none\",\"terminals\":[]}"), std::string::npos) << raw;
  // No tails follow an empty table, and nothing else is sent unasked.
  EXPECT_FALSE(core->next(300ms));
  EXPECT_FALSE(core->eof());
}

TEST(HolderLink, ConnectionsThatNeverSayHello) {
  Env env;
  Holder h(env);
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  // Connect and close at once; a first frame of another kind; an unreadable Hello.
  { auto silent = h.core(); }
  auto input_first = h.core();
  input_first->send(kInput, 1, "ls\n");
  EXPECT_TRUE(input_first->ends());
  auto bad_hello = h.core();
  bad_hello->send(kHello, 0, "{}");
  EXPECT_TRUE(bad_hello->ends());
  const std::string line = "holder: core connection: missing field `version`";
  EXPECT_NE(h.log(line).find(line), std::string::npos) << h.log();
  // None of them took the link: the linked core is still served.
  core->send(kForegroundQuery, 2);
  auto f = core->until_kind(kForeground, 2);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"pgid":-1})");
  // Only the unreadable Hello was logged.
  const std::string& log = h.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(HolderLink, UnknownKindsAndRepeatedHelloAreSkipped) {
  Env env;
  Holder h(env);
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  for (uint8_t kind : {0, 1, 10, 101, 103, 108, 255}) core->send(kind, 3, "{\"not\":\"a command\"}");
  core->send(kHello, 0, R"({"version":7,"x":1})");
  core->send(kForegroundQuery, 3);
  auto f = core->next();
  ASSERT_TRUE(f) << "the loop read on";
  EXPECT_EQ(f->kind, kForeground);
  EXPECT_EQ(f->id, 3u);
  EXPECT_FALSE(core->next(300ms));
  EXPECT_FALSE(core->eof());
}

TEST(HolderLink, TakeoverByANewerCore) {
  Env env;
  Holder h(env);
  auto first = h.core();
  ASSERT_TRUE(first->greet());
  auto second = h.core();
  auto g = second->greet();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->welcome.find("previous")->as_string(), "crash");
  EXPECT_TRUE(first->ends()) << "the replaced core's connection is cut";
  // Requests of the replaced core are not read any more.
  std::string scope = new_scope();
  first->spawn(1, {"sleep", "100"}, "/", h.program_env(scope));
  EXPECT_FALSE(second->next(500ms));
  EXPECT_TRUE(pids_with_env("ZC_SCOPE=" + scope).empty());
  // Stop on the current link still works.
  second->send(kStop, 0, "\"handover\"");
  auto ack = second->next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->kind, kStopAck);
  EXPECT_TRUE(second->ends());
}

TEST(HolderLink, OversizeAndUnreadableFramesEndOnlyTheLink) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(1, {"sleep", "100"}, "/", h.program_env(scope));
  auto spawned = core->until_kind(kSpawned, 1);
  ASSERT_TRUE(spawned);
  const auto pid = static_cast<pid_t>(u64_of(spawned->json(), "pid"));

  struct Case {
    std::string what, bytes, log;
  } cases[] = {
      {"16 MiB + 1", std::string("\x03\x01\x00\x00\x00\x01\x00\x00\x01", 9), "holder: core connection: holder frame of 16777217 bytes"},
      {"Size with trailing bytes", frame_bytes(kSize, 1, R"({"cols":80,"rows":24}x)"), "holder: core connection: trailing characters"},
      {"Spawn without argv", frame_bytes(kSpawn, 2, R"({"env":{},"cwd":"/","cols":1,"rows":1})"), "holder: core connection: missing field `argv`"},
      {"Stop without quotes", frame_bytes(kStop, 0, "handover"), "holder: core connection: "},
      {"a payload cut short", std::string("\x03\x01\x00\x00\x00\x10\x00\x00\x00", 9) + "abc", "holder: core connection: unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(core);
    core->send_raw(c.bytes);
    if (c.what == "a payload cut short") core->close_write();
    EXPECT_TRUE(core->ends());
    EXPECT_NE(h.log(c.log).find(c.log), std::string::npos) << h.log();
    core.reset();
    // The holder and its program live on; the next core finds the terminal and "crash".
    EXPECT_EQ(::kill(h.pid(), 0), 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    auto next = h.core();
    auto g2 = next->greet();
    ASSERT_TRUE(g2);
    EXPECT_EQ(g2->welcome.find("previous")->as_string(), "crash");
    EXPECT_EQ(g2->tails.size(), 1u);
    core = std::move(next);
  }
}

TEST(HolderLink, ReconnectGetsTailsWithoutGapOrRepeat) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(3, {"sh", "-c", "echo first; read x; echo second; read y; echo third; sleep 100"}, "/", h.program_env(scope),
              100, 30);
  ASSERT_TRUE(core->until_kind(kSpawned, 3));
  ASSERT_TRUE(core->output_has(3, "first\r\n"));
  core->send(kInput, 3, "x\n");
  ASSERT_TRUE(core->output_has(3, "second\r\n"));
  const std::string seen_by_first = core->output[3];
  core.reset();  // the core goes away: a crash

  auto second = h.core();
  auto g = second->greet();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->welcome.find("previous")->as_string(), "crash");
  ASSERT_EQ(g->tails.size(), 1u);
  EXPECT_EQ(g->tails[0].first, 3u);
  EXPECT_EQ(g->tails[0].second, seen_by_first);
  const json::Value& t = g->welcome.find("terminals")->as_array().at(0);
  EXPECT_EQ(u64_of(t, "id"), 3u);
  EXPECT_EQ(u64_of(t, "cols"), 100u);
  EXPECT_EQ(u64_of(t, "rows"), 30u);
  EXPECT_TRUE(t.find("exit")->is_null());
  // Tail plus the Output that follows is the program's whole output.
  second->send(kInput, 3, "y\n");
  ASSERT_TRUE(second->output_has(3, "third\r\n"));
  std::string whole = g->tails[0].second + second->output[3];
  EXPECT_EQ(whole, seen_by_first + "y\r\nthird\r\n");
  second.reset();
  // Sending tails does not empty them: a third core gets everything again.
  auto third = h.core();
  auto g3 = third->greet();
  ASSERT_TRUE(g3);
  EXPECT_EQ(g3->tails.at(0).second, whole);
}

TEST(HolderLink, HandoverKeepsProgramsAndStartsTailsAfresh) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(1, {"sh", "-c", "echo before; read x; echo after; sleep 100"}, "/", h.program_env(scope));
  auto spawned = core->until_kind(kSpawned, 1);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(core->output_has(1, "before\r\n"));
  core->send(kStop, 0, "\"handover\"");
  auto ack = core->until([](const Frame& f) { return f.kind != kOutput; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->kind, kStopAck);
  EXPECT_EQ(ack->id, 0u);
  EXPECT_TRUE(ack->payload.empty());
  EXPECT_TRUE(core->ends()) << "StopAck is the last frame of a handed-over link";

  auto writer = h.core();
  auto g = writer->greet();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->welcome.find("previous")->as_string(), "handover");
  EXPECT_EQ(g->tails.at(0).second, "") << "the tail starts over at the handover";
  EXPECT_EQ(u64_of(g->welcome.find("terminals")->as_array().at(0), "pid"), u64_of(spawned->json(), "pid"));
  writer->send(kInput, 1, "x\n");
  ASSERT_TRUE(writer->output_has(1, "after\r\n"));
  EXPECT_EQ(writer->output[1], "x\r\nafter\r\n");
}

// A core that reads tail offsets is sent each tail whole, with the place of its first byte and of
// the last handover in the program's output: the screens the handed-over core meant to save may
// never have been written. Links that break leave both as they were.
TEST(HolderLink, ACoreThatReadsOffsetsGetsWholeTailsAndTheirPlaces) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  auto g0 = core->greet(2);
  ASSERT_TRUE(g0);
  EXPECT_EQ(json::write(*g0->welcome.find("terminals")), "[]");
  core->spawn(1, {"sh", "-c", "echo before; read x; echo after; read y; echo last; sleep 100"}, "/",
              h.program_env(scope));
  ASSERT_TRUE(core->until_kind(kSpawned, 1));
  ASSERT_TRUE(core->output_has(1, "before\r\n"));
  core->send(kStop, 0, "\"handover\"");
  ASSERT_TRUE(core->until_kind(kStopAck, 0));
  ASSERT_TRUE(core->ends());

  auto second = h.core();
  auto g = second->greet(2);
  ASSERT_TRUE(g);
  const json::Value& t = g->welcome.find("terminals")->as_array().at(0);
  EXPECT_EQ(g->welcome.find("previous")->as_string(), "handover");
  EXPECT_EQ(g->tails.at(0).second, "before\r\n") << "the tail is kept whole";
  EXPECT_EQ(u64_of(t, "tail_at"), 0u);
  EXPECT_EQ(u64_of(t, "handover_at"), 8u);
  second->send(kInput, 1, "x\n");
  ASSERT_TRUE(second->output_has(1, "after\r\n"));
  // The link breaks (the core went away); the next core is given everything with the same places.
  second.reset();
  auto third = h.core();
  auto g3 = third->greet(2);
  ASSERT_TRUE(g3);
  const json::Value& t3 = g3->welcome.find("terminals")->as_array().at(0);
  EXPECT_EQ(g3->welcome.find("previous")->as_string(), "crash");
  EXPECT_EQ(g3->tails.at(0).second, "before\r\nx\r\nafter\r\n");
  EXPECT_EQ(u64_of(t3, "tail_at"), 0u);
  EXPECT_EQ(u64_of(t3, "handover_at"), 8u);
  third.reset();
  // A core that does not read offsets still gets what followed the handover, and no places.
  auto older = h.core();
  auto g4 = older->greet(1);
  ASSERT_TRUE(g4);
  EXPECT_EQ(g4->tails.at(0).second, "x\r\nafter\r\n");
  const json::Value& t4 = g4->welcome.find("terminals")->as_array().at(0);
  EXPECT_FALSE(t4.find("tail_at"));
  EXPECT_FALSE(t4.find("handover_at"));
}

// A core that names where its saved screen of a program stands gets that program's tail from
// there, when the program runs here (same holder, same pid) and the tail reaches back to it;
// anything else gets the whole tail, as before.
TEST(HolderLink, ACoreGetsATailFromWhereItsScreenStands) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  auto g0 = core->greet(2);
  ASSERT_TRUE(g0);
  const std::string instance = g0->welcome.find("instance")->as_string();
  core->spawn(1, {"sh", "-c", "echo before; sleep 100"}, "/", h.program_env(scope));
  auto spawned = core->until_kind(kSpawned, 1);
  ASSERT_TRUE(spawned);
  const uint64_t pid = u64_of(spawned->json(), "pid");
  ASSERT_TRUE(core->output_has(1, "before\r\n"));
  core->send(kStop, 0, "\"handover\"");
  ASSERT_TRUE(core->until_kind(kStopAck, 0));
  ASSERT_TRUE(core->ends());

  auto place = [&](uint64_t id, const std::string& holder, uint64_t p, uint64_t at) {
    return R"({"id":)" + std::to_string(id) + R"(,"holder":")" + holder + R"(","pid":)" + std::to_string(p) +
           R"(,"at":)" + std::to_string(at) + "}";
  };
  const struct {
    const char* name;
    int version;
    std::string tails_from;
    std::string tail;
    std::optional<uint64_t> tail_at;
  } cases[] = {
      {"from where the screen stands", 2, "[" + place(1, instance, pid, 3) + "]", "ore\r\n", 3},
      {"a screen that holds everything", 2, "[" + place(1, instance, pid, 8) + "]", "", 8},
      {"another terminal's place", 2, "[" + place(2, instance, pid, 3) + "]", "before\r\n", 0},
      {"another program", 2, "[" + place(1, instance, pid + 1, 3) + "]", "before\r\n", 0},
      {"another holder", 2, "[" + place(1, "h-elsewhere", pid, 3) + "]", "before\r\n", 0},
      {"a place past the output", 2, "[" + place(1, instance, pid, 9) + "]", "before\r\n", 0},
      {"a core that reads no offsets", 1, "[" + place(1, instance, pid, 3) + "]", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = h.core();
    auto g = next->greet(c.version, c.tails_from);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->tails.at(0).second, c.tail);
    const json::Value& t = g->welcome.find("terminals")->as_array().at(0);
    if (c.tail_at) {
      EXPECT_EQ(u64_of(t, "tail_at"), *c.tail_at);
      EXPECT_EQ(u64_of(t, "handover_at"), 8u);
    } else {
      EXPECT_FALSE(t.find("tail_at"));
    }
  }
}

TEST(HolderLink, HandoverWithoutTerminalsThenGrace) {
  Env env;
  Holder h(env, "1500");
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->send(kStop, 0, "\"handover\"");
  ASSERT_TRUE(core->until_kind(kStopAck, 0));
  EXPECT_TRUE(core->ends());
  EXPECT_EQ(h.wait(100ms), -1) << "a handover does not end the holder";
  EXPECT_EQ(h.wait(), 0) << "with no terminal, the grace does";
}

TEST(HolderLink, StopFromAReplacedConnectionIsIgnored) {
  Env env;
  Holder h(env);
  auto first = h.core();
  ASSERT_TRUE(first->greet());
  auto second = h.core();
  ASSERT_TRUE(second->greet());
  first->send(kStop, 0, "\"shutdown\"");
  EXPECT_FALSE(second->next(500ms)) << "no StopAck on the current link";
  EXPECT_EQ(::kill(h.pid(), 0), 0) << "the holder did not shut down";
}

TEST(HolderLink, ShutdownEndsEveryProgramAndTheHolder) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  // A program with a background child and one that left the session (found by its scope).
  core->spawn(1, {"sh", "-c", "sleep 300 & setsid sleep 301 & echo up; wait"}, "/", h.program_env(scope));
  auto spawned = core->until_kind(kSpawned, 1);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(core->output_has(1, "up"));
  const auto pid = static_cast<pid_t>(u64_of(spawned->json(), "pid"));
  ASSERT_TRUE(eventually([&] { return live_processes(pid, scope).size() >= 3; }));
  core->send(kStop, 0, "\"shutdown\"");
  auto ack = core->until([](const Frame& f) { return f.kind == kStopAck; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(h.wait(), 0);
  EXPECT_TRUE(none_left(pid, scope));
  EXPECT_FALSE(std::filesystem::exists(h.socket()));
  EXPECT_FALSE(std::filesystem::exists(h.socket() + ".lock"));
  // No Exit frame was sent for the killed program.
  for (const auto& f : core->seen) EXPECT_NE(f.kind, kExit);
}

TEST(HolderLink, ShutdownDoesNotWaitForeverOnACoreThatStoppedReading) {
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  core->spawn(1, {"sh", "-c", "stty raw -echo; exec cat /dev/zero"}, "/", h.program_env(scope));
  pid_t pid = -1;
  auto spawned = core->next();
  ASSERT_TRUE(spawned && spawned->kind == kSpawned);
  pid = static_cast<pid_t>(u64_of(spawned->json(), "pid"));
  // The core reads nothing more: the link's buffers and backlog fill up.
  std::this_thread::sleep_for(2s);
  core->send(kStop, 0, "\"shutdown\"");
  EXPECT_EQ(h.wait(60s), 0) << "the StopAck cannot be written; the holder exits after its wait anyway";
  EXPECT_TRUE(none_left(pid, scope));
}

TEST(HolderLink, ExitWhenEmpty) {
  {
    Env env;
    Holder h(env);
    auto core = h.core();
    ASSERT_TRUE(core->greet());
    core->send(kExitWhenEmpty, 0);
    EXPECT_EQ(h.wait(), 0) << "an empty holder exits at once";
    EXPECT_TRUE(core->ends());
    EXPECT_EQ(core->seen.size(), 1u) << "nothing after the Welcome";
  }
  Env env;
  Holder h(env);
  std::string scope = new_scope();
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  for (uint32_t id : {1u, 2u}) {
    core->spawn(id, {"sleep", "100"}, "/", h.program_env(scope));
    ASSERT_TRUE(core->until_kind(kSpawned, id));
  }
  core->send(kExitWhenEmpty, 0);
  core->send(kClose, 9);  // unknown id: checks, but two terminals remain
  core->send(kClose, 1);
  EXPECT_EQ(h.wait(300ms), -1) << "one terminal is still held";
  // The flag survives a handover and a new link.
  core->send(kStop, 0, "\"handover\"");
  ASSERT_TRUE(core->until_kind(kStopAck, 0));
  core = h.core();
  ASSERT_TRUE(core->greet());
  core->send(kClose, 2);
  EXPECT_EQ(h.wait(), 0);
  EXPECT_TRUE(none_left(-1, scope));
}

TEST(HolderLink, GraceWithoutCoreOrTerminalsEndsTheHolder) {
  Env env;
  Holder never_linked(env, "200");
  EXPECT_EQ(never_linked.wait(), 0);

  Env env2;
  Holder h(env2, "+300");
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  EXPECT_EQ(h.wait(600ms), -1) << "a linked holder stays";
  core.reset();
  EXPECT_EQ(h.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(h.socket()));
}

TEST(HolderLink, WithTerminalsAndNoCoreTheHolderStartsOne) {
  Env env;
  Holder h(env, "100");
  std::string scope = new_scope();
  {
    auto core = h.core();
    ASSERT_TRUE(core->greet());
    core->spawn(1, {"sleep", "100"}, "/", h.program_env(scope));
    ASSERT_TRUE(core->until_kind(kSpawned, 1));
  }
  // The watchdog runs `zc serve` detached, its error output appended to core.log (0600).
  auto log = env.state_dir() / "core.log";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log); }));
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h.wait(500ms), -1) << "a holder with terminals does not exit";
  auto core = h.core();
  auto g = core->greet();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->tails.size(), 1u);
}

TEST(HolderLink, SecondHolderOnTheSameSocketFails) {
  Env env;
  Holder h(env);
  auto core = h.core();
  ASSERT_TRUE(core->greet());
  auto r = env.run({"zc", "hold", "--socket", h.socket()});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find(h.socket()), std::string::npos) << r.err;
  // The first is untouched.
  core->send(kForegroundQuery, 4);
  auto f = core->until_kind(kForeground, 4);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"pgid":-1})");
}

}  // namespace
}  // namespace zc::test::holder
