// Adoption of a holder's terminals: exact screens from a handover snapshot, rebuilt ones from the
// tail, terminals that are not ours stopped, replayed reports, and the size nudge.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "runtime/adoption.hpp"
#include "runtime/live.hpp"
#include "runtime/saved_screen.hpp"
#include "screen_fixture.hpp"

namespace zc::runtime {
namespace {

namespace proto = holder::proto;
using test_screen::answer;
using test_screen::ScreenFixture;
using test_screen::SentFrame;

// Kind bytes as they lead a SentFrame in the expectations below. Signal and size frames carry a
// JSON body, a close frame an empty one.
constexpr uint8_t kSignal = 5, kClose = 6, kSize = 4;

// Coloured lines with wide characters, more of them than the screen holds.
std::string history_output() {
  std::string out;
  for (int i = 0; i < 60; ++i) {
    out += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " \xe4\xb8\xad\xe6\x96\x87\x1b[0m\r\n";
  }
  return out + "\x1b[1;31mprompt$ \x1b[0m";
}

// Plays one holder greeting against the runtime. The snapshot is read in one of three ways: inside
// the reconcile call, just before it, or before the greeting with the files then deleted. `early`
// needs `read_first`, because the screens read early reach the reconcile only through
// read_adoption_screens.
struct Adopt : ScreenFixture {
  // `early`: the screens are also read before the greeting, and their files are gone by the time
  // the Welcome comes, so only what was read early can bring a screen back.
  Adoption reconcile(std::string previous, std::vector<proto::HeldTerminal> held,
                     std::map<uint32_t, std::string> tails, bool read_first = false, bool early = false) {
    proto::Welcome w;
    // The greeting always comes from "h1", so a terminal added with that holder is ours and one
    // added with "h2" or "h9" is not.
    w.instance = "h1";
    w.pid = 4242;
    w.previous = std::move(previous);
    w.terminals = std::move(held);
    AdoptionScreens screens;
    EarlyScreens before;
    // Emptied on each call, so a test that did not read early sees no starts left from a former
    // round.
    asked.clear();
    if (early) {
      // An hour is far more than the reads need, so the time limit never decides what comes back
      // here.
      before = read_marked_screens(*rt, std::chrono::hours(1));
      asked = tail_starts(before);
      // Only files that were read early go. A later read from disk finds nothing, so an exact
      // screen afterwards proves that `before` was used.
      for (const auto& [id, m] : before.screens) std::filesystem::remove(screen_snapshot_path(dir.path(), id));
    }
    // Has to come before the lock is taken and before `w` and `tails` are moved away: the read
    // works without the state lock and needs both values whole.
    if (read_first) screens = read_adoption_screens(*rt, w, tails, std::move(before));
    auto s = rt->lock();
    if (read_first) return reconcile_holder_welcome(*rt, *s, std::move(w), std::move(tails), std::move(screens));
    // With no screens handed over, any snapshot has to be found during this call, while the state
    // is locked. The results must be the same as with screens read first.
    return reconcile_holder_welcome(*rt, *s, std::move(w), std::move(tails));
  }
  // What the previous core left: its emulator fed `output`, saved as the terminal's snapshot.
  void save_screen(uint32_t id, const std::string& output, uint16_t cols = 80, uint16_t rows = 24) {
    // Writes a plain snapshot with no mark. A failed assertion here leaves only this helper, not
    // the calling test, which then goes on without the file.
    auto e = vt::Emulator::create(cols, rows);
    e.write(output);
    auto bytes = e.snapshot();
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(write_snapshot_file(dir.path(), id, *bytes));
  }
  // The yardstick for the screen tests: a fresh emulator given the bytes in one go shows what an
  // adopted terminal has to look like.
  static vt::Emulator fed(const std::string& output, uint16_t cols = 80, uint16_t rows = 24) {
    auto e = vt::Emulator::create(cols, rows);
    e.write(output);
    return e;
  }
  // The temporary lock lives until the end of the statement, so `change` runs with the state
  // locked. An id that is not in the registry throws.
  void set(uint32_t id, auto&& change) { change(rt->lock()->registry.terminals.at(id)); }
  // Where the last early read asked the holder to start the tails.
  std::vector<proto::TailStart> asked;
};

// Leaves the tail's place, the handover place and the exit unset, like a holder that gives no
// places and whose program still runs. Tests that need one of them set it on the result.
proto::HeldTerminal held(uint32_t id, uint32_t pid = 777, uint16_t cols = 80, uint16_t rows = 24) {
  proto::HeldTerminal h;
  h.id = id;
  h.pid = pid;
  h.cols = cols;
  h.rows = rows;
  return h;
}

TEST_F(Adopt, AfterAHandoverTheScreenComesBackExactlyAndOwedAnswersGoOut) {
  // Both ways of reading have to agree, so the whole scenario runs twice, each time with a new
  // terminal.
  for (bool read_first : {false, true}) {
    const uint32_t id = add("h1", 80, 24, false);
    const std::string before = history_output();
    save_screen(id, before);
    // The cursor query stands at the very end of the tail, so the right answer is the cursor
    // position after all the output, which `whole` provides.
    const std::string tail = "\r\nnew output\r\n\x1b[6n";
    auto got = reconcile("handover", {held(id)}, {{id, tail}}, read_first);

    EXPECT_EQ(got.adopted, std::vector<uint32_t>{id});
    EXPECT_TRUE(got.nudges.empty());
    // Snapshot plus tail must equal an emulator that saw the stream without a break. Comparing
    // with the tail alone would not notice lost colours or scrolled lines.
    const auto whole = fed(before + tail);
    {
      // The lock covers the whole block because `e` refers into the shared state and may be used
      // only while that is locked.
      auto s = rt->lock();
      const vt::Emulator& e = s->lives[id].emulator.value();
      EXPECT_EQ(e.plain_text(), whole.plain_text());
      EXPECT_EQ(e.screen_lines(), whole.screen_lines());
      EXPECT_EQ(e.cursor().row, whole.cursor().row);
      EXPECT_EQ(e.cursor().col, whole.cursor().col);
      EXPECT_FALSE(s->lives[id].relay.has_value());
    }
    const Terminal t = record(id);
    EXPECT_EQ(t.screen, Screen::Exact);
    EXPECT_EQ(t.pid, 777u);
    EXPECT_EQ(t.holder, "h1");
    // The emulator counts rows and columns from 0, the report from 1. Here the cursor ends on row
    // 23, column 0 of 24 rows, so the answer is ESC[24;1R.
    const std::string cpr = "\x1b[" + std::to_string(whole.cursor().row + 1) + ";" +
                            std::to_string(whole.cursor().col + 1) + "R";
    // Exactly one frame: the query in the tail is answered once, and a screen that came back
    // exactly causes no other traffic.
    EXPECT_EQ(frames(), std::vector<SentFrame>{answer(id, cpr)});
  }
}

// An unmarked snapshot counts only after a handover. With no file, or after any other end of the
// link, the terminal starts empty, is fed the tail and gets a nudge so that its program can
// redraw.
TEST_F(Adopt, WithoutASnapshotOrAfterACrashTheTailIsReplayedInexactly) {
  struct Case {
    std::string previous;
    bool snapshot;
  } cases[] = {{"handover", false}, {"crash", true}, {"none", true}};
  for (const auto& c : cases) {
    const uint32_t id = add("h1", 100, 30, false);
    if (c.snapshot) save_screen(id, "old screen that must not come back", 100, 30);
    // Two queries, cursor position and device status, that must both stay unanswered. In an
    // inexact replay they may have been answered before, and a second answer would reach the
    // program as input.
    const std::string tail = "tail only\r\n\x1b[6n\x1b[5n";
    auto got = reconcile(c.previous, {held(id, 778, 100, 30)}, {{id, tail}});

    EXPECT_EQ(got.adopted, std::vector<uint32_t>{id}) << c.previous;
    // Stops the test here if the list is empty, since its first element is read next. The nudge
    // carries the size the holder reported.
    ASSERT_EQ(got.nudges.size(), 1u) << c.previous;
    EXPECT_EQ(got.nudges[0].id, id);
    EXPECT_EQ(got.nudges[0].cols, 100);
    EXPECT_EQ(got.nudges[0].rows, 30);
    // Equal to the tail alone, so nothing of the saved old screen has slipped in.
    EXPECT_EQ(text(id), fed(tail, 100, 30).plain_text()) << c.previous;
    EXPECT_EQ(record(id).screen, Screen::Inexact) << c.previous;
    EXPECT_TRUE(frames().empty()) << c.previous;
    // The snapshot file is left where it is.
    EXPECT_EQ(dir.exists("screens/" + base::format_address(id) + ".snap"), c.snapshot);
  }
}

// A holder that gives its tails' places: a screen file marked for the same program, at a place the
// tail reaches back to, comes back exactly with only the bytes after the mark replayed, whatever
// ended the last link. Only a screen that stands exactly at the handover answers the tail's queries.
TEST_F(Adopt, AMarkedScreenComesBackExactlyWhenTheTailReachesBackToIt) {
  // Places are byte offsets in the terminal's whole output. `before` is 1509 bytes and `after` 18,
  // so the mark stands at 1509 and the stream ends at 1527. In the first case the tail starts at
  // 1499: its first 10 bytes are already on the saved screen and must be skipped, and the last 18
  // are replayed.
  const std::string before = history_output();
  const std::string after = "\r\nnew output\r\n\x1b[6n";
  const std::string stream = before + after;
  const uint64_t mark_at = before.size();
  struct Case {
    std::string name;
    std::string previous;
    // Holder, program and place. All three must fit: the holder and pid those of the greeting, the
    // place between the tail's start and its end, both ends included for the start and 1528
    // already too far.
    std::optional<ScreenMark> mark;  // none: an unmarked file
    // Offset of the tail's first byte. A start at 1512 leaves a gap of three bytes after the mark
    // at 1509, so the saved screen cannot be continued.
    uint64_t tail_at;
    // Where the output stood when the former core handed over. A mark at that same place, together
    // with a handover as the way the link ended, is what lets queries in the tail be answered.
    std::optional<uint64_t> handover_at;
    bool exact;
    // Stricter than `exact`. With the handover at 1514 and the mark at 1509 the screen is still
    // exact, but the former core ran on after the mark and may have answered.
    bool answered;
  } cases[] = {
      {"a crash after the handover", "crash", ScreenMark{"h1", 777, mark_at}, mark_at - 10, mark_at, true, false},
      {"the handover itself", "handover", ScreenMark{"h1", 777, mark_at}, 0, mark_at, true, true},
      {"a handover whose screens were never saved", "handover", ScreenMark{"h1", 777, mark_at}, 0, mark_at + 5,
       true, false},
      {"a screen saved exactly where the tail starts", "none", ScreenMark{"h1", 777, mark_at}, mark_at, std::nullopt,
       true, false},
      {"a tail that no longer reaches back", "crash", ScreenMark{"h1", 777, mark_at}, mark_at + 3, mark_at, false,
       false},
      {"another program's screen", "handover", ScreenMark{"h1", 999, mark_at}, 0, mark_at, false, false},
      {"another holder's screen", "handover", ScreenMark{"h9", 777, mark_at}, 0, mark_at, false, false},
      {"a mark past the tail's end", "crash", ScreenMark{"h1", 777, stream.size() + 1}, 0, mark_at, false, false},
      {"an unmarked screen", "handover", std::nullopt, 0, mark_at, false, false},
  };
  for (const auto& c : cases) {
    // 0 reads the file inside the reconcile, 1 just before it, 2 before the greeting with the file
    // deleted afterwards. The outcome may not depend on which.
    for (int how = 0; how < 3; ++how) {
      const bool read_first = how > 0, early = how == 2;
      SCOPED_TRACE(c.name + (early ? ", read before the greeting" : read_first ? ", read first" : ""));
      // A new terminal for each round. Those of former rounds have an emulator by now, so an early
      // read passes over them and `asked` holds one entry at most.
      const uint32_t id = add("h1", 80, 24, false);
      auto screen = fed(before).snapshot();
      ASSERT_TRUE(screen);
      ASSERT_TRUE(write_snapshot_file(dir.path(), id, c.mark ? marked_snapshot(*screen, *c.mark) : *screen));
      // Cut at the same offset that the greeting reports, so tail and place agree. Every offset in
      // the table lies inside the stream; substr would throw beyond its end.
      const std::string tail = stream.substr(c.tail_at);
      auto h = held(id);
      h.tail_at = c.tail_at;
      h.handover_at = c.handover_at;
      auto got = reconcile(c.previous, {h}, {{id, tail}}, read_first, early);

      // Only a marked screen is read early, and the holder is asked for its tail from its mark.
      if (early && c.mark) {
        // Even a mark with the wrong pid or holder is asked for, exactly as it was written: before
        // the greeting nothing is known that could rule it out. The comparison comes with the
        // Welcome.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].id, id);
        EXPECT_EQ(asked[0].holder, c.mark->holder);
        EXPECT_EQ(asked[0].pid, c.mark->pid);
        EXPECT_EQ(asked[0].at, c.mark->at);
      } else {
        EXPECT_TRUE(asked.empty());
      }
      EXPECT_EQ(record(id).screen, c.exact ? Screen::Exact : Screen::Inexact);
      // Where the tail starts at 0 both choices give the same screen, so there the record's Screen
      // value and the nudge are what tell exact from inexact.
      const auto want = c.exact ? fed(stream) : fed(tail);
      EXPECT_EQ(text(id), want.plain_text());
      EXPECT_EQ(rt->lock()->lives[id].emulator.value().cursor().col, want.cursor().col);
      EXPECT_EQ(got.nudges.size(), c.exact ? 0u : 1u);
      // The count ends at the tail's start plus its length, for example 1499 + 28 = 1527, whether
      // or not the saved screen could be used.
      EXPECT_EQ(rt->lock()->lives[id].output_at.value(), stream.size());
      const std::string cpr = "\x1b[" + std::to_string(want.cursor().row + 1) + ";" +
                              std::to_string(want.cursor().col + 1) + "R";
      EXPECT_EQ(frames(), c.answered ? std::vector<SentFrame>{answer(id, cpr)} : std::vector<SentFrame>{});
    }
  }
}

// Before the greeting only screens that may come back are read: marked ones that decode, of live
// terminals that have no emulator yet.
TEST_F(Adopt, OnlyMarkedScreensOfTerminalsWaitingForOneAreReadBeforeTheGreeting) {
  auto screen = fed(history_output()).snapshot();
  ASSERT_TRUE(screen);
  // Each terminal gets a different place, so if the wrong file were read, the number in the result
  // would show which one.
  auto marked = [&](uint32_t id, uint64_t at) {
    ASSERT_TRUE(write_snapshot_file(dir.path(), id, marked_snapshot(*screen, ScreenMark{"h1", 777, at})));
  };
  const uint32_t wanted = add("h1", 80, 24, false);
  marked(wanted, 100);
  // Has an emulator already, so its marked file has nothing to bring back.
  const uint32_t running = add("h1", 80, 24, true);
  marked(running, 200);
  const uint32_t ended = add("h1", 80, 24, false);
  marked(ended, 300);
  set(ended, [](Terminal& t) { t.state = TerminalState::Finished; });
  const uint32_t unmarked = add("h1", 80, 24, false);
  ASSERT_TRUE(write_snapshot_file(dir.path(), unmarked, *screen));
  const uint32_t broken = add("h1", 80, 24, false);
  // The mark itself is well formed and only the screen behind it is not, so the file has to be
  // dropped when the screen is decoded and not when the mark is read.
  ASSERT_TRUE(write_snapshot_file(dir.path(), broken, marked_snapshot("not a snapshot", ScreenMark{"h1", 777, 400})));
  add("h1", 80, 24, false);  // no file at all

  const EarlyScreens early = read_marked_screens(*rt, std::chrono::hours(1));
  const auto starts = tail_starts(early);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].id, wanted);
  EXPECT_EQ(starts[0].holder, "h1");
  EXPECT_EQ(starts[0].pid, 777u);
  EXPECT_EQ(starts[0].at, 100u);
  // The early read keeps a finished emulator, not just the mark, so no decoding of the file is
  // left for after the greeting.
  EXPECT_EQ(early.screens.at(wanted).emu.plain_text(), fed(history_output()).plain_text());
  // Past its time nothing more is read: those terminals' screens are read after the Welcome.
  EXPECT_TRUE(read_marked_screens(*rt, std::chrono::seconds(-1)).screens.empty());
}

// Without the tails' places (a holder of an earlier build) nothing is known of where the output
// stands: the core counts nothing for the adopted terminals.
TEST_F(Adopt, AHolderThatGivesNoPlacesLeavesTheOutputUncounted) {
  const uint32_t id = add("h1", 80, 24, false);
  // A count left from an earlier link. It has to be cleared: adding to it would give places that
  // do not match the holder's.
  rt->lock()->lives[id].output_at = 12;
  reconcile("crash", {held(id)}, {{id, "x"}});
  EXPECT_FALSE(rt->lock()->lives[id].output_at.has_value());
  {
    auto s = rt->lock();
    // Live output may not start a count by itself, since four bytes after an unknown place are
    // still at an unknown place.
    handle_output(*rt, *s, id, "more");
  }
  EXPECT_FALSE(rt->lock()->lives[id].output_at.has_value());
  auto h = held(id);
  // The second greeting for the same terminal gives a place: 40 plus the 3 bytes of the tail is
  // 43, and 4 more bytes of live output make 47.
  h.tail_at = 40;
  reconcile("crash", {h}, {{id, "abc"}});
  {
    auto s = rt->lock();
    handle_output(*rt, *s, id, "more");
  }
  EXPECT_EQ(rt->lock()->lives[id].output_at.value(), 47u);
}

TEST_F(Adopt, ASnapshotThatDoesNotDecodeFallsBackToTheTail) {
  const uint32_t id = add("h1", 80, 24, false);
  // After a handover an unmarked file would be used, so the only thing that stands against this
  // one is its content.
  dir.write("screens/" + base::format_address(id) + ".snap", "not a snapshot");
  auto got = reconcile("handover", {held(id)}, {{id, "from the tail"}});
  EXPECT_EQ(record(id).screen, Screen::Inexact);
  EXPECT_EQ(text(id), "from the tail");
  EXPECT_EQ(got.nudges.size(), 1u);
}

// Four ways of not being ours: the record has finished, it names another holder, there is no
// record, or neither the record nor the registry names a holder. A tail sent along for such a
// terminal is ignored.
TEST_F(Adopt, TerminalsThatAreNotOursAreStoppedAtTheHolder) {
  const uint32_t finished = add("h1", 80, 24, false);
  set(finished, [](Terminal& t) { t.state = TerminalState::Finished; });
  const uint32_t other_holder = add("h2", 80, 24, false);
  const uint32_t no_holder = add(std::nullopt, 80, 24, false);  // and the registry names none
  const uint32_t unknown = 90;
  const uint32_t ours = add("h1", 80, 24, false);
  // A copy, not a reference, so it still shows the records as they were before the greeting.
  const auto before = rt->lock()->registry;

  auto got = reconcile("crash", {held(finished), held(other_holder), held(unknown), held(no_holder), held(ours)},
                       {{finished, "x"}, {unknown, "y"}});

  EXPECT_EQ(got.adopted, std::vector<uint32_t>{ours});
  std::vector<SentFrame> want;
  // The order is that of the greeting, not that of the ids: 90 comes before `no_holder`.
  for (uint32_t id : {finished, other_holder, unknown, no_holder}) {
    // The kill has to go out before the close, because the close makes the holder let go of the
    // terminal.
    want.push_back({kSignal, id, R"({"signal":9})"});
    want.push_back({kClose, id, ""});
  }
  EXPECT_EQ(frames(), want);
  auto s = rt->lock();
  for (uint32_t id : {finished, other_holder, no_holder}) {
    // Stopping the held program must not touch the record, above all not one that belongs to
    // another holder.
    EXPECT_EQ(s->registry.terminals.at(id), before.terminals.at(id));
    EXPECT_FALSE(s->lives[id].emulator.has_value());
  }
}

TEST_F(Adopt, ATerminalWithoutItsOwnHolderBelongsToTheRegistrysHolder) {
  // Stands in for every terminal that names no holder. Once adopted, the terminal's own record
  // names it, as checked below.
  rt->lock()->registry.holder = "h1";
  const uint32_t id = add(std::nullopt, 80, 24, false);
  auto got = reconcile("crash", {held(id)}, {});  // and no tail at all
  EXPECT_EQ(got.adopted, std::vector<uint32_t>{id});
  EXPECT_EQ(record(id).holder, "h1");
  EXPECT_EQ(text(id), "");
}

TEST_F(Adopt, TheRecordTakesTheHoldersFactsAndTheTailsTitleAndModes) {
  const uint32_t id = add("h1", 80, 24, false);
  set(id, [](Terminal& t) {
    t.identity = "ghostty 1.2";
    t.title = "stale";
  });
  {
    auto s = rt->lock();
    // Half a sequence and an unsent answer from the former link. Both must go, or they would run
    // into the output and the answers of the new one.
    s->lives[id].relay.emplace().pending = "\x1b[";
    s->lives[id].unsent_answers = "\x1b[0n";
  }
  // The greeting's pid and size replace the recorded ones. The tail sets the title twice and the
  // last one wins; ?9001h turns on win32 input mode.
  reconcile("crash", {held(id, 991, 120, 40)}, {{id, "\x1b]2;vim\x07\x1b[?9001h\x1b]2;vim 2\x07"}});
  const Terminal t = record(id);
  EXPECT_EQ(t.pid, 991u);
  EXPECT_EQ(t.cols, 120);
  EXPECT_EQ(t.rows, 40);
  EXPECT_EQ(t.title, "vim 2");
  EXPECT_TRUE(t.win32_input);
  auto s = rt->lock();
  // The new emulator takes the identity from the record, so the program keeps seeing the terminal
  // it was started in.
  EXPECT_EQ(s->lives[id].emulator.value().identity(), "ghostty 1.2");
  EXPECT_EQ(s->lives[id].emulator.value().cols(), 120);
  EXPECT_FALSE(s->lives[id].relay.has_value());
  EXPECT_TRUE(s->lives[id].unsent_answers.empty());
}

// The tail ends in the middle of a title sequence. That state must stay in the emulator, or the
// rest of the title would be printed as text when it arrives.
TEST_F(Adopt, ATailCutInsideASequenceLeavesTheParserWhereTheProgramIs) {
  const uint32_t id = add("h1", 80, 24, false);
  reconcile("crash", {held(id)}, {{id, "ab\x1b]2;half a ti"}});
  {
    auto s = rt->lock();
    // The literal is split because a hex escape takes every hex digit that follows: written as
    // one, the "cd" would become part of the \x07 escape.
    handle_output(*rt, *s, id, "tle\x07" "cd");
  }
  EXPECT_EQ(text(id), "abcd");
  EXPECT_EQ(record(id).title, "half a title");
}

struct Replay {
  std::string name;
  // Picks the way the link ended: true saves a screen and reports a handover, false reports a
  // crash.
  bool exact;
  std::vector<std::string> words;  // the tail's root reports in order
  uint64_t turn;                   // the turn afterwards (it was 5, the word "working")
  // Types of the events published during the replay, in order.
  std::vector<std::string> events;
};

// An exact replay is new output, so each report counts: working to idle ends turn 5, working to
// done ends turn 6, which leaves 7. An inexact tail may repeat reports that were counted before,
// so only its last word is compared with the recorded one: done ends one turn and gives 6, working
// changes nothing and leaves 5.
TEST_F(Adopt, ReplayedReportsEndAtMostOneTurnUnlessTheScreenIsExact) {
  const Replay cases[] = {
      {"inexact, ends and resumes, then done", false, {"idle", "working", "done"}, 6, {}},
      {"inexact, ends and resumes", false, {"idle", "working"}, 5, {}},
      {"exact, ends and resumes, then done", true, {"idle", "working", "done"}, 7,
       {"status", "turn", "status", "status", "turn"}},
  };
  for (const auto& c : cases) {
    const uint32_t id = add("h1", 80, 24, false);
    set(id, [](Terminal& t) {
      t.status = vt::Status{.state = "working"};
      t.status_ms = 1;
      t.turn = 5;
    });
    // An empty screen is enough: after a handover the mere presence of a snapshot that decodes
    // makes the replay exact.
    if (c.exact) save_screen(id, "");
    std::string tail;
    for (const auto& w : c.words) tail += "\x1b]7501;state=" + w + "\x07";
    // Subscribed after the record was prepared, so the list holds only what the reconcile
    // publishes.
    auto evs = subscribe();
    reconcile(c.exact ? "handover" : "crash", {held(id)}, {{id, tail}});
    const Terminal t = record(id);
    EXPECT_EQ(t.turn, c.turn) << c.name;
    EXPECT_EQ(t.status->state, c.words.back()) << c.name;
    // In the inexact cases the list is empty even when the turn has moved on to 6.
    EXPECT_EQ(types(events_of(evs)), c.events) << c.name;
    // The time of the status moves only with its word.
    EXPECT_EQ(t.status_ms, c.words.back() == "working" ? std::optional<uint64_t>(1) : wall) << c.name;
  }
}

TEST_F(Adopt, AnInexactReplayWithoutReportsChangesNothing) {
  const uint32_t id = add("h1", 80, 24, false);
  set(id, [](Terminal& t) {
    t.status = vt::Status{.state = "idle"};
    t.status_ms = 3;
    t.turn = 2;
  });
  auto evs = subscribe();
  // Without a report in the tail nothing is known about the status, so the recorded word, its time
  // and the turn must all stand.
  reconcile("crash", {held(id)}, {{id, "no reports here"}});
  const Terminal t = record(id);
  EXPECT_EQ(t.status_ms, 3u);
  EXPECT_EQ(t.turn, 2u);
  EXPECT_EQ(t.news, 0u);
  EXPECT_TRUE(events_of(evs).empty());

  // A word that moved from idle to blocked publishes no status event either.
  reconcile("crash", {held(id)}, {{id, "\x1b]7501;state=blocked\x07"}});
  EXPECT_EQ(record(id).status->state, "blocked");
  EXPECT_EQ(record(id).status_ms, wall);
  EXPECT_TRUE(events_of(evs).empty());
}

TEST_F(Adopt, APendingSpawnCompletesWithTheHeldProcess) {
  const uint32_t timed_out = add("h1", 80, 24, false);
  set(timed_out, [](Terminal& t) { t.reason = EndReason::SpawnPending; });
  const uint32_t waiting = add("h1", 80, 24, false);
  auto [tx, rx] = oneshot<SpawnReply>();
  // Someone is still waiting for this spawn's reply. Adoption has to send it and then drop the
  // sender.
  rt->lock()->lives[waiting].pending_spawn = std::move(tx);

  reconcile("crash", {held(timed_out, 501), held(waiting, 502)}, {});
  EXPECT_FALSE(record(timed_out).reason);
  EXPECT_EQ(record(timed_out).pid, 501u);
  // The deadline has passed already, so this does not wait: the reply must be there by the time
  // the reconcile returns.
  auto [got, reply] = rx.receive_blocking(Clock::now());
  ASSERT_EQ(got, Got::Value);
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->pid, 502u);
  EXPECT_FALSE(rt->lock()->lives[waiting].pending_spawn.has_value());
}

TEST_F(Adopt, ExitedProgramsAreAdoptedFirstAndEndedAfterTheOthers) {
  const uint32_t exited = add("h1", 80, 24, false);
  const uint32_t running = add("h1", 80, 24, false);
  auto gone = held(exited);
  // Exit code 3 and no signal. The program ended while the holder had it, so the terminal is
  // adopted, fed its tail and then ended in the same call.
  gone.exit = proto::Exit{3, std::nullopt};
  auto got = reconcile("crash", {gone, held(running)}, {{exited, "its last words"}});

  EXPECT_EQ(got.adopted, (std::vector<uint32_t>{exited, running}));
  ASSERT_EQ(got.nudges.size(), 1u) << "an exited program is never nudged";
  EXPECT_EQ(got.nudges[0].id, running);
  const Terminal t = record(exited);
  EXPECT_FALSE(t.live());
  EXPECT_EQ(t.exit_code, 3);
  EXPECT_EQ(t.reason, EndReason::Exited);
  EXPECT_EQ(t.screen, Screen::Inexact);
  // The emulator existed only for the replay; ending the program drops it, while the record keeps
  // saying how the screen came about.
  EXPECT_FALSE(rt->lock()->lives[exited].emulator.has_value());
  // Only a close: there is no program left to send a signal to.
  EXPECT_EQ(frames(), (std::vector<SentFrame>{SentFrame{kClose, exited, ""}}));
}

// All terminals are made smaller before the first is set back. A program is told about a size only
// when it differs, hence the step of one row. A single row cannot shrink to zero, so 70x1 is sent
// twice. The terminal of the unlinked holder and the unknown id 404 get no frames.
TEST_F(Adopt, SizeNudgesGoOneRowSmallerThenBack) {
  const uint32_t three = add("h1", 80, 3, false);
  const uint32_t one = add("h1", 70, 1, false);
  const uint32_t two = add("h1", 60, 2, false);
  const uint32_t gone_link = add("h9", 50, 9, false);
  // The thread gets its own copies of the list and of `rt`. It is joined before the frames are
  // read, so the order below is complete.
  std::thread nudge(nudge_sizes,
                    std::vector<Nudge>{{three, 80, 3}, {one, 70, 1}, {two, 60, 2}, {gone_link, 50, 9}, {404, 1, 1}},
                    rt);
  nudge.join();
  auto size = [](uint32_t id, int cols, int rows) {
    return SentFrame{kSize, id, R"({"cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + "}"};
  };
  EXPECT_EQ(frames(), (std::vector<SentFrame>{size(three, 80, 2), size(one, 70, 1), size(two, 60, 1),
                                              size(three, 80, 3), size(one, 70, 1), size(two, 60, 2)}));
}

}  // namespace
}  // namespace zc::runtime
