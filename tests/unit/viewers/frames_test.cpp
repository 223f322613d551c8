// The frames a viewer's client sends, and the size and display facts that follow its viewers.
#include <gtest/gtest.h>

#include "wire/frame.hpp"
#include "runtime/live.hpp"
#include "viewer_fixture.hpp"
#include "vt/modes.hpp"

namespace zc::viewers {
namespace {

using holder::proto::HolderFrameKind;
using namespace std::chrono_literals;

// Attaches viewers to a live terminal over one shared connection, then calls the frame handlers
// directly with a channel number. The effects are read from the terminal's size, the stored viewer
// record and the queue of frames bound for the program. Reading that queue empties it, so tests
// drain it first when they care only about what the next call sends. Size ownership runs through
// most cases: it follows viewer activity and falls back to a headless size when no viewer
// qualifies.
struct Frames : test::ViewerFixture {
  wire::ConnectionOutput* c() { return conn.get(); }
  // Empties the receiver and drops events of other types, so a second call reports only what was
  // published since the first.
  std::vector<json::Value> size_events(runtime::QueueReceiver<json::Value>& rx) {
    std::vector<json::Value> out;
    while (auto e = rx.try_receive())
      if (auto* type = e->find("type"); type && type->as_string() == "size") out.push_back(*e->find("data"));
    return out;
  }
  viewers::ViewerParams observer(uint16_t cols, uint16_t rows, bool notices = false) {
    auto p = params(cols, rows);
    p.observe = true;
    p.resize_notifications = notices;
    return p;
  }
};

TEST_F(Frames, TheLatestActiveViewerSizesEmulatorRecordAndProgram) {
  uint32_t id = live();
  auto events = subscribe();
  uint32_t a = attached(id, params(100, 30));
  EXPECT_EQ(size_of(id), std::pair(100, 30));
  EXPECT_EQ(frames_of(HolderFrameKind::Size), std::vector<std::string>{R"({"cols":100,"rows":30})"});
  auto sized = size_events(events);
  ASSERT_EQ(sized.size(), 1u);
  EXPECT_EQ(json::write(sized[0]), R"({"cols":100,"rows":30})");

  // Attached later, stamped later: the second viewer owns the size.
  uint32_t b = attached(id, params(90, 20));
  EXPECT_EQ(size_of(id), std::pair(90, 20));
  // Typing takes it back; the size frame goes before the typed bytes.
  take_input(*rt, c(), a, "k", false);
  EXPECT_EQ(size_of(id), std::pair(100, 30));
  // Focus-out never moves it, focus-in does.
  focus_viewer(*rt, c(), b, false);
  EXPECT_EQ(size_of(id), std::pair(100, 30));
  focus_viewer(*rt, c(), b, true);
  EXPECT_EQ(size_of(id), std::pair(90, 20));
  // A RESIZE both stores and claims.
  resize_viewer(*rt, c(), a, 120, 40);
  EXPECT_EQ(size_of(id), std::pair(120, 40));
  EXPECT_EQ(viewer(id, 0).cols, 120);
  // No change, no event.
  size_events(events);
  // The drain just above removed the events of the earlier changes, so any event found now could
  // only come from this repeat of 120 by 40.
  resize_viewer(*rt, c(), a, 120, 40);
  EXPECT_TRUE(size_events(events).empty());
}

TEST_F(Frames, TypedSizeReachesTheProgramBeforeTheKeys) {
  uint32_t id = live();
  uint32_t a = attached(id, params(100, 30));
  attached(id, params(90, 20));
  // Both attaches queued size frames of their own. Without this drain the count of two below would
  // fail.
  queued_inputs();
  take_input(*rt, c(), a, "x", false);
  std::vector<std::pair<uint8_t, std::string>> got;
  while (auto bytes = frames->try_receive()) {
    auto f = test::split_frame(*bytes);
    got.emplace_back(f.kind, f.payload);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, static_cast<uint8_t>(HolderFrameKind::Size));
  EXPECT_EQ(got[1], std::pair(static_cast<uint8_t>(HolderFrameKind::Input), std::string("x")));
}

TEST_F(Frames, AutomaticInputAndResumedViewersNeverClaimTheSize) {
  uint32_t id = live();
  attached(id, params(100, 30));
  auto p = params(90, 20);
  // A resumed viewer gets no activity stamp on attach, so the earlier viewer keeps the size
  // although this one came later.
  p.resumed = true;
  uint32_t b = attached(id, p);
  EXPECT_FALSE(viewer(id, 1).last_active);
  EXPECT_EQ(size_of(id), std::pair(100, 30));
  // The last argument marks the bytes as automatic: they still reach the program, but stamp
  // neither the viewer's activity nor the terminal's last typed time.
  take_input(*rt, c(), b, "auto", true);
  EXPECT_EQ(size_of(id), std::pair(100, 30));
  EXPECT_EQ(queued_inputs(), std::vector<std::string>{"auto"});
  EXPECT_FALSE(typing(id).last_typed);
  take_input(*rt, c(), b, "typed", false);
  EXPECT_EQ(size_of(id), std::pair(90, 20));
  EXPECT_TRUE(typing(id).last_typed);
}

TEST_F(Frames, AResumedViewerOwnsOnceTheActiveOneLeaves) {
  uint32_t id = live();
  uint32_t a = attached(id, params(100, 30));
  auto p = params(90, 20);
  p.resumed = true;
  attached(id, p);
  // The one viewer left was never active, yet it is no observer, so it now owns the size and 90 by
  // 20 applies.
  detach_viewers(*rt, c(), a);
  EXPECT_EQ(size_of(id), std::pair(90, 20));
}

TEST_F(Frames, ObserversNeitherTypeNorResizeNorFocus) {
  uint32_t id = live();
  // With focus reporting on, a focus frame from an ordinary viewer would queue bytes. The empty
  // queue below therefore shows that the observer itself was ignored.
  printed(id, "\x1b[?1004h");
  uint32_t o = attached(id, observer(50, 10));
  // Only observers: the headless size.
  EXPECT_EQ(size_of(id), std::pair(200, 120));
  queued_inputs();
  take_input(*rt, c(), o, "typed", false);
  take_input(*rt, c(), o, "auto", true);
  focus_viewer(*rt, c(), o, true);
  resize_viewer(*rt, c(), o, 60, 15);
  EXPECT_TRUE(queued_inputs().empty());
  EXPECT_EQ(size_of(id), std::pair(200, 120));
  // Its size is remembered all the same.
  EXPECT_EQ(viewer(id, 0).cols, 60);
  EXPECT_FALSE(typing(id).last_typed);
}

TEST_F(Frames, FocusReportsOnlyUnderMode1004) {
  uint32_t id = live();
  uint32_t a = attached(id, params(80, 24));
  queued_inputs();
  focus_viewer(*rt, c(), a, true);
  focus_viewer(*rt, c(), a, false);
  EXPECT_TRUE(queued_inputs().empty());
  printed(id, "\x1b[?1004h");
  focus_viewer(*rt, c(), a, true);
  focus_viewer(*rt, c(), a, false);
  // One report for focus in, then one for focus out. The extra parentheses keep the macro from
  // splitting its arguments at the comma inside the braces.
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"\x1b[I", "\x1b[O"}));
}

TEST_F(Frames, FramesOnAnUnknownChannelOrConnectionAreIgnored) {
  uint32_t id = live();
  uint32_t a = attached(id, params(100, 30));
  // A viewer is found by connection and channel together. The calls below get one of the two wrong
  // each time, and the detach without a channel covers only the stranger's own viewers, of which
  // there are none.
  auto stranger = std::make_shared<wire::ConnectionOutput>();
  queued_inputs();
  take_input(*rt, stranger.get(), a, "x", false);
  take_input(*rt, c(), a + 7, "x", false);
  resize_viewer(*rt, stranger.get(), a, 10, 10);
  focus_viewer(*rt, c(), a + 7, true);
  detach_viewers(*rt, stranger.get(), std::nullopt);
  EXPECT_TRUE(queued_inputs().empty());
  EXPECT_EQ(size_of(id), std::pair(100, 30));
  EXPECT_EQ(rt->lock()->lives[id].viewers.size(), 1u);
}

TEST_F(Frames, ASizeWithAZeroOrTooManyCellsLeavesTheTerminalAlone) {
  uint32_t id = live();
  uint32_t a = attached(id, params(100, 30));
  resize_viewer(*rt, c(), a, 0, 30);
  EXPECT_EQ(size_of(id), std::pair(100, 30));
  // The zero is stored in the viewer's record even though the terminal keeps 100 by 30.
  EXPECT_EQ(viewer(id, 0).cols, 0);
  resize_viewer(*rt, c(), a, 65535, 65535);
  // The oversized request is not even stored: the record still holds the 0 from the resize before
  // it, not 65535.
  EXPECT_EQ(viewer(id, 0).cols, 0);
  EXPECT_EQ(size_of(id), std::pair(100, 30));
}

TEST_F(Frames, HeadlessSizeFromTheSettingsOr200x120) {
  struct Case {
    const char* setting;
    std::pair<int, int> want;
  };
  // Blanks around the numbers are accepted. A capital X, a zero, a missing row count, a number
  // above 65535 and unreadable TOML each give 200 by 120.
  const Case cases[] = {
      {"", {200, 120}},
      {"headless = \" 132 x 43 \"\n", {132, 43}},
      {"headless = \"132X43\"\n", {200, 120}},
      {"headless = \"0x43\"\n", {200, 120}},
      {"headless = \"132x\"\n", {200, 120}},
      {"headless = \"70000x10\"\n", {200, 120}},
      {"this is no toml = = =\n", {200, 120}},
  };
  for (const Case& k : cases) {
    config(k.setting);
    uint32_t id = live();
    // Attaching first moves the terminal to 100 by 30, so the size checked after the detach must
    // have been set by the last viewer leaving.
    uint32_t a = attached(id, params(100, 30));
    detach_viewers(*rt, c(), a);
    EXPECT_EQ(size_of(id), k.want) << k.setting;
    EXPECT_TRUE(rt->lock()->lives[id].viewers.empty());
  }
}

TEST_F(Frames, FactsMergeAndTakeEffectOnlyForTheOwner) {
  uint32_t id = live();
  auto p = params(80, 24);
  p.display.fg = "#102030";
  p.display.cell = std::array<uint32_t, 2>{9, 18};
  uint32_t a = attached(id, p);
  uint32_t b = attached(id, params(80, 24));  // owns: attached later
  api::Display bg;
  bg.bg = "#12AbEf";
  // Only the background is set in this update. The foreground and cell size given at attach must
  // survive the merge.
  set_display(*rt, c(), a, bg);
  const runtime::Viewer va = viewer(id, 0);
  EXPECT_EQ(va.display.fg, "#102030");
  EXPECT_EQ(va.display.bg, "#12AbEf");
  EXPECT_EQ(va.display.cell, (std::array<uint32_t, 2>{9, 18}));
  const vt::Rgb before = rt->lock()->lives[id].emulator.value().default_bg();
  // The other viewer owns the size, so this colour is recorded for its sender but does not reach
  // the emulator.
  EXPECT_NE(before, (vt::Rgb{0x12, 0xAB, 0xEF}));
  // The owner's facts apply at once.
  set_display(*rt, c(), b, bg);
  EXPECT_EQ(rt->lock()->lives[id].emulator.value().default_bg(), (vt::Rgb{0x12, 0xAB, 0xEF}));
  // The first viewer's facts (its cell size) apply once it owns the size.
  take_input(*rt, c(), a, "", false);
  // The empty input still counted as activity and moved ownership, and the facts were applied
  // although both viewers are 80 by 24.
  EXPECT_EQ(rt->lock()->lives[id].emulator.value().cell(), (vt::CellPixels{9, 18}));
}

TEST_F(Frames, TheProgramHearsTheColourSchemeItAskedForWhenTheOwnerChangesColours) {
  uint32_t id = live();
  uint32_t a = attached(id, params(80, 24));
  // The program turns on colour scheme reports; the drain after it clears what the attach queued.
  printed(id, "\x1b[?2031h");
  queued_inputs();
  api::Display light;
  light.bg = "#ffffff";
  light.fg = "#000000";
  set_display(*rt, c(), a, light);
  // An answer of the emulator's, as a holder of this build takes it.
  std::vector<std::pair<uint8_t, std::string>> got;
  while (auto bytes = frames->try_receive()) {
    auto f = test::split_frame(*bytes);
    got.emplace_back(f.kind, f.payload);
  }
  ASSERT_EQ(got.size(), 1u);
  // Black on white is a light scheme, reported as 2. It travels as an Answer frame, not as Input.
  EXPECT_EQ(got[0], std::pair(static_cast<uint8_t>(HolderFrameKind::Answer), std::string("\x1b[?997;2n")));
}

TEST_F(Frames, DetachingTheLastTyperFallsBackToHeadlessAndDropsItsSubscriptions) {
  uint32_t id = live();
  uint32_t a = attached(id, params(100, 30));
  uint32_t o = attached(id, observer(100, 30));
  {
    // The block ends this lock before the later calls lock the runtime again.
    auto s = rt->lock();
    s->events.subscribers.push_back({{}, runtime::events::FramedChannel{conn, 9}});
    s->events.subscribers.push_back({{}, runtime::events::FramedChannel{conn, 10}});
  }
  detach_viewers(*rt, c(), a);
  // The observer is still attached but cannot own a size, so the headless one applies.
  EXPECT_EQ(size_of(id), std::pair(200, 120));
  ASSERT_EQ(rt->lock()->lives[id].viewers.size(), 1u);
  EXPECT_EQ(viewer(id, 0).channel, o);
  // Channel 9 carries a subscription and no viewer. The same call removes it and leaves channel 10
  // alone.
  detach_viewers(*rt, c(), 9);
  EXPECT_EQ(rt->lock()->events.subscribers.size(), 1u);
  // Without a channel number, everything on the connection goes: the subscription on 10 and the
  // observer.
  detach_viewers(*rt, c(), std::nullopt);
  EXPECT_TRUE(rt->lock()->events.subscribers.empty());
  EXPECT_TRUE(no_viewers());
}

}  // namespace
}  // namespace zc::viewers
