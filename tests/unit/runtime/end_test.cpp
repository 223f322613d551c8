// Program ends: the reason each way of ending gets, what the record becomes, the events and
// notices that follow, the kept terminal's back-off and the screen file.
#include <filesystem>

#include "platform/proc.hpp"
#include "runtime/end.hpp"
#include "runtime/live.hpp"
#include "runtime/saved_screen.hpp"
#include "unit/runtime/life_fixture.hpp"

namespace zc::runtime::test_life {
namespace {

struct ProgramEnd : LifeFixture {};

// Writes a missing reason as "null", so a table row can be compared with plain text.
std::string reason_of(const Terminal& t) { return t.reason ? std::string(json::enum_word(*t.reason)) : "null"; }

// The reasons have a fixed rank: a kill comes before stopping, stopping before a host shutdown,
// and only then does the way the program ended count. A kept terminal stays live unless it was
// killed or exited by itself with a code. Without `keep` even a signal reads "exited".
TEST_F(ProgramEnd, ReasonTable) {
  struct Case {
    const char* name;
    bool keep;
    // Set on the one terminal, while `stopping` belongs to the whole runtime and `shutdown` is
    // what the host is said to be doing.
    bool killing;
    bool stopping;
    bool shutdown;
    std::optional<int32_t> code;
    std::optional<int32_t> signal;
    const char* reason;
    // True means lost: the record stays live and waits for a restart. False means finished.
    bool live_after;
  };
  const Case cases[] = {
      {"exit code", false, false, false, false, 0, {}, "exited", false},
      {"signal without keep", false, false, false, false, {}, 9, "exited", false},
      {"kept exit code", true, false, false, false, 1, {}, "exited", false},
      {"kept signal", true, false, false, false, {}, 15, "signaled", true},
      {"kept killed", true, true, false, false, {}, 1, "killed", false},
      {"killing wins over stopping", false, true, true, true, 0, {}, "killed", false},
      {"stopping", false, false, true, false, 0, {}, "server_stop", false},
      {"kept stopping", true, false, true, false, 0, {}, "server_stop", true},
      {"stopping before shutdown", true, false, true, true, 0, {}, "server_stop", true},
      {"shutdown", false, false, false, true, {}, 15, "host_shutdown", false},
      {"kept shutdown", true, false, false, true, 0, {}, "host_shutdown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t id = add({.keep = c.keep});
    {
      auto s = rt->lock();
      if (c.killing) s->lives[id].killing = true;
      s->stopping = c.stopping;
    }
    shutting_down = c.shutdown;
    auto events = subscribe();
    end(id, c.code, c.signal);
    Terminal t = record(id);
    EXPECT_EQ(reason_of(t), c.reason);
    EXPECT_EQ(t.live(), c.live_after);
    // Code and signal are recorded as given, also for a terminal that is only lost.
    EXPECT_EQ(t.exit_code, c.code);
    EXPECT_EQ(t.signal, c.signal);
    // The end uses up the mark. Left behind, it would make a later end read as a kill.
    EXPECT_FALSE(rt->lock()->lives[id].killing);
    // One event for each end, "lost" or "finished", never both.
    EXPECT_EQ(types(drain(events)), std::vector<std::string>{c.live_after ? "lost" : "finished"});
    // The holder is told to let go of the terminal, whatever the reason.
    auto f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, hp::HolderFrameKind::Close);
    EXPECT_EQ(f[0].id, id);
    if (c.live_after) {
      // A lost terminal has no program, so everything that described one is cleared, and the first
      // restart is due 1500 ms from now.
      EXPECT_FALSE(t.finished_ms);
      EXPECT_FALSE(t.holder);
      EXPECT_FALSE(t.pid);
      EXPECT_FALSE(t.program_started_ms);
      EXPECT_EQ(t.restart_delay_ms, 1500u);
      EXPECT_EQ(t.restart_after_ms, wall + 1500);
    } else {
      EXPECT_EQ(t.finished_ms, wall.load());
    }
    // Drops this round's subscriber, so the next round publishes only to its own.
    rt->lock()->events.subscribers.clear();
    rt->lock()->stopping = false;
  }
}

// Both kinds of end send the same four keys. A lost terminal has null as its finishing time,
// because its record is still live.
TEST_F(ProgramEnd, EndDataOfAFinishedAndOfALostTerminal) {
  const uint32_t plain = add();
  const uint32_t kept = add({.keep = true});
  auto events = subscribe();
  end(plain, 3, {});
  end(kept, {}, 9);
  auto got = drain(events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::write(*got[0].find("data")),
            R"({"exit_code":3,"finished_ms":1700000000000,"reason":"exited","signal":null})");
  EXPECT_EQ(json::write(*got[1].find("data")),
            R"({"exit_code":null,"finished_ms":null,"reason":"signaled","signal":9})");
  EXPECT_EQ(got[0].find("terminal")->as_string(), base::format_address(plain));
}

// An end while the status is "working" closes the turn as well, so turn 4 becomes 5. The status
// and turn events go out before the final one. A terminal that never reported a status gets the
// final event alone.
TEST_F(ProgramEnd, WorkingProgramEndsItsTurnBeforeItsEnd) {
  const uint32_t working = add();
  const uint32_t silent = add();
  {
    auto s = rt->lock();
    Terminal& t = s->registry.terminals.at(working);
    t.status = vt::Status{.state = "working"};
    // A second report under its own name. It has to go with the main status, so the event shows an
    // empty `records`.
    t.records["sub"] = vt::Status{.state = "idle"};
    t.turn = 4;
    t.first_task_turn = 4;
    t.status_ms = 1;
  }
  auto events = subscribe();
  wall += 5;
  end(working, 0, {});
  auto got = drain(events);
  EXPECT_EQ(types(got), (std::vector<std::string>{"status", "turn", "finished"}));
  EXPECT_EQ(json::write(*got[0].find("data")), R"({"records":{},"reported":false,"status":null})");
  EXPECT_EQ(json::write(*got[1].find("data")), R"({"state":null,"turn":5})");
  Terminal t = record(working);
  // One for the ended turn and one for the end itself; the status event adds none. The silent
  // terminal below therefore stands at 1.
  EXPECT_EQ(t.news, 2u);
  EXPECT_EQ(t.turn, 5u);
  EXPECT_FALSE(t.status);
  EXPECT_TRUE(t.records.empty());
  EXPECT_FALSE(t.first_task_turn);
  EXPECT_EQ(t.status_ms, wall.load());

  end(silent, 0, {});
  EXPECT_EQ(types(drain(events)), std::vector<std::string>{"finished"});
  EXPECT_EQ(record(silent).news, 1u);
  // No status was ever set, so there is no change whose time could be noted.
  EXPECT_FALSE(record(silent).status_ms);
}

TEST_F(ProgramEnd, ASecondEndChangesNothing) {
  const uint32_t id = add();
  {
    auto s = rt->lock();
    s->lives[id].killing = true;
  }
  end(id, {}, 1);
  Terminal first = record(id);
  auto events = subscribe();
  rt->lock()->lives[id].killing = true;
  // With the clock moved on, any field written again with the current time would show up in the
  // comparison below.
  wall += 1000;
  end(id, 0, {});
  EXPECT_EQ(record(id), first);
  EXPECT_TRUE(drain(events).empty());
  // An entry put there for a later kill stays.
  EXPECT_TRUE(rt->lock()->lives[id].killing);
  // An unknown id is no error.
  end(999, 0, {});
}

// The waits climb 1500, 3000, 6000, 12000, 30000, 60000 and stay at the top; a previous wait that
// is not on the ladder, such as 777, goes to the top too. A run of at least 10000 ms starts over:
// from 0 to 10000 gives 1500, from 1 to 10000 is one short and climbs to 30000. A start later than
// now does not count as a long run.
TEST(Backoff, Ladder) {
  struct Case {
    std::optional<uint64_t> started;
    uint64_t previous;
    uint64_t now;
    uint64_t delay;
  };
  const Case cases[] = {
      {{}, 0, 100, 1500},          {{}, 1500, 100, 3000},       {{}, 3000, 100, 6000},
      {{}, 6000, 100, 12000},      {{}, 12000, 100, 30000},     {{}, 30000, 100, 60000},
      {{}, 60000, 100, 60000},     {{}, 777, 100, 60000},       {0, 12000, 10000, 1500},
      {1, 12000, 10000, 30000},    {5000, 60000, 4000, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.previous << " " << c.now);
    EXPECT_EQ(restart_backoff_ms(c.started, c.previous, c.now), c.delay);
  }
}

TEST_F(ProgramEnd, KeptTerminalLostAgainAndAgainWaitsLonger) {
  const uint32_t id = add({.keep = true});
  // Puts a program back into the lost terminal by hand, lets it run for `run_ms`, kills it with
  // signal 9 and returns the next wait.
  auto rerun = [&](uint64_t run_ms) {
    {
      auto s = rt->lock();
      Terminal& t = s->registry.terminals.at(id);
      t.holder = kHolder;
      t.pid = 7;
      t.program_started_ms = wall.load();
    }
    wall += run_ms;
    end(id, {}, 9);
    Terminal t = record(id);
    EXPECT_TRUE(t.live());
    // The restart time counts from the moment of the loss, not from the start of the program.
    EXPECT_EQ(t.restart_after_ms, wall + t.restart_delay_ms);
    return t.restart_delay_ms;
  };
  wall += 100;
  end(id, {}, 9);  // the first loss
  EXPECT_EQ(record(id).restart_delay_ms, 1500u);
  EXPECT_EQ(rerun(500), 3000u);
  // 9999 ms is one short of a long run, so the wait still grows. The run of 10000 ms further down
  // brings it back to 1500.
  EXPECT_EQ(rerun(9999), 6000u);
  EXPECT_EQ(rerun(1), 12000u);
  EXPECT_EQ(rerun(2), 30000u);
  EXPECT_EQ(rerun(3), 60000u);
  EXPECT_EQ(rerun(4), 60000u);
  EXPECT_EQ(rerun(10000), 1500u);
  EXPECT_EQ(rerun(0), 3000u);
  // Still lost: its news counts, but nobody else hears of it.
  EXPECT_EQ(record(id).news, 9u);
  EXPECT_FALSE(rt->notes_rx->try_receive());
}

TEST_F(ProgramEnd, FinishedTerminalTellsNotesParentAndOtherMachines) {
  const uint32_t parent = add();
  // One parent lives here and the other is an address on another machine. That decides between a
  // note with the parent's id and one with the parent's address.
  const uint32_t child = add({.parent = base::format_address(parent), .notify = true});
  const uint32_t far_parent = add({.parent = "box/t9", .notify = true});
  {
    auto s = rt->lock();
    // Names of other machines that are told when this terminal ends. Each has its own outbox.
    s->registry.terminals.at(child).afar = {"zeta", "alpha"};
    s->registry.terminals.at(child).told_parent = true;
  }
  end(child, 0, {});
  end(child, 0, {});  // ignored: already finished
  end(far_parent, 0, {});
  std::vector<NoteMessage> notes;
  while (auto n = rt->notes_rx->try_receive()) notes.push_back(*n);
  // Two for each of the two ends, the parent's note first. The repeated end of `child` added none.
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].kind, NoteMessage::Kind::LocalParentNews);
  EXPECT_EQ(notes[0].id, parent);
  EXPECT_EQ(notes[1].kind, NoteMessage::Kind::ProgramEnded);
  EXPECT_EQ(notes[1].id, child);
  EXPECT_EQ(notes[2].kind, NoteMessage::Kind::RemoteParentNews);
  EXPECT_EQ(notes[2].address, "box/t9");
  EXPECT_EQ(notes[3].kind, NoteMessage::Kind::ProgramEnded);
  EXPECT_EQ(notes[3].id, far_parent);
  Terminal t = record(child);
  EXPECT_EQ(t.news, 1u);
  // Reset by the end, so the news of the end is not taken as already told to the parent.
  EXPECT_FALSE(t.told_parent);
  EXPECT_EQ(t.seen, 0u);  // told_parent only counts as seen for a live terminal

  // A second end of another terminal queues behind the first, per machine.
  const uint32_t other = add();
  rt->lock()->registry.terminals.at(other).afar = {"alpha"};
  end(other, 0, {});
  auto s = rt->lock();
  // The messages of `child` and `other` wait in the order of their ends. "zeta" was named only by
  // the first, so it holds one.
  ASSERT_EQ(s->machine_outbox["alpha"].size(), 2u);
  ASSERT_EQ(s->machine_outbox["zeta"].size(), 1u);
  // The address in the message starts with this core's id, so the other machine can tell whose
  // terminal it was.
  EXPECT_EQ(json::write(s->machine_outbox["alpha"][0]),
            R"({"jsonrpc":"2.0","method":"$/orphaned","params":{"parent":"core-id/)" + base::format_address(child) +
                R"("}})");
  EXPECT_EQ(s->machine_outbox["alpha"][1].find("params")->find("parent")->as_string(),
            "core-id/" + base::format_address(other));
}

TEST_F(ProgramEnd, ForegroundLeavesItsFolderBehind) {
  const uint32_t id = add();
  // The foreground program's folder is the last place known. It moves to `last_cwd` before the
  // foreground is cleared and would be lost otherwise.
  rt->lock()->registry.terminals.at(id).foreground = api::Foreground{5, "vim", {"vim"}, "/srv/work"};
  end(id, 0, {});
  Terminal t = record(id);
  EXPECT_FALSE(t.foreground);
  EXPECT_EQ(t.last_cwd, "/srv/work");
}

// `rm` removes a terminal once it has finished, after its "finished" event. If its parent is
// waiting for it, the record has to stay so that the waiter can still read the result.
TEST_F(ProgramEnd, RmRemovesAtOnceUnlessTheParentIsWaiting) {
  const uint32_t parent = add();
  const uint32_t alone = add({.rm = true});
  const uint32_t awaited = add({.parent = base::format_address(parent), .rm = true});
  const uint32_t kept = add({.keep = true, .rm = true});
  // Counts waiters under the waiting terminal's address and the awaited id. One is enough to hold
  // back the removal.
  rt->lock()->waiters[{base::format_address(parent), awaited}] = 1;
  auto events = subscribe();
  end(alone, 0, {});
  EXPECT_FALSE(exists(alone));
  EXPECT_EQ(types(drain(events)), (std::vector<std::string>{"finished", "removed"}));
  end(awaited, 0, {});
  EXPECT_TRUE(exists(awaited));
  EXPECT_FALSE(record(awaited).live());
  end(kept, {}, 9);  // lost, not finished: stays
  EXPECT_TRUE(exists(kept));
}

TEST_F(ProgramEnd, RegistryIsSavedAndWaitersWoken) {
  const uint32_t id = add();
  const uint64_t before = rt->changed.generation();
  end(id, 7, {});
  // The generation must have moved on, because that is how waiters notice the change.
  EXPECT_GT(rt->changed.generation(), before);
  // Saving happens in the background, so the file may be read only after this wait.
  ASSERT_TRUE(await_persisted_blocking(*rt));
  auto saved = load_registry(dir.path() + "/terminals.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->terminals.at(id).exit_code, 7);
  EXPECT_EQ(saved->terminals.at(id).state, TerminalState::Finished);
}

// ---- screen files ----

struct Screens : LifeFixture {
  // The emulator is put straight into the live state, so an end has a screen to save without any
  // output from a holder.
  uint32_t add_with_screen(const std::string& text) {
    const uint32_t id = add();
    auto e = vt::Emulator::create(40, 5);
    e.write(text);
    rt->lock()->lives[id].emulator.emplace(std::move(e));
    return id;
  }
  std::string snap(uint32_t id) { return screen_snapshot_path(dir.path(), id); }
  std::optional<std::string> saved_text(uint32_t id) { return saved_screen_text(dir.path(), dir.path() + "/none.toml", id); }
};

TEST_F(Screens, EndSavesTheScreenAndDropsTheEmulator) {
  const uint32_t id = add_with_screen("old words");
  // What the relay still held back reaches the screen before it is saved.
  rt->lock()->lives[id].relay.emplace().pending = "\x1b[2J\x1b[Hhello from the end";
  // The held-back bytes clear the screen and then write, so the saved text must show the new words
  // and none of the old ones.
  end(id, 0, {});
  EXPECT_FALSE(rt->lock()->lives[id].emulator.has_value());
  EXPECT_FALSE(rt->lock()->lives[id].relay.has_value());
  // The emulator is gone as soon as the end returns, but the file is written later by a queue.
  // Tests have to wait here before they look at the disk.
  ASSERT_TRUE(await_screen_files(*rt, Clock::now() + 10s));
  auto text = saved_text(id);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("hello from the end"), std::string::npos) << *text;
  EXPECT_EQ(text->find("old words"), std::string::npos) << *text;
}

TEST_F(Screens, QueuedFilesAreWrittenBeforeTheRuntimeGoes) {
  const uint32_t id = add_with_screen("last words");
  end(id, 0, {});
  // There is no wait before this on purpose of the check: tearing down the runtime has to finish
  // the queued writes itself.
  rt.reset();
  auto text = saved_text(id);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("last words"), std::string::npos);
}

TEST_F(Screens, FailedWriteLogsAndDeletesTheOlderFile) {
  const uint32_t id = add_with_screen("new screen");
  std::filesystem::create_directories(dir.path() + "/screens");
  // A file from an earlier life. If it stayed after the failed write, it would be shown as the
  // screen of this end.
  test::write_file(snap(id), "an older screen");
  // The temporary file's place is taken by a folder, so the write cannot happen.
  std::filesystem::create_directories(platform::replace_extension(snap(id), "tmp"));
  testing::internal::CaptureStderr();
  end(id, 0, {});
  ASSERT_TRUE(await_screen_files(*rt, Clock::now() + 10s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("core: cannot save screen of " + base::format_address(id) + ": "), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(snap(id)));
  // A screen that could not be saved does not change how the end is recorded.
  EXPECT_EQ(record(id).reason, EndReason::Exited);
}

TEST_F(Screens, WriteForARemovedTerminalIsDropped) {
  const uint32_t id = add_with_screen("gone soon");
  {
    auto s = rt->lock();
    // Both calls run under one lock, so the terminal is already removed when anyone else gets to
    // see the state. Its queued write may then leave neither the file nor the temporary one.
    end_program(*rt, *s, id, {0, {}});
    remove_terminal(*rt, *s, id);
  }
  ASSERT_TRUE(await_screen_files(*rt, Clock::now() + 10s));
  EXPECT_FALSE(std::filesystem::exists(snap(id)));
  EXPECT_FALSE(std::filesystem::exists(platform::replace_extension(snap(id), "tmp")));
}

// A link planted in the place of the screens folder is never written or read through: the write
// fails with the link named, and a screen file behind it is never taken for the terminal's.
TEST_F(Screens, ALinkedScreensFolderIsNeitherWrittenNorReadThrough) {
  const uint32_t id = add_with_screen("kept at home");
  test::TempDir outside;
  const std::string file = base::format_address(id) + ".snap";
  {
    // A screen of that terminal, saved where the link points.
    auto e = vt::Emulator::create(40, 5);
    e.write("planted screen");
    // A valid snapshot under the right name, so the link is the only thing that can keep it from
    // being read.
    test::write_file(outside / file, *e.snapshot());
  }
  std::filesystem::create_symlink(outside.path(), dir.path() + "/screens");
  // Checked before the end as well: reading has to refuse the link by itself, without a failed
  // write before it.
  EXPECT_FALSE(saved_text(id));
  testing::internal::CaptureStderr();
  end(id, 0, {});
  ASSERT_TRUE(await_screen_files(*rt, Clock::now() + 10s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("core: cannot save screen of " + base::format_address(id) + ": " + dir.path() +
                     "/screens: it is a symbolic link"),
            std::string::npos)
      << err;
  // The folder behind the link still holds just the planted file, with no temporary file next to
  // it.
  EXPECT_EQ(outside.listing(), file);
  EXPECT_FALSE(saved_text(id));
  // The plain write function refuses too, so the check does not depend on the queue.
  EXPECT_FALSE(write_snapshot_file(dir.path(), id, "bytes"));
  EXPECT_EQ(outside.listing(), file);
}

TEST_F(Screens, WritesKeepTheirOrder) {
  // A kept terminal that ends twice: the file holds the later screen.
  const uint32_t id = add({.keep = true});
  for (const char* text : {"first life", "second life"}) {
    auto e = vt::Emulator::create(40, 5);
    e.write(text);
    auto s = rt->lock();
    Terminal& t = s->registry.terminals.at(id);
    // The first end cleared holder and pid. They are set again so that the second end finds a
    // running program and is not ignored.
    t.holder = kHolder;
    t.pid = 1;
    s->lives[id].emulator.emplace(std::move(e));
    // Signal 9 on a kept terminal means lost, not finished, which is why the same id can end
    // twice. Two writes for one file are then queued, and the later one has to land last.
    end_program(*rt, *s, id, {{}, 9});
  }
  ASSERT_TRUE(await_screen_files(*rt, Clock::now() + 10s));
  auto text = saved_text(id);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("second life"), std::string::npos);
}

TEST(HostShutdown, DefaultPredicateReadsTheNologinMarker) {
  // Compares with the marker itself and not with a fixed value, so the test holds whatever state
  // the host is in.
  EXPECT_EQ(platform::host_shutting_down(), std::filesystem::exists("/run/nologin"));
}

}  // namespace
}  // namespace zc::runtime::test_life
