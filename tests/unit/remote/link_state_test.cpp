// A machine's line state, the back-off between dials, the silence limit, and the two pumps of a
// line's stdin and stderr.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>
#include <limits>
#include <thread>

#include "remote/session.hpp"
#include "runtime/events.hpp"
#include "support/temp_dir.hpp"

namespace zc::remote {
namespace {

using namespace std::chrono_literals;

// Gives each test its own runtime for core \"core-a\" named \"a\", with a temporary state folder.
// The folder is declared before the runtime, so it is destroyed after the fixture has let go of
// the runtime.
struct LineStateFixture : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<runtime::Runtime> rt;
  uint64_t wall = 1'700'000'000'000;
  void SetUp() override {
    settings::paths::Paths p;
    p.state_dir = dir.path();
    runtime::Hooks h;
    // The clock returns the member at each call, so \"now\" stands still and a recorded time can
    // be compared exactly.
    h.wall_ms = [this] { return wall; };
    auto r = runtime::make_runtime(p, "core-a", "a", h);
    ASSERT_TRUE(r) << r.error().message;
    rt = *r;
  }
};

// Turns a state into one string, so a table row can check kind, reason and time together.
// Connecting and Connected carry no time.
std::string describe(const LinkState& st) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Connecting>) return "connecting";
        if constexpr (std::is_same_v<T, Connected>) return "connected";
        if constexpr (std::is_same_v<T, NeedsLogin>) return "needs_login@" + std::to_string(v.since_ms);
        if constexpr (std::is_same_v<T, NeedsUpdate>) return "needs_update@" + std::to_string(v.since_ms);
        if constexpr (std::is_same_v<T, Unreachable>) return "unreachable(" + v.why + ")@" + std::to_string(v.since_ms);
      },
      st);
}

// The time marks when the line was first lost, not when the latest reason came up. Unreachable
// since 5 followed by needs_login gives needs_login@5, while a failure after Connected or after no
// entry at all starts at the current clock value.
TEST_F(LineStateFixture, AFailureAfterAFailureKeepsItsTimeAnyOtherTakesNow) {
  struct Case {
    const char* what;
    std::optional<LinkState> before;
    // Only the exact words needs_login and needs_update choose those kinds; other text becomes the
    // reason of Unreachable.
    std::string text;
    std::string want;
  };
  const uint64_t now = wall;
  const std::string at_now = "@" + std::to_string(now);
  const Case cases[] = {
      {"no entry", std::nullopt, "needs_login", "needs_login" + at_now},
      {"connecting", LinkState{Connecting{}}, "needs_update", "needs_update" + at_now},
      {"connected", LinkState{Connected{}}, "cannot reach b: no answer within 20 s",
       "unreachable(cannot reach b: no answer within 20 s)" + at_now},
      {"unreachable then login", LinkState{Unreachable{"x", 5}}, "needs_login", "needs_login@5"},
      {"login then unreachable", LinkState{NeedsLogin{7}}, "a different core answers there (\"z\")",
       "unreachable(a different core answers there (\"z\"))@7"},
      {"update then update", LinkState{NeedsUpdate{9}}, "needs_update", "needs_update@9"},
      {"unreachable then unreachable", LinkState{Unreachable{"x", 11}}, "y", "unreachable(y)@11"},
      {"a text that only mentions a word", std::nullopt, "needs_login please", "unreachable(needs_login please)" + at_now},
  };
  for (const Case& c : cases) {
    // The lock is held for the whole case, since links is a reference into the guarded state.
    // Clearing the map is needed because the cases share one runtime.
    auto s = rt->lock();
    auto& links = state(*s).links;
    links.clear();
    if (c.before) links["m1"] = *c.before;
    // Even a repeat such as needs_update after needs_update, which leaves the entry equal, must
    // raise the generation.
    const uint64_t gen = rt->changed.generation();
    set_line_failure(*rt, *s, "m1", c.text);
    ASSERT_TRUE(links.contains("m1")) << c.what;
    EXPECT_EQ(describe(links["m1"]), c.want) << c.what;
    EXPECT_GT(rt->changed.generation(), gen) << c.what;
  }
}

TEST_F(LineStateFixture, AFailureLetsGoOfTheConnectedLinkAndTouchesNoOtherMachine) {
  auto [tx, rx] = runtime::queue<std::string>();
  auto link = CoreLink::make(std::move(tx), json::Value());
  {
    auto s = rt->lock();
    // The entry holds a second reference to the link beside the local one. Overwriting the entry
    // with a failure must release it, which brings the count back to 1.
    state(*s).links["m1"] = Connected{link};
    state(*s).links["m2"] = Unreachable{"far", 3};
    set_line_failure(*rt, *s, "m1", "gone");
    EXPECT_EQ(describe(state(*s).links["m2"]), "unreachable(far)@3");
  }
  EXPECT_EQ(link.use_count(), 1);
}

TEST_F(LineStateFixture, EndLinkAbortsTheSupervisorAndForgetsTheLine) {
  asio::io_context io;
  bool ended = false;
  TaskHandle handle;
  // The timer would run for an hour, so within this test the coroutine can end only by
  // cancellation. Mark's destructor sets the flag when the coroutine's locals are destroyed, which
  // works for an exception as well as for a normal return.
  auto task = [](bool& done) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    struct Mark {
      bool& done;
      ~Mark() { done = true; }
    } mark{done};
    co_await t.async_wait(asio::use_awaitable);
  };
  // The slot belongs to the signal, so the completion handler keeps a shared reference to the
  // signal for as long as the coroutine can be cancelled.
  asio::co_spawn(io, task(ended),
                 asio::bind_cancellation_slot(handle.signal->slot(), [signal = handle.signal](std::exception_ptr) {}));
  {
    auto s = rt->lock();
    state(*s).tasks["m1"] = handle;
    state(*s).links["m1"] = Unreachable{"x", 1};
    state(*s).links["m2"] = Connecting{};
  }
  // This runs the coroutine up to its wait. Without it the abort would hit a task that had not
  // started, and the check below would prove nothing.
  io.poll();
  ASSERT_FALSE(ended);
  {
    auto s = rt->lock();
    end_link(*s, "m1");
    EXPECT_FALSE(state(*s).tasks.contains("m1"));
    EXPECT_FALSE(state(*s).links.contains("m1"));
    EXPECT_TRUE(state(*s).links.contains("m2"));
    // A machine with no line at all is no fault.
    end_link(*s, "never");
  }
  // run_for returns as soon as no work is left, so five seconds is only the limit for a task that
  // ignores the abort.
  io.run_for(5s);
  EXPECT_TRUE(ended);
}

// The cap applies from the second wait on: with 700 ms the waits are 250, 500, then 700 in place
// of 1000. A cap of 100 still leaves the first wait at 250.
TEST(Backoff, DoublesFromAQuarterSecondUpToTheCap) {
  struct Case {
    const char* what;
    std::chrono::milliseconds cap;
    std::vector<int64_t> waits;
  };
  const Case cases[] = {
      {"default", 30000ms, {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {"cap below the first wait", 100ms, {250, 100, 100}},
      {"cap 0: back to back after the first", 0ms, {250, 0, 0}},
      {"cap between steps", 700ms, {250, 500, 700, 700}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> got;
    auto delay = kFirstDelay;
    for (size_t i = 0; i < c.waits.size(); ++i) {
      // The wait is recorded before the next one is worked out, so the first entry is kFirstDelay
      // itself, untouched by the cap.
      got.push_back(delay.count());
      delay = next_delay(delay, c.cap);
    }
    EXPECT_EQ(got, c.waits) << c.what;
  }
}

// Only digits with an optional plus sign are taken. 18446744073709551615 is the largest 64-bit
// value and is cut to kLongestWait; one more does not fit and falls back to 30000, as other
// unreadable text does.
TEST(Backoff, TheCapIsWholeMillisecondsElseThirtySeconds) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {nullptr, 30000},
      {"", 30000},
      {"1500", 1500},
      {"+40", 40},
      {"0", 0},
      {"-5", 30000},
      {"5s", 30000},
      {"1.5", 30000},
      {" 10", 30000},
      {"+", 30000},
      {"18446744073709551616", 30000},
      {"18446744073709551615", kLongestWait.count()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reconnect_cap(c.text).count(), c.want) << (c.text ? c.text : "(unset)");
  // The longest cap still doubles without overflow.
  EXPECT_EQ(next_delay(kLongestWait, kLongestWait), kLongestWait);
}

// The limit is the timeout plus one heartbeat period, with 30 s in place of a timeout that is
// unset, not above zero or not finite: 30 + 15 gives 45 s. Sums too large to hold stop at
// kLongestWait.
TEST(SilenceLimit, MachineTimeoutOrThirtySecondsPlusTheHeartbeat) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::optional<double> timeout;
    std::chrono::milliseconds heartbeat;
    std::chrono::nanoseconds want;
    int64_t whole_seconds;
  };
  const Case cases[] = {
      {"unset", std::nullopt, 15000ms, 45s, 45},
      {"zero", 0.0, 15000ms, 45s, 45},
      {"negative", -3.0, 15000ms, 45s, 45},
      {"not a number", nan, 15000ms, 45s, 45},
      {"infinite", inf, 15000ms, 45s, 45},
      {"fractional", 2.5, 15000ms, 17500ms, 17},
      {"one second, one second heartbeat", 1.0, 1000ms, 2s, 2},
      {"sub-millisecond", 0.0004, 1000ms, 1000400us, 1},
      {"huge", 1e300, 15000ms, kLongestWait, kLongestWait.count() / 1000},
      {"huge heartbeat", 1.0, std::chrono::milliseconds(int64_t{1} << 52), kLongestWait, kLongestWait.count() / 1000},
  };
  for (const Case& c : cases) {
    auto got = silence_limit(c.timeout, c.heartbeat);
    EXPECT_EQ(got, c.want) << c.what;
    // The cast drops the fraction, so 17.5 s counts as 17 whole seconds.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got).count(), c.whole_seconds) << c.what;
  }
}

TEST(SilenceLimit, AHeartbeatKnobOfZeroStillCountsTheDefaultPeriod) {
  // The other core sends heartbeats every 15 s with the knob at 0; a limit without them would give
  // up every idle line shorter than that.
  ::setenv("ZC_HEARTBEAT_MS", "0", 1);
  // The interval has to be read while the variable is set. It is unset before the check so that
  // later tests don't see it.
  const auto limit = silence_limit(1.0, runtime::events::heartbeat_interval());
  ::unsetenv("ZC_HEARTBEAT_MS");
  EXPECT_EQ(limit, 16s);
}

// ---- pumps ----

// The core ignores SIGPIPE; a write into a closed pipe must come back as an error here as well.
struct IgnoreSigpipe {
  IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
};
// A namespace-scope object, so the signal is ignored before main starts a test.
const IgnoreSigpipe ignore_sigpipe;

// Has no destructor on purpose of ownership: each end is closed by the Pipe it is handed to, by
// read_all, or by the test itself.
struct PipeEnds {
  int read = -1;
  int write = -1;
  PipeEnds() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read = fds[0];
    write = fds[1];
  }
};

// Blocks until each write end is closed or a read fails, then closes the descriptor it was given.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(LineWriter, WritesEveryFrameWholeInQueueOrderAndClosesStdinAtTheEnd) {
  // Held by pointer so that the context can be destroyed before the reader thread is joined.
  auto owned = std::make_unique<asio::io_context>();
  asio::io_context& io = *owned;
  PipeEnds p;
  auto [tx, rx] = runtime::queue<std::string>();
  // Larger than a pipe holds, so writes are partial and must be continued.
  const std::string big(300000, 'x');
  const std::vector<std::string> frames = {wire::encode_frame(0, wire::FrameKind::DATA, "{\"a\":1}"),
                                           wire::encode_frame(3, wire::FrameKind::DATA, big),
                                           wire::encode_frame(0, wire::FrameKind::DATA, "{\"b\":2}")};
  // A copy of the sender keeps the queue open, so the writer may end only after both have been
  // replaced by empty ones.
  auto second_sender = tx;
  for (const auto& f : frames) ASSERT_EQ(tx.send(f), runtime::Sent::Sent);
  std::string seen;
  // The pipe needs a reader on another thread, because run_for keeps this one busy while the large
  // frame is written.
  std::thread reader([&] { seen = read_all(p.read); });
  bool done = false;
  asio::co_spawn(io, write_line(machines::Pipe(io, p.write), std::move(rx)), [&](std::exception_ptr) { done = true; });
  // Every sender gone: the queue is closed once it is empty.
  tx = runtime::QueueSender<std::string>();
  second_sender = runtime::QueueSender<std::string>();
  io.run_for(20s);
  // A writer stuck in its wait goes with the context, closing the pipe, so the reader never hangs.
  owned.reset();
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, frames[0] + frames[1] + frames[2]);
}

TEST(LineWriter, AFailedWriteEndsItAndLaterSendsAreDropped) {
  asio::io_context io;
  PipeEnds p;
  ::close(p.read);
  auto [tx, rx] = runtime::queue<std::string>();
  bool done = false;
  asio::co_spawn(io, write_line(machines::Pipe(io, p.write), std::move(rx)), [&](std::exception_ptr e) {
    done = true;
    // A broken pipe is a normal end for the writer, so no exception may reach the handler.
    EXPECT_FALSE(e);
  });
  ASSERT_EQ(tx.send(wire::encode_frame(0, wire::FrameKind::DATA, "x")), runtime::Sent::Sent);
  io.run_for(10s);
  EXPECT_TRUE(done);
  // The receiver went away with the coroutine, and the sender learns this from the result and not
  // from an error.
  EXPECT_EQ(tx.send(wire::encode_frame(0, wire::FrameKind::DATA, "y")), runtime::Sent::Gone);
}

TEST(LineWriter, AbortingItClosesStdin) {
  asio::io_context io;
  PipeEnds p;
  auto [tx, rx] = runtime::queue<std::string>();
  TaskHandle handle;
  asio::co_spawn(io, write_line(machines::Pipe(io, p.write), std::move(rx)),
                 asio::bind_cancellation_slot(handle.signal->slot(), [signal = handle.signal](std::exception_ptr) {}));
  // Lets the writer reach its wait on the empty queue, so the abort has a suspended coroutine to
  // cancel.
  io.poll();
  handle.abort();
  io.run_for(10s);
  // The read end sees the end of its input although a sender is still there.
  EXPECT_EQ(read_all(p.read), "");
  EXPECT_EQ(tx.send("late"), runtime::Sent::Gone);
}

TEST(StderrDrain, ReadsMegabytesWithoutKeepingThemAndEndsAtTheEnd) {
  auto owned = std::make_unique<asio::io_context>();
  asio::io_context& io = *owned;
  PipeEnds p;
  bool done = false;
  asio::co_spawn(io, drain_stderr(machines::Pipe(io, p.read)), [&](std::exception_ptr) { done = true; });
  std::thread talker([fd = p.write] {
    const std::string chunk(65536, 'e');
    // Four megabytes: far more than the pipe holds, so the writer blocks unless it is drained.
    for (int i = 0; i < 64; ++i) {
      size_t off = 0;
      // A write may take only part of the chunk, so the loop goes on from the offset. A failed
      // write ends the thread, which lets the join below return.
      while (off < chunk.size()) {
        ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  });
  io.run_for(30s);
  // Destroying the context drops a drain that is still waiting, and with it the read end. A talker
  // blocked in write then gets an error and can be joined.
  owned.reset();
  talker.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace zc::remote
