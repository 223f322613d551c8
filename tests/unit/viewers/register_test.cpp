// A viewer's registration: its channel, what the channel carries before and after the reply, and
// the refusals that leave no trace.
#include <gtest/gtest.h>

#include "wire/frame.hpp"
#include "runtime/live.hpp"
#include "viewer_fixture.hpp"

namespace zc::viewers {
namespace {

struct Register : test::ViewerFixture {};

TEST_F(Register, ChannelsCountUpPerConnectionAndOpenHeldWithTheFirstPaint) {
  uint32_t a = live(), b = live();
  printed(a, "hello\r\n");
  EXPECT_EQ(attached(a, params(80, 24)), 1u);
  EXPECT_EQ(attached(b, params(80, 24)), 2u);
  EXPECT_EQ(attached(a, params(80, 24)), 3u);
  auto other = std::make_shared<wire::ConnectionOutput>();
  EXPECT_EQ(*attach(a, params(80, 24), other), 1u);

  wire::ChannelState ch = channel(1);
  EXPECT_TRUE(ch.held);
  EXPECT_TRUE(ch.resizes.empty());
  EXPECT_EQ(ch.credit, wire::kInitialCredit);
  EXPECT_EQ(std::string(ch.pending.view()), first_paint(*rt->lock(), a, 0));
  EXPECT_EQ(std::string(ch.pending.view()).front(), '\x18');
  EXPECT_NE(std::string(ch.pending.view()).find("hello"), std::string::npos);
  EXPECT_EQ(rt->lock()->lives[a].viewers.size(), 3u);
}

TEST_F(Register, OnlyAnObserverThatAskedGetsTheResizeNoticeBeforeItsPaint) {
  struct Case {
    bool observe, notices, want;
  };
  for (Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    uint32_t id = live();
    viewers::ViewerParams p = params(100, 30);
    p.observe = c.observe;
    p.resize_notifications = c.notices;
    uint32_t ch = attached(id, p);
    wire::ChannelState st = channel(ch);
    const auto [cols, rows] = size_of(id);
    ASSERT_EQ(st.resizes.size(), c.want ? 1u : 0u) << c.observe << c.notices;
    if (c.want) {
      EXPECT_EQ(st.resizes[0].position, 0u);
      EXPECT_EQ(st.resizes[0].payload, wire::size_payload(cols, rows));
    }
    const runtime::Viewer v = viewer(id, 0);
    EXPECT_EQ(v.notify_resize, c.want);
    EXPECT_FALSE(v.repaint_pending);
    EXPECT_EQ(v.last_active.has_value(), true);
    EXPECT_EQ(std::string(st.pending.view()), first_paint(*rt->lock(), id, 0));
  }
}

TEST_F(Register, RefusalsUseNoChannelNumber) {
  uint32_t finished = add([](runtime::Terminal& t) { t.state = runtime::TerminalState::Finished; });
  uint32_t lost = live([](runtime::Terminal& t) {
    t.keep = true;
    t.pid.reset();
    t.reason = runtime::EndReason::HolderLost;
  });
  const uint32_t gone = 99;
  const std::string ga = base::format_address(gone);
  struct Case {
    uint32_t id;
    std::string kind, message, hint;
  };
  const std::string fa = base::format_address(finished), la = base::format_address(lost);
  const Case cases[] = {
      {finished, "finished", fa + " has finished", "read what it left: zc read " + fa},
      {lost, "unavailable", la + " is lost, waiting for its new shell", "retry after the restarted event"},
      {gone, "finished", ga + " has finished", "read what it left: zc read " + ga},
  };
  for (const Case& c : cases) {
    auto r = attach(c.id, params(80, 24));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, -32000);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().hint, c.hint);
  }
  EXPECT_TRUE(no_viewers());
  EXPECT_EQ(attached(live(), params(80, 24)), 1u);
}

TEST_F(Register, AHugeHistoryIsCutToFitTheChannelAndStillPaintsTheScreen) {
  uint32_t id = live();
  rt->lock()->lives[id].emulator.emplace(vt::Emulator::create(80, 24, uint64_t{1} << 30));
  // Rows whose every cell has its own colour, so that the scrollback outgrows a channel's cap.
  std::string row;
  for (int i = 0; i < 79; ++i) row += "\x1b[3" + std::to_string(i % 8) + "mx";
  row += "\r\n";
  std::string rows;
  for (int i = 0; i < 1000; ++i) rows += row;
  for (int i = 0; i < 20; ++i) printed(id, rows);
  printed(id, "LAST");
  viewers::ViewerParams p = params(80, 24);
  p.history = 1'000'000;
  uint32_t ch = attached(id, p);
  const std::string paint = pending(ch);
  EXPECT_LE(paint.size(), wire::MAX_PENDING);
  EXPECT_GT(paint.size(), wire::MAX_PENDING / 2);
  EXPECT_NE(paint.find("LAST"), std::string::npos);
}

}  // namespace
}  // namespace zc::viewers
