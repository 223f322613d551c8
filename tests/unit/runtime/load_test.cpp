// Building the runtime from a state folder: what each file may hold, what becomes of bad ones,
// the holders linked, the terminals no holder took over, the sweeps and the one save.
#include "runtime/load.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/address.hpp"
#include "runtime/startup.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zc::runtime {
namespace {

// A terminal record; `extra` adds fields, or replaces the state when it names one.
std::string terminal_json(uint32_t id, const std::string& extra) {
  std::string t = R"({"address":")" + base::format_address(id) +
                  R"(","labels":{},"argv":["sh"],"cwd":"/","created_ms":1,"screen":"exact","cols":80,"rows":24)";
  // The state is looked for in the text of `extra`, so a record never carries the field twice:
  // finished() brings its own, and everything else is live.
  if (extra.find("\"state\"") == std::string::npos) t += R"(,"state":"live")";
  if (!extra.empty()) t += "," + extra;
  return t + "}";
}

// Fields for terminal_json's `extra`, without a leading comma. The exit is always a clean one with
// code 0; only the time differs.
std::string finished(uint64_t at) {
  return R"("state":"finished","reason":"exited","exit_code":0,"finished_ms":)" + std::to_string(at);
}

// A temporary root with sockets under run/ and saved files under state/. Nothing is created up
// front, so a test starts with just the files it writes.
struct Folder {
  test::TempDir dir;
  settings::paths::Paths paths() const {
    return {dir / "run/w.sock", dir / "run/w.holder.sock", dir / "state", dir / "config.toml", ""};
  }
  std::string state(const std::string& name) const { return dir / ("state/" + name); }
  void write(const std::string& name, const std::string& content) const { dir.write("state/" + name, content); }
};

struct FakeLinks {
  std::vector<std::string> asked;
  std::map<std::string, std::function<CandidateLink(const std::shared_ptr<Runtime>&)>> answers;
  LinkCandidate fn() {
    // The function holds a pointer to this object, which must outlive the load call. A temporary
    // `FakeLinks().fn()` in the argument list does, since it lives to the end of the full
    // expression.
    return [this](const std::shared_ptr<Runtime>& rt, const std::string& path) {
      // Noted before the lookup, so `asked` also shows candidates without an answer. Those get a
      // default CandidateLink.
      asked.push_back(path);
      auto it = answers.find(path);
      return it == answers.end() ? CandidateLink{} : it->second(rt);
    };
  }
};

// A candidate whose holder links as `instance` and takes over `ids`.
std::function<CandidateLink(const std::shared_ptr<Runtime>&)> links_as(std::string instance, std::vector<uint32_t> ids) {
  return [instance, ids](const std::shared_ptr<Runtime>& rt) {
    auto [tx, rx] = queue<std::string>();
    auto [ctx, crx] = queue<std::monostate>();
    // The link is registered here, as load expects of a candidate that reports Linked. Both
    // receivers go away when the function returns, so nothing sent over this link is read.
    rt->lock()->holders.push_back(HolderLink{tx, instance, 77, true, {}, ctx, std::nullopt});
    return CandidateLink{CandidateLink::Outcome::Linked, ids, {}};
  };
}

// A clock that stands still at `now`, which lets tests compare finish times and retention exactly.
Hooks at(uint64_t now) {
  Hooks h;
  h.wall_ms = [now] { return now; };
  h.host_shutdown = [] { return false; };
  return h;
}

TEST(Load, BadStateFilesStopTheStartAndStayAsTheyAre) {
  // Its address is t2. The case that files it under key 3 shows that key and address must agree.
  const std::string term = terminal_json(2, "");
  // Positions count from column 1 and point at the offending byte or the closing brace. In the
  // first "trailing characters" case the object takes 28 columns and a space the 29th, so the `x`
  // is at column 30. An empty file reports column 0.
  struct {
    const char* file;
    std::string content;
    std::string error;  // after "{path}: "
  } cases[] = {
      {"terminals.json", "", "EOF while parsing a value at line 1 column 0"},
      {"terminals.json", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"terminals.json", R"({"next_id":1,"terminals":{}} x)", "trailing characters at line 1 column 30"},
      {"terminals.json", R"({"holder":null,"terminals":{}})", "missing field `next_id` at line 1 column 30"},
      {"terminals.json", R"({"next_id":1,"holder":null})", "missing field `terminals` at line 1 column 27"},
      {"terminals.json", R"({"next_id":4,"terminals":{"3":)" + term + "}}", "terminal 3 has address t2"},
      {"machines.json", "", "EOF while parsing a value at line 1 column 0"},
      {"machines.json", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"machines.json", R"([{"name":"a","target":"h","id":"1","version":"0.1"}])",
       "missing field `host` at line 1 column 51"},
      {"peers.json", "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"peers.json", R"({"c1":{"name":"x"}})", "missing field `calls_me` at line 1 column 18"},
      {"peers.json", R"({"c1":{"name":"x","calls_me":"y"}} {})", "trailing characters at line 1 column 36"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    Folder f;
    // The other state files do not exist, which is no error, so the failure can come only from
    // this one.
    f.write(c.file, c.content);
    FakeLinks links;
    auto rt = load(f.paths(), "core", "desk", {}, links.fn());
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().message, f.state(c.file) + ": " + c.error);
    // The start must leave a bad file byte for byte and make no .bad copy, unlike docs.json, which
    // is moved aside. No holder was asked either: these files are checked before any linking, so a
    // refused start touches no running holder.
    EXPECT_EQ(f.dir.read("state/" + std::string(c.file)), c.content);
    EXPECT_FALSE(f.dir.exists("state/" + std::string(c.file) + ".bad"));
    EXPECT_TRUE(links.asked.empty());
  }
}

TEST(Load, UnreadableStateFileStopsTheStart) {
  for (const char* name : {"terminals.json", "machines.json", "peers.json"}) {
    Folder f;
    // Writing a file below the name turns the name itself into a folder. Opening or reading it as
    // a file then fails with EISDIR, which is not the same as a missing file.
    f.write(std::string(name) + "/inside", "");
    auto rt = load(f.paths(), "core", "desk", {}, FakeLinks().fn());
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().message, f.state(name) + ": Is a directory (os error 21)");
  }
}

TEST(Load, ScreensFolderThatCannotBeMade) {
  Folder f;
  f.write("screens", "a file in the way");
  auto rt = load(f.paths(), "core", "desk", {}, FakeLinks().fn());
  ASSERT_FALSE(rt);
  // This error carries the system's text alone, without the path that the state file errors begin
  // with.
  EXPECT_EQ(rt.error().message, "Not a directory (os error 20)");
}

TEST(LoadState, EmptyFolderGivesTheEmptyRegistryAndScreens) {
  Folder f;
  FakeLinks links;
  auto rt = load(f.paths(), "c0ffee", "desk", at(5000), links.fn());
  ASSERT_TRUE(rt) << (rt ? "" : rt.error().message);
  EXPECT_TRUE(links.asked.empty());
  EXPECT_EQ((*rt)->core_id, "c0ffee");
  EXPECT_EQ((*rt)->core_name, "desk");
  // The save has to be waited for before the folder is read.
  ASSERT_TRUE(await_persisted_blocking(**rt));
  const std::string saved = f.dir.read("state/terminals.json");
  // Pins the exact bytes of an empty registry: field order, no spaces, and an absent holder
  // written as null. The 42 bytes also rule out a newline at the end.
  EXPECT_EQ(saved, R"({"next_id":0,"holder":null,"terminals":{}})");
  EXPECT_EQ(saved.size(), 42u);
  // Only terminals.json is written; documents, machines and peers get no file while there is
  // nothing in them.
  EXPECT_EQ(f.dir.listing("state"), "screens terminals.json");
  EXPECT_EQ(f.dir.listing("state/screens"), "");
  auto s = (*rt)->lock();
  EXPECT_EQ(s->registry, Registry{});
  EXPECT_TRUE(s->docs.empty());
  EXPECT_TRUE(s->machines.empty());
  EXPECT_TRUE(s->peers.empty());
  EXPECT_TRUE(s->holders.empty());
  EXPECT_FALSE(s->stopping);
}

TEST(LoadState, FilesAreKeptAsRead) {
  Folder f;
  // next_id is deliberately too low for the terminal with id 4, and "holder" is left out, which is
  // allowed although "next_id" and "terminals" are required.
  f.write("terminals.json", R"({"next_id":2,"terminals":{"4":)" + terminal_json(4, finished(4000)) + "}}");
  f.write("docs.json", R"({"b":{"value":[1],"version":2},"a":{"value":null,"version":1}})");
  f.write("machines.json",
          R"([{"name":"zeta","target":"z","id":"9","host":"zh","version":"0.1"},)"
          R"({"name":"alpha","target":"cmd","via":true,"temporary":true,"session":"s","id":"1","host":"ah","version":"0.2"}])");
  // The key p2 appears twice. The later entry replaces the earlier one as a whole instead of
  // failing the load.
  f.write("peers.json", R"({"p2":{"name":"old","calls_me":"x"},"p1":{"name":"one","calls_me":"desk","outbox":[{"m":1}]},)"
                        R"("p2":{"name":"two","calls_me":"y"}})");
  auto rt = load(f.paths(), "c0ffee", "desk", at(5000), FakeLinks().fn());
  ASSERT_TRUE(rt) << (rt ? "" : rt.error().message);
  auto s = (*rt)->lock();
  // Raised from the 2 in the file to one past the highest id, 4 + 1, so a new terminal cannot get
  // an id that is in use.
  EXPECT_EQ(s->registry.next_id, 5u);
  EXPECT_FALSE(s->registry.holder);
  ASSERT_EQ(s->registry.terminals.size(), 1u);
  EXPECT_EQ(s->registry.terminals.at(4).finished_ms, 4000u);
  ASSERT_EQ(s->docs.size(), 2u);
  EXPECT_EQ(s->docs.at("b").version, 2u);
  ASSERT_EQ(s->machines.size(), 2u);
  // Machines keep the order of the file; sorting by name would put alpha first.
  EXPECT_EQ(s->machines[0].name, "zeta");
  EXPECT_FALSE(s->machines[0].via);
  EXPECT_FALSE(s->machines[0].temporary);
  EXPECT_FALSE(s->machines[0].session);
  EXPECT_EQ(s->machines[1], (api::Machine{"alpha", "cmd", true, true, "s", "1", "ah", "0.2"}));
  ASSERT_EQ(s->peers.size(), 2u);
  EXPECT_EQ(s->peers.at("p2").name, "two");
  EXPECT_TRUE(s->peers.at("p2").outbox.empty());
  EXPECT_EQ(s->peers.at("p1").calls_me, "desk");
  EXPECT_EQ(s->peers.at("p1").outbox.size(), 1u);
}

TEST(LoadState, BadDocumentsAreMovedAside) {
  Folder f;
  f.write("docs.json", "[]");
  // Already there so that the move has to replace it rather than fail or pick another name.
  f.write("docs.json.bad", "an older one");
  testing::internal::CaptureStderr();
  auto rt = load(f.paths(), "c0ffee", "desk", at(5000), FakeLinks().fn());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rt) << (rt ? "" : rt.error().message);
  // The whole of stderr is compared, so a second message would fail the test as well. The load
  // itself goes on with empty documents.
  EXPECT_EQ(err, "core: cannot load documents, starting empty: " + f.state("docs.json") +
                     ": invalid type: sequence, expected a map at line 1 column 0\n");
  EXPECT_FALSE(f.dir.exists("state/docs.json"));
  EXPECT_EQ(f.dir.read("state/docs.json.bad"), "[]");
  EXPECT_TRUE((*rt)->lock()->docs.empty());
}

TEST(LoadState, HoldersLinkedInOrderAndAnUnlinkedOnesTerminalsWait) {
  Folder f;
  // b is created before a, so creation order cannot pass for sorted order. w.sock and the .lock
  // file are there to be passed over.
  for (const char* name : {"w.holder.sock", "w.holder.0000000b.sock", "w.holder.0000000a.sock", "w.sock",
                           "w.holder.sock.lock"})
    f.dir.write(std::string("run/") + name, "");
  const std::string a = f.dir / "run/w.holder.0000000a.sock", b = f.dir / "run/w.holder.0000000b.sock";
  // Terminal 1 names its holder A. Terminal 2 names none, so the registry's B counts as its
  // holder. Terminal 3 is finished and needs no holder.
  f.write("terminals.json", R"({"next_id":4,"holder":"B","terminals":{"1":)" + terminal_json(1, R"("holder":"A")") +
                                R"(,"2":)" + terminal_json(2, "") + R"(,"3":)" + terminal_json(3, finished(4000)) + "}}");
  FakeLinks links;
  links.answers[a] = links_as("A", {1});
  links.answers[b] = [](const std::shared_ptr<Runtime>&) {
    return CandidateLink{CandidateLink::Outcome::Failed, {}, "holder sent no welcome"};
  };
  testing::internal::CaptureStderr();
  auto rt = load(f.paths(), "c0ffee", "desk", at(5000), links.fn());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rt) << (rt ? "" : rt.error().message);
  // Sockets with an id come first, sorted by name, and the plain w.holder.sock last. That one has
  // no answer here, and its default result adds no line to stderr.
  EXPECT_EQ(links.asked, (std::vector<std::string>{a, b, f.dir / "run/w.holder.sock"}));
  EXPECT_EQ(err, "core: cannot link holder " + b + ": holder sent no welcome\n");
  auto s = (*rt)->lock();
  EXPECT_TRUE(s->registry.terminals.at(1).live());
  EXPECT_TRUE(s->registry.terminals.at(2).live());  // its holder (the registry's) may be b's
  // B is the only holder a live terminal still needs, and b the only socket that failed, so the
  // two are put together. A did link and is not listed.
  EXPECT_EQ(s->unlinked_holders, (std::map<std::string, std::string>{{"B", b}}));
}

TEST(LoadState, TerminalsNoHolderReportedEndKeptOnesWait) {
  Folder f;
  f.dir.write("run/w.holder.0000000a.sock", "");
  const std::string a = f.dir / "run/w.holder.0000000a.sock";
  f.write("terminals.json",
          R"({"next_id":7,"holder":"A","terminals":{"1":)" + terminal_json(1, "") +  // adopted
              R"(,"2":)" + terminal_json(2, R"("holder":"A")") +                    // A did not report it
              R"(,"3":)" + terminal_json(3, R"("keep":true,"holder":"gone","pid":41)") +
              R"(,"4":)" + terminal_json(4, R"("holder":"gone","reason":"spawn_pending")") +
              R"(,"5":)" + terminal_json(5, finished(4000)) +
              R"(,"6":)" + terminal_json(6, R"("holder":"gone","rm":true)") + "}}");
  FakeLinks links;
  // The only socket links, so no failed candidate is left that might still run the other
  // terminals. That is why they end here, while terminal 2 of the test above stays live.
  links.answers[a] = links_as("A", {1});
  auto rt = load(f.paths(), "c0ffee", "desk", at(5000), links.fn());
  ASSERT_TRUE(rt) << (rt ? "" : rt.error().message);
  auto s = (*rt)->lock();
  const auto& terms = s->registry.terminals;
  EXPECT_TRUE(terms.at(1).live());
  // Terminal 2 names A, which linked but took over only 1; terminal 4 names a holder with no
  // socket, and its spawn_pending gives way to the new reason. Both finish at the injected 5000,
  // with neither code nor signal since no exit was seen.
  for (uint32_t id : {2u, 4u}) {
    SCOPED_TRACE(id);
    const Terminal& t = terms.at(id);
    EXPECT_FALSE(t.live());
    EXPECT_EQ(t.reason, EndReason::StoppedByRestart);
    EXPECT_EQ(t.finished_ms, 5000u);
    EXPECT_FALSE(t.exit_code);
    EXPECT_FALSE(t.signal);
  }
  // Kept: still live without a program, a new shell scheduled.
  const Terminal& kept = terms.at(3);
  // `keep` makes the difference from 2 and 4: the record stays live and loses its old pid 41, and
  // the reason tells why it has no program. The restart time lies after the load's 5000, so the
  // shell is not due at once.
  EXPECT_TRUE(kept.live());
  EXPECT_EQ(kept.reason, EndReason::StoppedByRestart);
  EXPECT_FALSE(kept.pid);
  EXPECT_GT(kept.restart_after_ms, 5000u);
  EXPECT_EQ(terms.at(5).finished_ms, 4000u);
  EXPECT_FALSE(terms.contains(6));  // rm, and no parent waits for it
  EXPECT_TRUE(s->unlinked_holders.empty());
  // Let go of before the wait, which works on the same runtime.
  s.unlock();
  ASSERT_TRUE(await_persisted_blocking(**rt));
  EXPECT_NE(f.dir.read("state/terminals.json").find(R"("reason":"stopped_by_restart")"), std::string::npos);
}

TEST(LoadState, ExecMarkersSweptAtLoad) {
  Folder f;
  // One name has the shape of a marker and the other does not; the sweep must clear both.
  f.write("execs/0-00000000000000000000000000000000", "");
  f.write("execs/other", "");
  auto rt = load(f.paths(), "c0ffee", "desk", at(5000), FakeLinks().fn());
  ASSERT_TRUE(rt) << (rt ? "" : rt.error().message);
  // Polled, because the sweep may still be going on when load returns.
  EXPECT_TRUE(test::eventually([&] { return running_execs().load() == 0 && f.dir.listing("state/execs").empty(); }));
}

TEST(LoadState, RetentionAtLoad) {
  Folder f;
  // With the clock at 5000 and retention set to 1000 ms, terminal 2 has been finished for 4000 ms
  // and goes, while terminal 3, finished for 500 ms, stays.
  f.write("terminals.json", R"({"next_id":4,"terminals":{"2":)" + terminal_json(2, finished(1000)) + R"(,"3":)" +
                                terminal_json(3, finished(4500)) + "}}");
  f.write("screens/t2.snap", "old screen");
  ::setenv("ZC_RETAIN_MS", "1000", 1);
  // The retention variable is set for the whole process, so it is set just around this call and
  // removed before the first assertion can leave the test; otherwise later tests would inherit it.
  auto rt = load(f.paths(), "c0ffee", "desk", at(5000), FakeLinks().fn());
  ::unsetenv("ZC_RETAIN_MS");
  ASSERT_TRUE(rt) << (rt ? "" : rt.error().message);
  {
    // The block ends the lock before the wait for the save below.
    auto s = (*rt)->lock();
    EXPECT_EQ(s->registry.terminals.size(), 1u);
    EXPECT_TRUE(s->registry.terminals.contains(3));
  }
  // The saved screen goes together with its record, so no snapshot is left behind for an id that
  // no longer exists.
  EXPECT_FALSE(f.dir.exists("state/screens/t2.snap"));
  ASSERT_TRUE(await_persisted_blocking(**rt));
  // The removal also has to reach the disk, or the next start would read terminal 2 again.
  EXPECT_EQ(f.dir.read("state/terminals.json").find(R"("2":)"), std::string::npos);
}

}  // namespace
}  // namespace zc::runtime
