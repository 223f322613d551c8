// The output path: a program's output through the relay into its emulator, the answers back to the
// program, taps, and what reports, titles and modes do to the record and its saving.
#include <gtest/gtest.h>

#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "screen_fixture.hpp"

namespace zc::runtime {
namespace {

using test_screen::answer;
using test_screen::ScreenFixture;
using test_screen::SentFrame;

// Feeds raw program bytes to handle_output and checks where they end up: the emulator's text,
// answer frames to the holder, output taps, the record, events and saves. out() holds the runtime
// lock for the whole call, as handle_output works on the locked state. frames() and events_of()
// hand over what has gathered since they were last read, so successive checks see only new items.
// Comparing submitted() before and after a step tells a save made at once from a change that
// merely sets the dirty flag.
struct Output : ScreenFixture {
  void out(uint32_t id, std::string_view bytes) {
    auto s = rt->lock();
    handle_output(*rt, *s, id, bytes);
  }
  QueueReceiver<std::string> tap(uint32_t id) {
    auto [tx, rx] = queue<std::string>();
    rt->lock()->lives[id].output_taps.push_back(std::move(tx));
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }
  static std::string drained(QueueReceiver<std::string>& rx) {
    std::string all;
    while (auto c = rx.try_receive()) all += *c;
    return all;
  }
  uint64_t submitted() { return rt->writer->submitted(); }
};

TEST_F(Output, TextReachesTheEmulatorAndLineFeedsAreCounted) {
  const uint32_t id = add();
  out(id, "a\r\nb\n");
  out(id, "\rc");
  // Only line feeds count: the first chunk holds two, and the lone carriage return in the second
  // adds none.
  EXPECT_EQ(record(id).printed, 2u);
  EXPECT_EQ(text(id), "a\nb\nc");
  auto s = rt->lock();
  EXPECT_EQ(s->lives[id].output_count, 2u);
  EXPECT_TRUE(s->lives[id].last_output.has_value());
}

TEST_F(Output, WithoutAnEmulatorOnlyTheBookkeepingMoves) {
  const uint32_t finished = add("h1", 80, 24, false);
  // The line feed is still counted, but the cursor query gets no answer because there is no
  // emulator to give one.
  out(finished, "x\n\x1b[6n");
  out(99, "y\n");  // no such terminal
  EXPECT_EQ(record(finished).printed, 1u);
  EXPECT_TRUE(frames().empty());
  auto s = rt->lock();
  EXPECT_FALSE(s->lives[finished].emulator.has_value());
  EXPECT_FALSE(s->lives[finished].relay.has_value());
  // Output of a terminal that is not there leaves no record of it behind.
  EXPECT_EQ(s->lives.find(99), nullptr);
}

TEST_F(Output, QueriesAreAnsweredToTheProgramAndHiddenFromTaps) {
  const uint32_t id = add();
  auto t = tap(id);
  out(id, "ab\r\n\x1b[6ncd");
  // The cursor stood at row 2, column 1 when the query came; the "cd" after it in the same chunk
  // must not shift the answer.
  EXPECT_EQ(frames(), std::vector<SentFrame>{answer(id, "\x1b[2;1R")});
  EXPECT_EQ(drained(t), "ab\r\ncd");
}

TEST_F(Output, AQuerySplitAcrossFramesIsAnsweredOnceWhole) {
  const uint32_t id = add();
  auto t = tap(id);
  // The unfinished sequence is held back, so the tap sees neither this half nor the rest once it
  // proves to be a query.
  out(id, "x\x1b[");
  EXPECT_TRUE(frames().empty());
  out(id, "6n");
  // The "x" moved the cursor to column 2 before the query was complete.
  EXPECT_EQ(frames(), std::vector<SentFrame>{answer(id, "\x1b[1;2R")});
  EXPECT_EQ(drained(t), "x");
}

TEST_F(Output, SizeReportsNeverReachTheProgram) {
  const uint32_t id = add();
  out(id, "\x1b[?2048h");  // switching in-band size reports on answers with one at once
  EXPECT_TRUE(frames().empty());
  // Switching the mode off and on provokes another size report, yet only the answer to the status
  // query at the end gets through.
  out(id, "\x1b[?2048l\x1b[?2048h\x1b[5n");
  EXPECT_EQ(frames(), std::vector<SentFrame>{answer(id, "\x1b[0n")});
}

TEST_F(Output, AnswersWaitForALinkToTheHolder) {
  const uint32_t id = add("elsewhere");
  out(id, "\x1b[5n");
  EXPECT_TRUE(frames().empty());
  rt->lock()->registry.terminals.at(id).holder = "h1";
  out(id, "\x1b[6n");
  // The answer held since the first query goes out ahead of the new one, both joined in a single
  // frame.
  EXPECT_EQ(frames(), std::vector<SentFrame>{answer(id, "\x1b[0n\x1b[1;1R")});
  // Sending emptied the held answers, so plain output later must not repeat them.
  out(id, "plain");
  EXPECT_TRUE(frames().empty());
}

TEST_F(Output, TapsGetTheViewerBytesAndGoneTapsAreDropped) {
  const uint32_t id = add();
  auto kept = tap(id);
  { auto gone = tap(id); }
  out(id, "one");
  out(id, "two");
  EXPECT_EQ(drained(kept), "onetwo");
  // A tap whose receiver is gone is taken off the list by output, not at the moment the receiver
  // goes.
  EXPECT_EQ(rt->lock()->lives[id].output_taps.size(), 1u);
}

// What output waits look back at: the viewer bytes chunk by chunk, from the last restart on.
TEST_F(Output, PrintedKeepsTheViewerBytesSinceTheLastRestart) {
  const uint32_t id = add();
  out(id, "one\x1b[5n");
  out(id, "two");
  // since() takes a position in bytes: "one" covers 0 to 3 and "two" covers 3 to 6, so asking from
  // 6 gives nothing.
  auto since = [&](uint64_t from) { return rt->lock()->lives[id].printed.value().since(from); };
  EXPECT_EQ(since(0).chunks, (std::vector<std::string>{"one", "two"}));  // the query went to the program only
  EXPECT_EQ(since(0).start, 0u);
  EXPECT_EQ(since(3).chunks, (std::vector<std::string>{"two"}));
  EXPECT_EQ(since(3).start, 3u);
  EXPECT_TRUE(since(6).chunks.empty());
  EXPECT_EQ(since(6).start, 6u);
  // A restart drops the kept chunks but not the position, so "three" runs from 6 to 11 and
  // positions noted earlier never point at newer bytes.
  restart_printed(*rt->lock(), id);
  out(id, "three");
  EXPECT_EQ(since(0).chunks, (std::vector<std::string>{"three"}));
  EXPECT_EQ(since(0).start, 6u);
  EXPECT_EQ(rt->lock()->lives[id].printed.value().end(), 11u);
  {
    auto s = rt->lock();
    s->lives[id].output_seen["t9"] = 11;
    remove_terminal(*rt, *s, id);
    EXPECT_EQ(s->lives.find(id), nullptr);
  }
}

TEST(Printed, KeepsTheLastBytesUpToTheLimitFromAWholeCharacter) {
  Printed p;
  p.add("old");
  p.add(std::string(Printed::kLimit - 3, 'a'));
  p.add("\xe2\x9c\x93z");  // a check mark: three bytes
  // 3 + (limit - 3) + 4 bytes: "old" goes, and one byte of the a's.
  Printed::Since all = p.since(0);
  ASSERT_EQ(all.chunks.size(), 2u);
  // The total is the limit plus 4 bytes, so exactly the first four are dropped.
  EXPECT_EQ(all.start, 4u);
  EXPECT_EQ(all.chunks[0], std::string(Printed::kLimit - 4, 'a'));
  EXPECT_EQ(all.chunks[1], "\xe2\x9c\x93z");
  // One chunk beyond the limit keeps its tail, from the start of a character.
  Printed big;
  big.add("\xe2\x9c\x93" + std::string(Printed::kLimit - 1, 'b'));
  Printed::Since tail = big.since(0);
  ASSERT_EQ(tail.chunks.size(), 1u);
  EXPECT_EQ(tail.chunks[0], std::string(Printed::kLimit - 1, 'b'));
  // The chunk is two bytes over the limit, but cutting two would split the check mark, so its
  // third byte goes as well and one byte less than the limit is kept.
  EXPECT_EQ(tail.start, 3u);
  // The end counts all bytes added, dropped ones included: 3 + (limit - 1).
  EXPECT_EQ(big.end(), Printed::kLimit + 2);
  // A point inside the kept bytes gives what follows it.
  EXPECT_EQ(big.since(Printed::kLimit).chunks, (std::vector<std::string>{"bb"}));
}

TEST_F(Output, AStitchedTerminalShowsNothingButStillAnswersAndReports) {
  const uint32_t id = add();
  auto t = tap(id);
  // While this is set, viewer bytes reach neither taps nor the printed history, but the relay and
  // emulator go on working.
  rt->lock()->lives[id].stitching = true;
  out(id, "hidden\x1b[5n\x1b]7501;state=working\x07");
  EXPECT_EQ(drained(t), "");
  EXPECT_FALSE(rt->lock()->lives[id].printed.has_value());
  // The report asks the holder who is in front, for the notes.
  const SentFrame query{static_cast<uint8_t>(holder::proto::HolderFrameKind::ForegroundQuery), id, ""};
  // The answer to the program comes before the foreground query that the report sets off.
  EXPECT_EQ(frames(), (std::vector<SentFrame>{answer(id, "\x1b[0n"), query}));
  ASSERT_TRUE(record(id).status);
  EXPECT_EQ(record(id).status->state, "working");
  EXPECT_EQ(text(id), "hidden");
}

TEST_F(Output, TitleChangesSetTheRecordMarkDirtyAndEmitEveryTime) {
  const uint32_t id = add();
  auto evs = subscribe();
  const uint64_t before = submitted();
  out(id, "\x1b]2;build\x07");
  // The same title again still emits an event, hence the two expected below.
  out(id, "\x1b]2;build\x07");
  EXPECT_EQ(record(id).title, "build");
  EXPECT_TRUE(rt->dirty.load());
  // A title waits for a later save: it sets the dirty flag and submits nothing.
  EXPECT_EQ(submitted(), before);
  auto got = events_of(evs);
  ASSERT_EQ(types(got), (std::vector<std::string>{"title", "title"}));
  EXPECT_EQ(json::write(got[0].second), R"({"title":"build"})");
}

TEST_F(Output, RootWordChangesSaveAtOnceOtherReportsOnlyMarkDirty) {
  const uint32_t id = add();
  auto evs = subscribe();
  uint64_t before = submitted();
  out(id, "\x1b]7501;state=working\x07");
  EXPECT_EQ(submitted(), before + 1);
  EXPECT_FALSE(rt->dirty.load());
  EXPECT_EQ(types(events_of(evs)), std::vector<std::string>{"status"});

  before = submitted();
  // Neither report changes the root word: the first concerns "sub", and the second repeats
  // "working" with another field.
  out(id, "\x1b]7501;state=idle:id=sub\x07\x1b]7501;state=working:app=x\x07");
  EXPECT_EQ(submitted(), before);
  EXPECT_TRUE(rt->dirty.load());
  EXPECT_EQ(record(id).records.size(), 1u);

  out(id, "\x1b]7501;state=idle\x07");
  EXPECT_EQ(submitted(), before + 1);
  const Terminal t = record(id);
  EXPECT_EQ(t.turn, 1u);
  EXPECT_EQ(t.news, 1u);
  EXPECT_EQ(t.status_ms, wall);
  auto got = events_of(evs);
  // Two status events come from the pair of reports in one chunk; the third, and the turn after
  // it, come from going idle.
  EXPECT_EQ(types(got), (std::vector<std::string>{"status", "status", "status", "turn"}));
  EXPECT_EQ(json::write(got.back().second), R"({"state":"idle","turn":1})");
}

TEST_F(Output, Win32InputModeFollowsTheProgramAndSavesAtOnce) {
  const uint32_t id = add();
  uint64_t before = submitted();
  out(id, "\x1b[?9001h");
  EXPECT_TRUE(record(id).win32_input);
  EXPECT_EQ(submitted(), before + 1);
  out(id, "\x1b[?9001h");  // no change: no save
  EXPECT_EQ(submitted(), before + 1);
  out(id, "\x1b[?9001l");
  EXPECT_FALSE(record(id).win32_input);
  EXPECT_EQ(submitted(), before + 2);
}

TEST_F(Output, FullScreenIsSetOnlyWhenTheAlternateScreenIsActiveAtTheEnd) {
  const uint32_t id = add();
  // The alternate screen is entered and left within one chunk, so it is no longer active when the
  // chunk has been handled.
  out(id, "\x1b[?1049hx\x1b[?1049l");
  EXPECT_FALSE(record(id).full_screen);
  out(id, "\x1b[?1049h");
  EXPECT_TRUE(record(id).full_screen);
  out(id, "\x1b[?1049l");
  // Leaving the alternate screen does not clear the mark; once set, it stays.
  EXPECT_TRUE(record(id).full_screen);
}

TEST_F(Output, PlainOutputSchedulesNoSave) {
  const uint32_t id = add();
  const uint64_t before = submitted();
  out(id, "line\n");
  EXPECT_EQ(submitted(), before);
  // The line feed raises the record's printed count, but that alone is no reason to save.
  EXPECT_FALSE(rt->dirty.load());
}

}  // namespace
}  // namespace zc::runtime
