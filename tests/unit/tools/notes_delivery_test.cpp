// Typing notes into a parent: one paste and one Enter of everything pending, the refusals that
// leave everything pending, the quiet period, the watcher's one task per parent and the end of the
// children that die with their parent.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "runtime/foreground.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "runtime/saved_screen.hpp"
#include "support/eventually.hpp"
#include "support/typing_fixture.hpp"
#include "tools/notes/notes.hpp"

namespace zc::tools::notes {
namespace {

using namespace std::chrono_literals;
using runtime::Terminal;
using runtime::TerminalState;

TEST(QuietFrom, Table) {
  const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::duration::max() / 4);
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::optional<double>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, 3000ms}, {0.5, 500ms}, {0.0, 0ms}, {-1.0, 0ms}, {-inf, 0ms},
      {std::nan(""), 0ms},    {2.0, 2000ms}, {inf, cap}, {1e300, cap},
  };
  for (const auto& [seconds, want] : cases)
    EXPECT_EQ(quiet_from(seconds, 3000ms), want) << (seconds ? std::to_string(*seconds) : "unset");
  // A huge knob is bounded the same way, and a deadline that far out still fits.
  EXPECT_EQ(quiet_from(std::nullopt, std::chrono::milliseconds::max()), cap);
  EXPECT_GT(runtime::Clock::now() + cap, runtime::Clock::now());
}

// The process group of the agent that reported, and one of the shell it exits back to.
constexpr int32_t kAgentGroup = 4242;
constexpr int32_t kShellGroup = 5151;

struct Notes : test::TypingFixture {
  // What the fake holder answers to foreground queries.
  std::atomic<int32_t> front{kAgentGroup};
  std::atomic<bool> answering{true};
  std::thread responder;

  void SetUp() override {
    test::TypingFixture::SetUp();
    knob("ZC_QUIET_MS", "0");
    // Answers every foreground query the way the frame reader does, a little later.
    responder = std::thread([this] {
      while (answering) {
        {
          auto s = rt->lock();
          for (auto& [id, live] : s->lives)
            if (!live->holder_replies.empty() || live->status_group_asked)
              runtime::foreground_answered(*rt, *s, id, front.load());
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void TearDown() override {
    answering = false;
    responder.join();
    test::TypingFixture::TearDown();
  }

  // An agent parent at t1 that reported, is idle and runs in front.
  uint32_t parent(const std::function<void(Terminal&)>& shape = {}) {
    return live([&](Terminal& t) {
      t.reported = true;
      t.status = vt::Status{.state = "idle"};
      t.status_group = kAgentGroup;
      if (shape) shape(t);
    });
  }
  // A child of t1 with one news not yet told.
  uint32_t child(const std::function<void(Terminal&)>& shape) {
    return add([&](Terminal& t) {
      t.parent = "t1";
      t.notify = true;
      t.news = 1;
      shape(t);
    });
  }
  static void blocked(Terminal& t) {
    t.reported = true;
    t.status = vt::Status{.state = "blocked", .kind = "permission"};
  }
  // A plain program that exited with `code` after printing `screen`, its snapshot on disk.
  uint32_t plain_child(int code, std::string_view screen) {
    const uint32_t id = child([&](Terminal& t) {
      t.state = TerminalState::Finished;
      t.exit_code = code;
    });
    vt::Emulator e = vt::Emulator::create(80, 24);
    e.write(screen);
    EXPECT_TRUE(runtime::write_snapshot_file(dir.path(), id, *e.snapshot()));
    return id;
  }
  void config(const std::string& text) { std::ofstream(dir.path() + "/config.toml") << text; }
  uint64_t noted(uint32_t id) { return record(id)->noted; }
  Result<bool> attempt(uint32_t id) { return start(type_into_terminal(rt, id)).get(); }
};

TEST_F(Notes, OnePasteOfEverythingPendingThenEnter) {
  const uint32_t p = parent();
  printed(p, "\x1b[?2004h");
  const uint32_t plain = plain_child(1, "$ make\r\nE1\r\n");
  const uint32_t blocker = child([](Terminal& t) {
    blocked(t);
    t.name = "review";
  });
  rt->lock()->lives[p].received_notes = {"<zc>box/t4 exited (exit 0). Read: zc read box/t4</zc>\r", "second\x03"};

  Result<bool> r = attempt(p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(next_input(p),
            "\x1b[200~<zc>t2 exited (exit 1). Last lines:\n$ make\nE1\nRead: zc read t2</zc>\n"
            "<zc>t3 review is blocked (permission). See: zc read t3</zc>\n"
            "<zc>box/t4 exited (exit 0). Read: zc read box/t4</zc>\nsecond\x1b[201~");
  EXPECT_EQ(next_input(p), "\r");
  EXPECT_EQ(noted(plain), 1u);
  EXPECT_EQ(noted(blocker), 1u);
  EXPECT_TRUE(rt->lock()->lives[p].received_notes.empty());
  // Everything told: the next attempt types nothing.
  r = attempt(p);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(queued_inputs().empty());
}

TEST_F(Notes, WithoutBracketedPasteTheTextGoesBareAndTheEndMarkerNeverGoesIn) {
  const uint32_t p = parent();
  child([](Terminal& t) {
    t.reported = true;
    t.status = vt::Status{.state = "error", .msg = "bad \x1b[201~ input"};
  });
  ASSERT_TRUE(attempt(p));
  EXPECT_EQ(next_input(p), "<zc>t2 hit an error: bad [201~ input. See: zc read t2</zc>");
  EXPECT_EQ(next_input(p), "\r");
}

TEST_F(Notes, NewsDuringTheTypingStaysUnnoted) {
  const uint32_t p = parent();
  const uint32_t c = child(blocked);
  auto done = start(type_into_terminal(rt, p));
  ASSERT_TRUE(next_input(p));
  rt->lock()->registry.terminals.at(c).news = 2;
  ASSERT_TRUE(done.get());
  EXPECT_EQ(noted(c), 1u);
  EXPECT_EQ(children_with_news(*rt->lock(), "t1"), std::vector<uint32_t>{c});
}

// A plain program that became due after the attempt read the snapshots is not composed without
// its last lines: it waits for the next attempt, which reads them.
TEST_F(Notes, APlainChildDueTooLateForTheSnapshotReadWaitsForTheNextAttempt) {
  const uint32_t p = parent();
  const uint32_t agent = child(blocked);
  rt->lock()->lives[p].received_notes = {"r"};
  std::shared_ptr<runtime::InputLock> entry = run::input_lock_entry(*rt->lock(), p);
  auto held = start(runtime::InputLock::acquire(entry)).get();

  auto done = start(type_into_terminal(rt, p));
  // The received texts are taken after the snapshots were read; the attempt now waits for the lock.
  ASSERT_TRUE(test::eventually([&] { return rt->lock()->lives[p].received_notes.empty(); }));
  const uint32_t late = plain_child(3, "L1\r\n");
  held.release();
  ASSERT_TRUE(done.get());
  EXPECT_EQ(next_input(p), "<zc>t2 is blocked (permission). See: zc read t2</zc>\nr");
  EXPECT_EQ(next_input(p), "\r");
  EXPECT_EQ(noted(agent), 1u);
  EXPECT_EQ(noted(late), 0u);

  Result<bool> again = attempt(p);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(next_input(p), "<zc>t3 exited (exit 3). Last lines:\nL1\nRead: zc read t3</zc>");
  EXPECT_EQ(noted(late), 1u);
}

struct Refusal {
  const char* what;
  std::function<void(Terminal&)> shape;  // of the parent; none: no parent at all
  std::string kind;
  std::string message;
  std::string hint;
  int32_t front = kAgentGroup;  // what its holder says runs in front
};

TEST_F(Notes, RefusalsTypeNothingAndLeaveEverythingPending) {
  const Refusal cases[] = {
      {"no parent", {}, "finished", "t1 has finished", "zc read t1"},
      {"finished", [](Terminal& t) { t.state = TerminalState::Finished; }, "finished", "t1 has finished",
       "zc read t1"},
      {"lost, waiting for its shell",
       [](Terminal& t) {
         t.pid.reset();
         t.reason = runtime::EndReason::HolderLost;
       },
       "unavailable", "t1 is lost, waiting for its new shell", "retry after the restarted event"},
      {"never reported", [](Terminal& t) { t.reported = false; t.status.reset(); }, "busy", "the parent got busy", ""},
      {"blocked", blocked, "busy", "the parent got busy", ""},
      // For its notes, a parent whose reporter is not in front never reported: its shell would
      // run what the notes say (the received texts of other cores included).
      {"its agent exited back to its shell", [](Terminal&) {}, "busy", "the parent got busy", "",
       kShellGroup},
      {"its holder has no answer", [](Terminal&) {}, "busy", "the parent got busy", "", -1},
      {"no answer yet since its status changed", [](Terminal& t) { t.status_group.reset(); }, "busy",
       "the parent got busy", ""},
  };
  for (const Refusal& c : cases) {
    front = c.front;
    {
      auto s = rt->lock();
      s->registry = {};
      s->lives.clear();
    }
    if (c.shape) parent(c.shape);
    else rt->lock()->registry.next_id = 2;
    const uint32_t kid = child(blocked);
    rt->lock()->lives[1].received_notes = {"a", "b"};

    Result<bool> r = attempt(1);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_EQ(r.error().hint, c.hint) << c.what;
    EXPECT_EQ(r.error().code, -32000) << c.what;
    EXPECT_EQ(noted(kid), 0u) << c.what;
    EXPECT_EQ(rt->lock()->lives[1].received_notes, (std::vector<std::string>{"a", "b"})) << c.what;
    EXPECT_TRUE(queued_inputs().empty()) << c.what;
  }
}

// The holder is asked once the attempt has the parent's input, right before typing: an agent
// that exits while another input holds the note back leaves nothing to type into its shell.
TEST_F(Notes, WhoIsInFrontIsAskedOnceTheInputIsTheNotes) {
  const uint32_t p = parent();
  const uint32_t c = child(blocked);
  rt->lock()->lives[p].received_notes = {"r"};
  std::shared_ptr<runtime::InputLock> entry = run::input_lock_entry(*rt->lock(), p);
  auto held = start(runtime::InputLock::acquire(entry)).get();
  auto done = start(type_into_terminal(rt, p));
  ASSERT_TRUE(test::eventually([&] { return rt->lock()->lives[p].received_notes.empty(); }));
  front = kShellGroup;
  held.release();
  Result<bool> r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "busy");
  EXPECT_TRUE(queued_inputs().empty());
  EXPECT_EQ(noted(c), 0u);
  EXPECT_EQ(rt->lock()->lives[p].received_notes, std::vector<std::string>{"r"});
}

TEST_F(Notes, TheConfiguredQuietPeriodOverridesTheKnobAndANegativeOneIsZero) {
  // A person typed just now and the knob asks for ten minutes of quiet: only the setting lets the
  // note go now.
  knob("ZC_QUIET_MS", "600000");
  config("notes_quiet = -1.0\n");
  const uint32_t p = parent();
  rt->lock()->lives[p].typing.last_typed = runtime::Clock::now();
  child(blocked);
  auto done = start(type_into_terminal(rt, p));
  EXPECT_TRUE(next_input(p));
  EXPECT_TRUE(next_input(p));
  ASSERT_TRUE(done.get());
}

// ---- the watcher ------------------------------------------------------------------------------

struct Watcher : Notes {
  std::future<void> watching;
  void SetUp() override {
    Notes::SetUp();
    auto rx = take_receiver(*rt);
    ASSERT_TRUE(rx);
    watching = start(watch_children(rt, std::move(*rx)));
  }
  void news(uint32_t parent_id) { rt->notes_tx.send({runtime::NoteMessage::Kind::LocalParentNews, parent_id, {}}); }
  bool delivering(uint32_t id) { return rt->lock()->lives[id].notes_delivering; }
};

TEST_F(Watcher, TheReceiverIsHandedOutOnce) {
  EXPECT_FALSE(take_receiver(*rt));
}

TEST_F(Watcher, OneTaskPerParentTypesOnceAndEndsWhenNothingIsLeft) {
  const uint32_t p = parent();
  const uint32_t a = child(blocked);
  const uint32_t b = child(blocked);
  news(p);
  news(p);
  EXPECT_EQ(next_input(p),
            "<zc>t2 is blocked (permission). See: zc read t2</zc>\n<zc>t3 is blocked (permission). See: zc read t3</zc>");
  EXPECT_EQ(next_input(p), "\r");
  ASSERT_TRUE(test::eventually([&] { return !delivering(p); }));
  EXPECT_TRUE(queued_inputs().empty());
  EXPECT_EQ(noted(a), 1u);
  EXPECT_EQ(noted(b), 1u);
}

TEST_F(Watcher, ABlockedParentGetsItsNotesOnceItLeavesBlocked) {
  const uint32_t p = parent(blocked);
  child(blocked);
  news(p);
  ASSERT_TRUE(test::eventually([&] { return delivering(p); }));
  EXPECT_FALSE(next_input(p, 300ms));
  {
    auto s = rt->lock();
    s->registry.terminals.at(p).status = vt::Status{.state = "working"};
  }
  rt->changed.notify();
  EXPECT_EQ(next_input(p), "<zc>t2 is blocked (permission). See: zc read t2</zc>");
}

// A parent whose agent exited back to its shell takes nothing; its notes go once an agent runs
// in front of it again: a new one that reports, or the one that reported, brought back.
TEST_F(Watcher, NotesWaitWhileTheReporterIsOutOfFront) {
  struct Road {
    const char* what;
    std::function<void(uint32_t)> back;
  };
  const Road roads[] = {
      {"a new agent reports",
       [this](uint32_t p) {
         front = 6000;
         auto s = rt->lock();
         runtime::ask_status_group(*rt, *s, p);
       }},
      {"the agent that reported is in front again",
       [this](uint32_t p) {
         front = kAgentGroup;
         auto s = rt->lock();
         runtime::store_foreground(*rt, *s, p, api::Foreground{kAgentGroup, "fa", {"fa"}, "/"});
       }},
  };
  for (const Road& road : roads) {
    front = kShellGroup;
    const uint32_t p = parent();
    const std::string address = base::format_address(p);
    const uint32_t c = child([&](Terminal& t) {
      blocked(t);
      t.parent = address;
    });
    news(p);
    ASSERT_TRUE(test::eventually([&] { return delivering(p); })) << road.what;
    EXPECT_FALSE(next_input(p, 300ms)) << road.what;
    EXPECT_EQ(noted(c), 0u) << road.what;
    road.back(p);
    EXPECT_EQ(next_input(p), "<zc>" + base::format_address(c) + " is blocked (permission). See: zc read " +
                                 base::format_address(c) + "</zc>")
        << road.what;
    EXPECT_EQ(next_input(p), "\r") << road.what;
    EXPECT_TRUE(test::eventually([&] { return !delivering(p); })) << road.what;
    EXPECT_EQ(noted(c), 1u) << road.what;
  }
}

TEST_F(Notes, WithNotesOffTheTaskTypesNothingAndEnds) {
  config("notes = false\n");
  const uint32_t p = parent();
  const uint32_t c = child(blocked);
  rt->lock()->lives[p].received_notes = {"kept"};
  rt->lock()->lives[p].notes_delivering = true;
  start(deliver_local_task(rt, p)).get();
  EXPECT_FALSE(rt->lock()->lives[p].notes_delivering);
  EXPECT_TRUE(queued_inputs().empty());
  EXPECT_EQ(noted(c), 0u);
  EXPECT_EQ(rt->lock()->lives[p].received_notes, std::vector<std::string>{"kept"});
}

TEST_F(Notes, TheTaskTypesUntilNothingIsLeftAndEndsForAParentThatIsGone) {
  const uint32_t p = parent();
  const uint32_t c = child(blocked);
  rt->lock()->lives[p].notes_delivering = true;
  start(deliver_local_task(rt, p)).get();
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"<zc>t2 is blocked (permission). See: zc read t2</zc>", "\r"}));
  EXPECT_EQ(noted(c), 1u);
  EXPECT_FALSE(rt->lock()->lives[p].notes_delivering);

  // A finished parent: the task ends without typing, and what was received stays.
  rt->lock()->registry.terminals.at(p).state = TerminalState::Finished;
  rt->lock()->registry.terminals.at(c).news = 2;
  rt->lock()->lives[p].received_notes = {"kept"};
  rt->lock()->lives[p].notes_delivering = true;
  start(deliver_local_task(rt, p)).get();
  EXPECT_TRUE(queued_inputs().empty());
  EXPECT_EQ(noted(c), 1u);
  EXPECT_FALSE(rt->lock()->lives[p].notes_delivering);
  EXPECT_EQ(rt->lock()->lives[p].received_notes, std::vector<std::string>{"kept"});
}

// A lost parent refuses every attempt; the task keeps trying (paced, not spinning) with nothing
// typed and nothing lost, and ends once the parent has finished.
TEST_F(Notes, ALostParentKeepsItsTaskUntilItFinishes) {
  const uint32_t p = parent([](Terminal& t) {
    t.pid.reset();
    t.reason = runtime::EndReason::HolderLost;
  });
  const uint32_t c = child(blocked);
  rt->lock()->lives[p].received_notes = {"r"};
  rt->lock()->lives[p].notes_delivering = true;
  auto done = start(deliver_local_task(rt, p));
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  rt->lock()->registry.terminals.at(p).state = TerminalState::Finished;
  rt->changed.notify();
  done.get();
  EXPECT_TRUE(queued_inputs().empty());
  EXPECT_EQ(noted(c), 0u);
  EXPECT_EQ(rt->lock()->lives[p].received_notes, std::vector<std::string>{"r"});
  EXPECT_FALSE(rt->lock()->lives[p].notes_delivering);
}

TEST_F(Notes, ARemovedTerminalTakesItsReceivedNotesAlong) {
  const uint32_t p = parent();
  rt->lock()->lives[p].received_notes = {"x"};
  {
    auto s = rt->lock();
    runtime::remove_terminal(*rt, *s, p);
  }
  EXPECT_TRUE(rt->lock()->lives[p].received_notes.empty());
}

TEST_F(Watcher, AParentThatEndsEndsItsDyingChildrenAndTheirChildrenAsKilled) {
  // Children without a holder end at once on a kill, which keeps this free of a holder.
  const uint32_t p = parent();
  const auto dying = [](const char* parent_address) {
    return [parent_address](Terminal& t) {
      t.parent = parent_address;
      t.die_with_parent = true;
    };
  };
  const uint32_t c = add(dying("t1"));
  const uint32_t grandchild = add(dying("t2"));
  const uint32_t outliving = add([](Terminal& t) { t.parent = "t1"; });
  const uint32_t elsewhere = add(dying("t11"));
  ASSERT_EQ(c, 2u);
  {
    auto s = rt->lock();
    runtime::record_program_end(*rt, *s, p, holder::proto::Exit{.code = 0}, runtime::EndReason::Exited);
  }
  for (uint32_t id : {c, grandchild}) {
    ASSERT_TRUE(test::eventually([&] { return !record(id)->live(); })) << id;
    EXPECT_EQ(record(id)->reason, runtime::EndReason::Killed) << id;
  }
  EXPECT_TRUE(record(outliving)->live());
  EXPECT_TRUE(record(elsewhere)->live());
  EXPECT_FALSE(rt->lock()->lives[c].killing);
}

// A kept terminal whose program is lost stays live and waits for a new shell: it has not ended,
// so its children live on with it.
using KeptParent = test::RuntimeFixture;

TEST_F(KeptParent, ALostProgramSendsNoEnd) {
  auto rx = take_receiver(*rt);
  ASSERT_TRUE(rx);
  for (bool keep : {true, false}) {
    const uint32_t p = add([&](Terminal& t) {
      t.keep = keep;
      t.pid = 42;
      t.holder = "h1";
    });
    {
      auto s = rt->lock();
      runtime::record_program_end(*rt, *s, p, holder::proto::Exit{}, runtime::EndReason::HolderLost);
    }
    bool ended = false;
    while (auto m = rx->try_receive()) ended |= m->kind == runtime::NoteMessage::Kind::ProgramEnded && m->id == p;
    EXPECT_EQ(ended, !keep) << "keep " << keep;
    EXPECT_EQ(record(p)->live(), keep);
  }
}

}  // namespace
}  // namespace zc::tools::notes
