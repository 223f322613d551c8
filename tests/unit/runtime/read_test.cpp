// Reading a terminal's text: the window over history and screen, how complete it is, and where
// the text comes from (the live emulator, the saved snapshot, or the screen of a full-screen app).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/files.hpp"
#include "runtime/live.hpp"
#include "runtime/read.hpp"
#include "runtime/saved_screen.hpp"
#include "support/run_awaitable.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::runtime {
namespace {

// "l1\nl2\n…\nlN"
std::string numbered(int n) {
  std::string out;
  // The break goes before each line but the first, so numbered(10) has nine breaks and none at its
  // end. The brackets around "l" + std::to_string(i) matter: without them two character pointers
  // would be added, which does not compile.
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "\n" : "") + ("l" + std::to_string(i));
  return out;
}

// One row of the table: text, lines and facts go into read_window, and the want fields are
// compared with what comes back. lines counts the history asked for above the screen, so 0 means
// the screen alone.
struct WindowCase {
  const char* what;
  std::optional<std::string> text;
  uint64_t lines;
  ReadFacts facts;
  std::string want_text;
  bool want_complete;
  api::ReadHow want_how;
};

TEST(ReadWindow, Table) {
  // With three rows the screen is the last three lines of the text. A printed of 0 does not count
  // against completeness: ten lines of text are still expected to be complete.
  const ReadFacts live{.live = true, .exact = true, .rows = 3, .printed = 0, .full_screen = false};
  ReadFacts inexact = live;
  inexact.exact = false;
  ReadFacts printed_more = live;
  // 500 is more than the ten lines of text, so a read that reaches the top of the text still lacks
  // something. The 10 below equals what is held.
  printed_more.printed = 500;
  ReadFacts printed_few = live;
  printed_few.printed = 10;
  ReadFacts finished = live;
  finished.live = false;
  ReadFacts finished_full = finished;
  finished_full.full_screen = true;
  // The expected text is the last lines + rows lines. 2 + 3 gives l6 to l10; 1200 + 3 = 1203 of
  // 1500 starts at l298, and the + 1 after find steps over the break before it. UINT64_MAX + 3
  // would wrap to 2, so the saturating row fails if the sum is not held at its limit.
  const WindowCase cases[] = {
      {"screen only: the last rows lines", numbered(10), 0, live, "l8\nl9\nl10", true, api::ReadHow::Screen},
      {"inexact screen is never complete", numbered(10), 0, inexact, "l8\nl9\nl10", false, api::ReadHow::Screen},
      {"history above the screen", numbered(10), 2, live, "l6\nl7\nl8\nl9\nl10", true, api::ReadHow::History},
      {"more asked than kept, printed all of it", numbered(10), 100, printed_few, numbered(10), true,
       api::ReadHow::History},
      {"more asked than kept, more was printed", numbered(10), 100, printed_more, numbered(10), false,
       api::ReadHow::History},
      {"huge lines saturate", numbered(10), UINT64_MAX, live, numbered(10), true, api::ReadHow::History},
      {"fewer lines than rows", numbered(2), 0, live, "l1\nl2", true, api::ReadHow::Screen},
      {"trailing newlines dropped, CR goes with the break", std::string("a\r\nb\r\n\n\n"), 0, live, "a\nb", true,
       api::ReadHow::Screen},
      {"no text: empty, incomplete", std::nullopt, 0, live, "", false, api::ReadHow::Screen},
      {"finished: as deep as asked", numbered(1500), 1200, finished,
       numbered(1500).substr(numbered(1500).find("\nl298\n") + 1), true, api::ReadHow::History},
      {"finished: deeper than its history, the whole of it", numbered(1500), 5000, finished, numbered(1500), true,
       api::ReadHow::History},
      {"finished full-screen app with history asked", numbered(5), 50, finished_full, numbered(5), false,
       api::ReadHow::History},
      {"finished full-screen app, screen only", numbered(5), 0, finished_full, "l3\nl4\nl5", true,
       api::ReadHow::Screen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::ReadResult r = read_window(c.text, c.lines, c.facts);
    EXPECT_EQ(r.text, c.want_text);
    EXPECT_EQ(r.complete, c.want_complete);
    EXPECT_EQ(r.how, c.want_how);
    // The incomplete rows carry no reason either: why stays unset whatever complete says.
    EXPECT_FALSE(r.why);
  }
}

TEST(ReadWindow, FinishedReadIsCompleteWhenItsFileHoldsAllThatWasPrinted) {
  // 1500 lines, 3 rows: all 1497 history lines given.
  ReadFacts f{.live = false, .exact = true, .rows = 3, .printed = 1500, .full_screen = false};
  // The 5000 lines asked for reach past the 1497 of history, so the whole text comes back: 1500
  // lines joined by 1499 breaks.
  api::ReadResult r = read_window(numbered(1500), 5000, f);
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\n'), 1499);
  EXPECT_TRUE(r.complete);
  // The program printed more than the file kept: not all of it.
  f.printed = 2000;
  // The text and the request are the same as before; 2000 printed against 1500 held is what turns
  // complete to false.
  EXPECT_FALSE(read_window(numbered(1500), 5000, f).complete);
}

struct Read : test::RuntimeFixture {
  api::ReadResult read(std::string target, uint64_t lines = 0, std::optional<std::string> caller = {}) {
    // The request takes the caller before the lines, the reverse of this helper's own parameters.
    auto r = test::run_awaitable(read_terminal(rt, {std::move(target), std::move(caller), lines}));
    EXPECT_TRUE(r) << r.error().message;
    // The failure is already recorded above; an empty result lets the test go on without
    // dereferencing an error.
    return r ? *r : api::ReadResult{};
  }
  // The emulator is made on the first feed of an id and kept, so later feeds write to the same
  // screen and their rows argument has no effect. The lock is held until the bytes are written.
  void feed(uint32_t id, std::string_view bytes, uint16_t rows = 3) {
    auto s = rt->lock();
    std::optional<vt::Emulator>& emulator = s->lives[id].emulator;
    if (!emulator) emulator.emplace(vt::Emulator::create(20, rows));
    emulator->write(bytes);
  }
};

// Five lines on three rows push "one" and "two" into history. A read without history gives the
// three on screen, and asking for one line more puts "two" on top.
TEST_F(Read, LiveTerminalFromItsEmulator) {
  uint32_t id = add([](Terminal& t) { t.rows = 3; });
  feed(id, "one\r\ntwo\r\nthree\r\nfour\r\nfive");
  api::ReadResult screen = read("t1");
  EXPECT_EQ(screen.text, "three\nfour\nfive");
  EXPECT_TRUE(screen.complete);
  api::ReadResult history = read("t1", 1);
  EXPECT_EQ(history.text, "two\nthree\nfour\nfive");
  EXPECT_EQ(history.how, api::ReadHow::History);
}

// Nothing is fed to this terminal, so its text has to come from the snapshot file written under
// its id. Four lines on three rows leave one in history, and asking for 10 gives back the four
// there are.
TEST_F(Read, FinishedTerminalFromItsSavedScreen) {
  uint32_t id = add([](Terminal& t) {
    t.rows = 3;
    t.state = TerminalState::Finished;
  });
  auto e = vt::Emulator::create(20, 3);
  e.write("alpha\r\nbeta\r\ngamma\r\ndelta");
  ASSERT_TRUE(write_snapshot_file(dir.path(), id, *e.snapshot()));
  api::ReadResult r = read("t1", 10);
  EXPECT_EQ(r.text, "alpha\nbeta\ngamma\ndelta");
  EXPECT_EQ(r.how, api::ReadHow::History);
}

// A missing snapshot is not an error: the helper expects the read to succeed, and complete being
// false is what tells the caller that text is lacking.
TEST_F(Read, FinishedTerminalWithoutSavedScreenIsEmptyAndIncomplete) {
  add([](Terminal& t) { t.state = TerminalState::Finished; });
  api::ReadResult r = read("t1");
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.complete);
}

TEST_F(Read, FullScreenAppWithHistoryAnswersItsScreen) {
  struct Case {
    const char* state;
    std::optional<std::string> why;
  };
  // A new terminal is added for each state, so the reads go by its own address and not a fixed
  // "t1". Working and blocked come back as the reason, while idle gives none.
  for (const Case& c : {Case{"working", "working"}, Case{"blocked", "blocked"}, Case{"idle", std::nullopt}}) {
    SCOPED_TRACE(c.state);
    uint32_t id = add([&](Terminal& t) {
      t.rows = 3;
      t.status = vt::Status{.state = c.state};
    });
    // The first sequence switches to the alternate screen, the second moves the cursor home. The
    // padding after "top" and the blank rows below it must not reach the result.
    feed(id, "\x1b[?1049h\x1b[Htop   \r\n\r\n");
    api::ReadResult r = read(base::format_address(id), 50);
    EXPECT_EQ(r.text, "top");
    EXPECT_EQ(r.how, api::ReadHow::Screen);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.why, c.why);
    // Without history the screen is read the plain way.
    api::ReadResult plain = read(base::format_address(id), 0);
    EXPECT_TRUE(plain.complete);
    EXPECT_FALSE(plain.why);
  }
}

TEST_F(Read, ParentReadingMarksNewsSeen) {
  uint32_t id = add([](Terminal& t) {
    t.parent = "t9";
    t.news = 3;
  });
  // The caller that is not the parent goes first, while seen is still 0; after the parent's read a
  // wrong match could no longer be told apart. The parent's read copies news, 3, into seen and
  // stamps seen_ms from the fixture's clock.
  read("t1", 0, "t8");
  EXPECT_EQ(record(id)->seen, 0u);
  read("t1", 0, "t9");
  EXPECT_EQ(record(id)->seen, 3u);
  EXPECT_EQ(record(id)->seen_ms, wall);
}

// A waited run's output names the history its terminal holds whenever the read left some out, so
// that the read it names gives back every line; live or finished alike.
TEST_F(Read, RunOutputNamesTheWholeHistoryWhenItLeavesSomeOut) {
  auto lines_of = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + ("l" + std::to_string(i));
    return out;
  };
  // A bare line feed moves a terminal's cursor down without returning it to the first column, so
  // the text needs CR LF before it is written to an emulator.
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // 1500 lines on three rows leave 1497 in history, the number the notice names. The output keeps
  // 1000 + 3 lines, so it starts at 1500 - 1003 + 1 = 498; with 1003 printed nothing is cut and no
  // notice appears.
  const struct {
    const char* what;
    int printed;
    bool finished;
    std::string want;
  } cases[] = {
      {"live, deeper than the read", 1500, false,
       "[zc] earlier output cut: zc read t1 --lines 1497\n" + lines_of(498, 1500)},
      {"finished, deeper than the read", 1500, true,
       "[zc] earlier output cut: zc read t1 --lines 1497\n" + lines_of(498, 1500)},
      {"live, exactly as deep as the read", 1003, false, lines_of(1, 1003)},
      {"finished, shallower than the read", 400, true, lines_of(1, 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t id = add([&](Terminal& t) {
      t.rows = 3;
      if (c.finished) t.state = TerminalState::Finished;
    });
    // The expected notice and the read below both name t1, so each case must get id 1 again.
    ASSERT_EQ(id, 1u);
    if (c.finished) {
      auto e = vt::Emulator::create(20, 3);
      e.write(crlf(numbered(c.printed)));
      ASSERT_TRUE(write_snapshot_file(dir.path(), id, *e.snapshot()));
    } else {
      feed(id, crlf(numbered(c.printed)));
    }
    EXPECT_EQ(test::run_awaitable(run_output(rt, id)), c.want);
    // The read the line names gives the whole history back.
    if (c.want.starts_with("[zc]")) {
      EXPECT_EQ(read("t1", 1497).text, numbered(c.printed));
    }
    {
      // Undo the case: the emulator and the record go, and next_id returns to 1 so that the next
      // add hands out t1 once more.
      auto s = rt->lock();
      s->lives[id].emulator.reset();
      remove_terminal(*rt, *s, id);
      s->registry.next_id = 1;
    }
  }
}

TEST_F(Read, UnknownTargetIsNotFound) {
  // The helper expects success, so the refused read is run directly.
  auto r = test::run_awaitable(read_terminal(rt, {"t9", std::nullopt, 0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "not_found");
  EXPECT_NE(r.error().message.find("t9"), std::string::npos);
}

TEST_F(Read, CloneOfAGoneTerminalSaysItWasRemoved) {
  auto r = clone_terminal(*rt, 7);
  ASSERT_FALSE(r);
  // The whole error is compared, hint included. This test adds no terminal 7, so the answer rests
  // on the record being absent.
  EXPECT_EQ(r.error(), RpcError::app("not_found", "t7 was removed", "see `zc ls --all`"));
}

}  // namespace
}  // namespace zc::runtime
