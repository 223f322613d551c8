// History reads of a full-screen program in-process: a test thread plays the program behind the
// fake holder link (it scrolls its view on wheel input and prints through the real output path),
// and the read runs on the fixture's io thread.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "support/eventually.hpp"
#include "viewer_fixture.hpp"
#include "runtime/viewers/stitch/stitch.hpp"
#include "vt/keys.hpp"

namespace zc {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

std::string row_text(int i) { return "row " + std::to_string(i) + std::string(static_cast<size_t>(i % 7), '*'); }

std::string rows_text(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + row_text(i);
  return out;
}

size_t count_of(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// A pager of `lines` numbered rows on a 24-row screen that moves `step` rows per wheel press and
// redraws `delay` after the press; what it read is kept in order. With `silent_ups`, the first
// that many frames of upward presses move the view unseen, the last of them redrawing after `delay`.
class Program {
 public:
  Program(std::shared_ptr<runtime::Runtime> rt, uint32_t id, runtime::QueueReceiver<std::string>& frames, int lines,
          std::chrono::milliseconds delay = 0ms, int step = 3, int silent_ups = 0)
      : rt_(std::move(rt)), id_(id), frames_(frames), lines_(lines), delay_(delay), step_(step),
        silent_ups_(silent_ups) {
    top_ = std::max(0, lines_ - kRows);
    print("\x1b[?1049h\x1b[?1000h\x1b[?1006h" + draw());
    auto s = rt_->lock();
    up_ = vt::wheel_bytes(s->lives[id_].emulator.value(), true);
    down_ = vt::wheel_bytes(s->lives[id_].emulator.value(), false);
  }
  ~Program() { stop(); }

  void run() {
    thread_ = std::thread([this] {
      while (!stopping_) {
        auto [got, bytes] = frames_.receive_blocking(Clock::now() + 20ms);
        if (got != runtime::Got::Value) continue;
        auto f = test::split_frame(*bytes);
        if (f.kind != static_cast<uint8_t>(holder::proto::HolderFrameKind::Input)) continue;
        {
          std::lock_guard lk(mu_);
          read_ += f.payload;
        }
        const int ups = static_cast<int>(count_of(f.payload, up_)), downs = static_cast<int>(count_of(f.payload, down_));
        if (!ups && !downs) continue;
        top_ = std::clamp(top_ - step_ * ups + step_ * downs, 0, std::max(0, lines_ - kRows));
        if (ups && ++up_frames_ < silent_ups_) continue;
        if (delay_.count() && (!silent_ups_ || up_frames_ == silent_ups_)) std::this_thread::sleep_for(delay_);
        print(draw());
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string read() {
    std::lock_guard lk(mu_);
    return read_;
  }
  int ups() { return static_cast<int>(count_of(read(), up_)); }
  int downs() { return static_cast<int>(count_of(read(), down_)); }
  int top() const { return top_; }
  void print(const std::string& bytes) {
    auto s = rt_->lock();
    runtime::handle_output(*rt_, *s, id_, bytes);
  }

 private:
  static constexpr int kRows = 24;
  std::string draw() const {
    std::string out;
    for (int r = 0; r < kRows; ++r) {
      const int i = top_ + r;
      out += "\x1b[" + std::to_string(r + 1) + ";1H" + (i < lines_ ? row_text(i + 1) : "") + "\x1b[K";
    }
    return out;
  }

  std::shared_ptr<runtime::Runtime> rt_;
  uint32_t id_;
  runtime::QueueReceiver<std::string>& frames_;
  int lines_;
  std::chrono::milliseconds delay_;
  int step_;
  int silent_ups_;
  int up_frames_ = 0;
  std::atomic<int> top_{0};
  std::string up_, down_;
  std::mutex mu_;
  std::string read_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct StitchRead : test::ViewerFixture {
  void SetUp() override {
    ViewerFixture::SetUp();
    knob("ZC_STITCH_MS", "60000");
  }
  std::optional<stitch::StitchedText> read(uint32_t id, uint64_t lines) {
    return start(stitch::read_history(rt, lines, id)).get();
  }
  bool settled_down(uint32_t id) {
    auto s = rt->lock();
    const runtime::Live* live = s->lives.find(id);
    return !live || (!live->stitching && !live->typing.holding);
  }
};

TEST_F(StitchRead, GathersAShortHistoryPutsTheViewBackAndRemembersIt) {
  uint32_t id = live();
  Program p(rt, id, *frames, 60);
  p.run();
  uint32_t ch = attached(id, params(80, 24));
  set_pending(ch, "");

  auto got = read(id, 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, rows_text(1, 60));
  EXPECT_TRUE(got->complete);
  EXPECT_EQ(p.top(), 60 - 24);
  EXPECT_TRUE(settled_down(id));
  // The viewer saw none of the scrolling, only one paint of the screen it already had.
  const std::string seen = pending(ch);
  EXPECT_EQ(count_of(seen, "\x18"), 1u);
  EXPECT_EQ(seen.find(row_text(36)), std::string::npos);
  EXPECT_NE(seen.find(row_text(60)), std::string::npos);

  // The cache answers a shallower read without a single wheel press.
  const int presses = p.ups() + p.downs();
  auto again = read(id, 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, rows_text(27, 60));
  EXPECT_TRUE(again->complete);
  EXPECT_EQ(p.ups() + p.downs(), presses);

  // A program's end takes the entry with it.
  {
    auto s = rt->lock();
    ASSERT_TRUE(s->lives[id].stitch_cache.has_value());
    runtime::record_program_end(*rt, *s, id, holder::proto::Exit{}, runtime::EndReason::Exited);
    EXPECT_FALSE(s->lives[id].stitch_cache.has_value());
  }
}

TEST_F(StitchRead, AViewThatComesBackPastAScreenAfterTwoUnansweredScrollsIsNotTheTop) {
  uint32_t id = live();
  // Two scrolls go unanswered within the quiet time; then the view shows up 30 rows higher, more
  // than a screen, so nothing joins it to what was gathered.
  Program p(rt, id, *frames, 100, 500ms, 5, 2);
  p.run();
  auto got = read(id, 1000);
  EXPECT_FALSE(got && got->complete) << (got ? got->text : "");
  EXPECT_TRUE(test::eventually([&] { return settled_down(id); }, 30s));
}

TEST_F(StitchRead, NothingIsSentToATerminalThatIsNotEligible) {
  struct Case {
    const char* what;
    const char* setup;  // printed after the program's start
    std::optional<std::string> status;
  };
  for (const Case& c : {Case{"working", "", "working"}, Case{"blocked", "", "blocked"},
                        Case{"no mouse", "\x1b[?1000l", std::nullopt},
                        Case{"primary screen", "\x1b[?1049l", std::nullopt}}) {
    SCOPED_TRACE(c.what);
    uint32_t id = live([&](runtime::Terminal& t) {
      if (c.status) t.status = vt::Status{.state = *c.status};
    });
    Program p(rt, id, *frames, 60);
    p.print(c.setup);
    EXPECT_FALSE(read(id, 50));
    EXPECT_TRUE(queued_inputs().empty());
    EXPECT_FALSE(rt->lock()->lives[id].typing.holding);
  }
}

TEST_F(StitchRead, ALockNotGrantedByTheDeadlineGivesNothing) {
  knob("ZC_STITCH_MS", "200");
  uint32_t id = live();
  Program p(rt, id, *frames, 60);
  std::shared_ptr<runtime::InputLock> lock = runtime::input_lock_entry(*rt->lock(), id);
  auto held = start(runtime::InputLock::acquire(lock)).get();
  EXPECT_FALSE(read(id, 50));
  EXPECT_TRUE(queued_inputs().empty());
  EXPECT_TRUE(settled_down(id));
}

TEST_F(StitchRead, AnAbandonedReadSendsItsStepsBackAndFinishes) {
  uint32_t id = live();
  Program p(rt, id, *frames, 300, 40ms);
  p.run();
  uint32_t ch = attached(id, params(80, 24));
  set_pending(ch, "");

  // The read is dropped part way: a race it loses to a timer, as a cancelled request is.
  using namespace asio::experimental::awaitable_operators;
  auto timer = []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
    co_await t.async_wait(asio::use_awaitable);
  };
  bool wheel_seen = false;
  {
    auto raced = start(stitch::read_history(rt, 1000, id) || timer());
    // Input a viewer relays while the hold is closed (automatic, so it does not stop the read).
    ASSERT_TRUE(test::eventually([&] { return p.ups() > 0; }, 10s));
    wheel_seen = true;
    viewers::take_input(*rt, conn.get(), ch, "k", true);
    EXPECT_EQ(raced.get().index(), 1u);
  }
  ASSERT_TRUE(wheel_seen);
  EXPECT_TRUE(settled_down(id));
  EXPECT_FALSE(runtime::input_lock_entry(*rt->lock(), id)->busy());
  // Every step up went back down, the keys reached the program after them, the viewer got a paint.
  ASSERT_TRUE(test::eventually([&] { return p.read().ends_with("k"); }, 10s)) << p.read();
  EXPECT_GE(p.downs(), p.ups());
  EXPECT_TRUE(test::eventually([&] { return p.top() == 300 - 24; }, 10s));
  EXPECT_EQ(count_of(pending(ch), "\x18"), 1u);
  EXPECT_FALSE(rt->lock()->lives[id].stitch_cache.has_value());
}

TEST_F(StitchRead, RemovingATerminalForgetsItsHistory) {
  uint32_t id = live();
  rt->lock()->lives[id].stitch_cache = runtime::StitchCache{1, {"a"}, 1, true};
  auto s = rt->lock();
  runtime::remove_terminal(*rt, *s, id);
  EXPECT_FALSE(s->lives[id].stitch_cache.has_value());
}

}  // namespace
}  // namespace zc
