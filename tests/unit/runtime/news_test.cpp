// What status reports announce, and the news a parent hears about.
#include <gtest/gtest.h>

#include "runtime/news.hpp"
#include "screen_fixture.hpp"

namespace zc::runtime {
namespace {

using test_screen::ScreenFixture;

// Drives status reports through a screen fixture and checks the events they emit, how the record's
// news, seen and turn values move, and which parents get a note. report() changes the record's
// fields first and then hands the resulting effect to status_report, so no output parsing is
// involved. The event tests subscribe after their setup report, so what they read back comes from
// the last report alone. Parent wake-ups go through the runtime's notes queue, which notes()
// empties without waiting.
struct News : ScreenFixture {
  // Applies one report the way the output path does and announces it.
  void report(uint32_t id, vt::StatusReport r) {
    auto s = rt->lock();
    // One lock covers both steps, so nothing can change the record between applying the report and
    // announcing its effect.
    auto effect = vt::status::apply_report(vt::status_fields(s->registry.terminals.at(id)), r, wall);
    status_report(*rt, *s, id, effect);
  }
  // An empty id speaks for the terminal's root status; a named one, such as "sub", gets a record
  // of its own.
  static vt::StatusReport word(std::string state, std::string id = {}) {
    vt::StatusReport r;
    r.state = std::move(state);
    r.id = std::move(id);
    return r;
  }
  // The temporary lock lives until the end of the full expression, so the change runs under it.
  void set(uint32_t id, auto&& change) { change(rt->lock()->registry.terminals.at(id)); }
  std::vector<NoteMessage> notes() {
    std::vector<NoteMessage> out;
    auto& rx = *rt->notes_rx;
    while (auto m = rx.try_receive()) out.push_back(*m);
    return out;
  }
};

TEST_F(News, AProgressOnlyReportEmitsStatusAndCountsNoNews) {
  const uint32_t id = add();
  report(id, word("working"));
  auto evs = subscribe();
  vt::StatusReport r = word("working");
  r.progress = 40;
  // The word stays "working", so only the progress differs and no turn ends.
  report(id, r);
  auto got = events_of(evs);
  ASSERT_EQ(types(got), std::vector<std::string>{"status"});
  EXPECT_EQ(json::write(got[0].second), R"({"records":{},"reported":true,"status":{"progress":40,"state":"working"}})");
  EXPECT_EQ(record(id).news, 0u);
}

TEST_F(News, AnEndedTurnEmitsStatusAndTurnAndCountsOnce) {
  const uint32_t id = add();
  report(id, word("working"));
  auto evs = subscribe();
  report(id, word("done"));
  auto got = events_of(evs);
  ASSERT_EQ(types(got), (std::vector<std::string>{"status", "turn"}));
  EXPECT_EQ(json::write(got[1].second), R"({"state":"done","turn":1})");
  EXPECT_EQ(record(id).news, 1u);
  EXPECT_EQ(record(id).seen, 0u);
}

TEST_F(News, ATurnAfterMessagingTheParentIsAlreadySeenUnlessItBlocks) {
  struct Case {
    std::string end;
    uint64_t seen;
  } cases[] = {{"done", 1}, {"idle", 1}, {"blocked", 0}, {"error", 0}};
  // Each case takes a new terminal, so the counters of one never add to the next.
  for (const auto& c : cases) {
    const uint32_t id = add();
    report(id, word("working"));
    set(id, [](Terminal& t) { t.told_parent = true; });
    report(id, word(c.end));
    const Terminal t = record(id);
    EXPECT_EQ(t.news, 1u) << c.end;
    // After "done" seen has caught up with news at 1, so nothing is unread; after "blocked" it
    // stays 0 and the news still stands out.
    EXPECT_EQ(t.seen, c.seen) << c.end;
    // The mark is used up by the turn it covers, whichever way that turn ended.
    EXPECT_FALSE(t.told_parent) << c.end;
  }
}

TEST_F(News, NewlyBlockedCountsNewsOnceAndRemovedRecordsDoNot) {
  const uint32_t id = add();
  report(id, word("blocked"));
  report(id, word("blocked"));  // still blocked: nothing new
  EXPECT_EQ(record(id).news, 1u);
  report(id, word("working", "sub"));
  report(id, word("clear", "sub"));
  EXPECT_EQ(record(id).news, 1u);
}

TEST_F(News, AFinishedTerminalCountsNoNews) {
  const uint32_t id = add();
  report(id, word("working"));
  set(id, [](Terminal& t) { t.state = TerminalState::Finished; });
  // The same step from working to done counts as news while the terminal is not finished.
  report(id, word("done"));
  EXPECT_EQ(record(id).news, 0u);
}

TEST_F(News, ParentsAreWokenOnlyWhenTheyAskedForNotes) {
  const uint32_t local = add();
  const uint32_t remote = add();
  const uint32_t quiet = add();
  set(local, [](Terminal& t) { t.parent = "t5"; t.notify = true; });
  set(remote, [](Terminal& t) { t.parent = "t5@other"; t.notify = true; });
  set(quiet, [](Terminal& t) { t.parent = "t5"; });
  {
    auto s = rt->lock();
    for (uint32_t id : {local, remote, quiet}) count_news(*rt, s->registry, id);
    count_news(*rt, s->registry, 77);  // unknown: left alone
  }
  auto got = notes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, NoteMessage::Kind::LocalParentNews);
  // The local address "t5" arrives as the number 5, while a remote one is passed on as its full
  // text.
  EXPECT_EQ(got[0].id, 5u);
  EXPECT_EQ(got[1].kind, NoteMessage::Kind::RemoteParentNews);
  EXPECT_EQ(got[1].address, "t5@other");
  // Without notify only the note is left out; the news is still counted.
  EXPECT_EQ(record(quiet).news, 1u);
}

TEST_F(News, ALaunchTaskCompletesItsFirstTurn) {
  // By a turn past the task's, or by a new root that is done, blocked or error.
  const uint32_t by_turn = add();
  set(by_turn, [](Terminal& t) { t.first_task_turn = 0; });
  report(by_turn, word("working"));
  // This asks whether a value is present, not whether it is nonzero: the stored turn 0 still
  // counts as an open task.
  EXPECT_TRUE(record(by_turn).first_task_turn);
  // Leaving "working" ends turn 1, which is past the stored 0, so the task closes.
  report(by_turn, word("idle"));
  EXPECT_FALSE(record(by_turn).first_task_turn);
  EXPECT_EQ(record(by_turn).news, 1u);

  const uint32_t by_root = add();
  set(by_root, [](Terminal& t) { t.first_task_turn = 0; });
  report(by_root, word("done"));  // never working: no turn, yet the task is over
  EXPECT_FALSE(record(by_root).first_task_turn);
  EXPECT_EQ(record(by_root).turn, 0u);
  EXPECT_EQ(record(by_root).news, 1u);

  const uint32_t idle = add();
  set(idle, [](Terminal& t) { t.first_task_turn = 0; });
  // Idle without any work before it ends no turn and is not one of the closing words, so the task
  // stays open.
  report(idle, word("idle"));
  EXPECT_TRUE(record(idle).first_task_turn);
  EXPECT_EQ(record(idle).news, 0u);
}

}  // namespace
}  // namespace zc::runtime
