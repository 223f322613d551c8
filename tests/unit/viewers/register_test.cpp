// A viewer's registration: its channel, what the channel carries before and after the reply, and
// the refusals that leave no trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/heap_meter.hpp"
#include "vt/screen_store.hpp"

#include "wire/frame.hpp"
#include "runtime/live.hpp"
#include "viewer_fixture.hpp"

namespace zc::viewers {
namespace {

struct Register : test::ViewerFixture {
  // 20,000 rows whose every cell has its own colour, so that the scrollback outgrows a channel's
  // cap, then "LAST" on the screen.
  void fill_coloured_history(uint32_t id) {
    rt->lock()->lives[id].emulator.emplace(vt::Emulator::create(80, 24, uint64_t{1} << 30));
    std::string row;
    for (int i = 0; i < 79; ++i) row += "\x1b[3" + std::to_string(i % 8) + "mx";
    row += "\r\n";
    std::string rows;
    for (int i = 0; i < 1000; ++i) rows += row;
    for (int i = 0; i < 20; ++i) printed(id, rows);
    printed(id, "LAST");
  }
};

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
  fill_coloured_history(id);
  viewers::ViewerParams p = params(80, 24);
  p.history = 1'000'000;
  uint32_t ch = attached(id, p);
  const std::string paint = pending(ch);
  EXPECT_LE(paint.size(), wire::MAX_PENDING);
  EXPECT_GT(paint.size(), wire::MAX_PENDING / 2);
  EXPECT_NE(paint.find("LAST"), std::string::npos);
}

// Asking for more history than the terminal holds costs what the rows it holds cost: the paint is
// built about once, its history cut to the channel's cap by the rows' own sizes, not by building
// the whole history again for ever smaller counts.
TEST_F(Register, AHistoryPastWhatTheTerminalHoldsIsBuiltOnce) {
  if (!test::HeapMeter::available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  uint32_t id = live();
  fill_coloured_history(id);
  const size_t held = rt->lock()->lives[id].emulator->screen().history_size();
  viewers::ViewerParams p = params(80, 24);
  p.history = 1'000'000'000;
  uint32_t ch = 0;
  const test::HeapMeter::Use use = test::HeapMeter::of([&] { ch = attached(id, p); });
  // A few copies of one paint (blocks, the paint, its framing, the channel), not dozens.
  EXPECT_LE(use.asked, int64_t{12} * int64_t{wire::MAX_PENDING});
  const std::string paint = pending(ch);
  EXPECT_TRUE(paint == first_paint_within(*rt->lock(), id, held, wire::MAX_PENDING));
  // Cut by whole rows of about 500 bytes: no room is left for another.
  EXPECT_LE(paint.size(), wire::MAX_PENDING);
  EXPECT_GT(paint.size(), wire::MAX_PENDING - 1024);
  EXPECT_NE(paint.find("LAST"), std::string::npos);
}

// What the cut keeps is what a paint of just those rows shows: styles carried from the rows that
// went do not leak into the first row kept, and nothing is lost between the rows kept.
TEST_F(Register, AHistoryCutToTheCapPaintsItsRowsWhole) {
  uint32_t id = live();
  rt->lock()->lives[id].emulator.emplace(vt::Emulator::create(80, 24, uint64_t{1} << 30));
  std::string rows;
  for (int i = 0; i < 30000; ++i) rows += "\x1b[4" + std::to_string(i % 8) + "mrow " + std::to_string(i) + " " + std::string(60, 'y') + "\r\n";
  printed(id, rows + "\x1b[0mLAST");
  for (const uint64_t want : {uint64_t{100}, uint64_t{1000}, uint64_t{29990}, uint64_t{1} << 63}) {
    SCOPED_TRACE(want);
    const std::string paint = first_paint_within(*rt->lock(), id, want, wire::MAX_PENDING / 16);
    EXPECT_LE(paint.size(), wire::MAX_PENDING / 16);
    // Written into a terminal as big as the history, the paint shows the newest rows in order.
    auto e = vt::Emulator::create(80, 24, uint64_t{1} << 30);
    e.write(paint);
    const std::string text = e.plain_text();
    const size_t first = text.find("row ");
    ASSERT_NE(first, std::string::npos);
    const int from = std::stoi(text.substr(first + 4));
    // Line by line past the blank rows that part the history from the screen.
    std::vector<std::string> lines;
    for (size_t at = first; at <= text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(30000 - from + 1));
    for (int i = from; i < 30000; ++i) {
      const std::string want_line = "row " + std::to_string(i) + " " + std::string(60, 'y');
      if (lines[static_cast<size_t>(i - from)] != want_line) {
        ADD_FAILURE() << "row " << i << ": " << lines[static_cast<size_t>(i - from)];
        break;
      }
    }
    EXPECT_EQ(lines.back(), "LAST");
    const size_t held = rt->lock()->lives[id].emulator->screen().history_size();
    if (want == 100) {
      EXPECT_EQ(static_cast<size_t>(from), held - 100);
    }
    const vt::Emulator& src = rt->lock()->lives[id].emulator.value();
    // Each row kept has its own background, as it had.
    EXPECT_EQ(e.screen().style(e.screen().history_row(0).cells[0].style).bg,
              src.screen().style(src.screen().history_row(static_cast<size_t>(from)).cells[0].style).bg);
  }
}

}  // namespace
}  // namespace zc::viewers
