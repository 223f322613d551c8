// Paints and live output on a viewer's channel: replacement paints after a size change, the slow
// viewer that overflows its channel, a paint cut inside a sequence, and the program's end.
#include <gtest/gtest.h>

#include "wire/frame.hpp"
#include "runtime/live.hpp"
#include "viewer_fixture.hpp"
#include "runtime/viewers/paint.hpp"

namespace zc::viewers {
namespace {

struct Paints : test::ViewerFixture {
  // Output as the output path hands it on: into the emulator, then to the viewers.
  void output(uint32_t id, std::string_view bytes) {
    auto s = rt->lock();
    s->lives[id].emulator.value().write(bytes);
    relay_output(*s, id, bytes);
  }
  std::string paint(uint32_t id) { return first_paint(*rt->lock(), id, 0); }
  void release(uint32_t ch) {
    std::lock_guard lk(conn->mu);
    wire::release_channel(conn->state, ch);
  }
  viewers::ViewerParams noticed_observer() {
    auto p = params(80, 24);
    p.observe = true;
    p.resize_notifications = true;
    return p;
  }
};

TEST_F(Paints, AFirstPaintWithoutHistoryEqualsAReplacementPaint) {
  uint32_t id = live();
  output(id, "one\r\ntwo\x1b[31m red");
  uint32_t ch = attached(id, params(80, 24));
  EXPECT_EQ(pending(ch), paint(id));
}

TEST_F(Paints, LiveOutputFollowsThePaint) {
  uint32_t id = live();
  uint32_t a = attached(id, params(80, 24));
  const std::string first = pending(a);
  output(id, "live");
  EXPECT_EQ(pending(a), first + "live");
}

TEST_F(Paints, AnObserverWithNoticesLosesItsBacklogThenGetsResizeAndOneReplacementPaint) {
  uint32_t id = live();
  uint32_t o = attached(id, noticed_observer());
  release(o);
  set_pending(o, std::string(1'000'000, 'x'));
  uint32_t a = attached(id, params(100, 30));
  wire::ChannelState st = channel(o);
  EXPECT_TRUE(std::string(st.pending.view()).empty());
  ASSERT_EQ(st.resizes.size(), 1u);
  EXPECT_EQ(st.resizes[0].payload, wire::size_payload(100, 30));
  EXPECT_TRUE(viewer(id, 0).repaint_pending);

  // Owed a paint, it gets no live output; the typer does.
  output(id, "during");
  EXPECT_TRUE(pending(o).empty());
  EXPECT_NE(pending(a).find("during"), std::string::npos);

  // Only its own connection's writer paints it.
  auto other = std::make_shared<wire::ConnectionOutput>();
  repaint(*rt->lock(), id, other.get());
  EXPECT_TRUE(pending(o).empty());

  // Without credit the paint waits, and no paint is built for it.
  set_credit(o, 0);
  repaint(*rt->lock(), id, conn.get());
  EXPECT_TRUE(pending(o).empty());
  EXPECT_TRUE(viewer(id, 0).repaint_pending);

  set_credit(o, 10);
  repaint(*rt->lock(), id, conn.get());
  EXPECT_EQ(pending(o), paint(id));
  EXPECT_FALSE(viewer(id, 0).repaint_pending);
  const std::string painted = pending(o);
  output(id, "after");
  EXPECT_EQ(pending(o), painted + "after");
}

TEST_F(Paints, AHeldChannelIsNotPaintedYet) {
  uint32_t id = live();
  uint32_t o = attached(id, noticed_observer());
  attached(id, params(100, 30));
  repaint(*rt->lock(), id, nullptr);
  EXPECT_TRUE(viewer(id, 0).repaint_pending);
  release(o);
  repaint(*rt->lock(), id, nullptr);
  EXPECT_FALSE(viewer(id, 0).repaint_pending);
}

TEST_F(Paints, AViewerThatOverflowsGetsAFreshPaintAndTheOthersAreUnaffected) {
  uint32_t id = live();
  uint32_t slow = attached(id, params(80, 24));
  uint32_t fast = attached(id, params(80, 24));
  set_pending(slow, std::string(wire::MAX_PENDING - 10, 'x'));
  set_pending(fast, "");
  output(id, "0123456789abcdef");
  EXPECT_EQ(pending(slow), paint(id));
  EXPECT_EQ(pending(fast), "0123456789abcdef");
  EXPECT_FALSE(viewer(id, 0).continuation_unknown);
}

TEST_F(Paints, APaintCutInsideAnOscEndsWithItsStartAndTheLiveBytesFinishIt) {
  uint32_t id = live();
  output(id, "\x1b]2;half a ti");
  uint32_t ch = attached(id, params(80, 24));
  const std::string p = pending(ch);
  ASSERT_GE(p.size(), 13u);
  EXPECT_EQ(p.substr(p.size() - 13), "\x1b]2;half a ti");
  output(id, "tle\x07");
  // Replayed into a fresh emulator, the stream shows what the terminal shows.
  vt::Emulator fresh = vt::Emulator::create(80, 24);
  fresh.write(pending(ch));
  EXPECT_EQ(fresh.title(), "half a title");
  EXPECT_EQ(fresh.title(), rt->lock()->lives[id].emulator.value().title());
}

TEST_F(Paints, AnUnknownContinuationHoldsLiveOutputUntilItIsKnownAgain) {
  uint32_t id = live();
  // A string longer than the emulator keeps: its start cannot be painted.
  output(id, "\x1b]2;" + std::string(70'000, 'a'));
  ASSERT_FALSE(rt->lock()->lives[id].emulator.value().continuation_known());
  uint32_t ch = attached(id, params(80, 24));
  EXPECT_TRUE(viewer(id, 0).continuation_unknown);
  const std::string first = pending(ch);
  output(id, "more of it");
  EXPECT_EQ(pending(ch), first);
  output(id, "\x07visible");
  EXPECT_FALSE(viewer(id, 0).continuation_unknown);
  EXPECT_EQ(pending(ch), first + paint(id));
  EXPECT_NE(paint(id).find("visible"), std::string::npos);
  output(id, "!");
  EXPECT_EQ(pending(ch).back(), '!');
}

TEST_F(Paints, AtTheEndAnOwedPaintGoesOutThenEveryChannelClosesWithTheEndData) {
  uint32_t id = live();
  uint32_t o = attached(id, noticed_observer());
  uint32_t a = attached(id, params(100, 30));
  set_credit(o, 0);
  output(id, "bye");
  {
    auto s = rt->lock();
    end_viewers(*s, id, R"({"exit_code":0,"finished_ms":1,"reason":"exited","signal":null})");
  }
  EXPECT_TRUE(rt->lock()->lives[id].viewers.empty());
  wire::ChannelState so = channel(o), sa = channel(a);
  EXPECT_EQ(std::string(so.pending.view()), paint(id));
  EXPECT_EQ(so.close_payload, R"({"exit_code":0,"finished_ms":1,"reason":"exited","signal":null})");
  EXPECT_EQ(sa.close_payload, so.close_payload);
  EXPECT_NE(std::string(sa.pending.view()).find("bye"), std::string::npos);
  // Frames that come after the end find no viewer.
  queued_inputs();
  take_input(*rt, conn.get(), a, "x", false);
  EXPECT_TRUE(queued_inputs().empty());
}

}  // namespace
}  // namespace zc::viewers
