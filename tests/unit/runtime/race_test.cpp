#include "runtime/race.hpp"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_awaitable.hpp"

namespace zc::runtime {
namespace {

using namespace std::chrono_literals;

// What a racer did: it returned after its wait, was cancelled during it, or threw.
enum class Did { Nothing, Returned, Cancelled, Threw };

struct Racer {
  Clock::duration wait;  // a long wait stands for one that only ends when cancelled
  bool throws = false;
};

asio::awaitable<void> racer(Racer r, Did& did) {
  asio::steady_timer t(co_await asio::this_coro::executor, r.wait);
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    did = Did::Cancelled;
    co_return;
  }
  if (r.throws) {
    did = Did::Threw;
    throw std::runtime_error("racer failed");
  }
  did = Did::Returned;
}

constexpr auto kNever = 30s;

TEST(Race, TheFirstToReturnWinsAndEveryOtherIsCancelledBeforeTheAnswer) {
  struct Case {
    std::string name;
    std::vector<Racer> racers;
    size_t winner;
  };
  const std::vector<Case> cases = {
      {"first of two", {{0ms}, {kNever}}, 0},
      {"second of two", {{kNever}, {0ms}}, 1},
      {"last of three", {{kNever}, {kNever}, {0ms}}, 2},
      {"middle of three", {{kNever}, {0ms}, {kNever}}, 1},
      // One that fails does not win: the race goes on to the next to return.
      {"a failure first", {{0ms, true}, {5ms}}, 1},
      {"a failure among three", {{kNever}, {0ms, true}, {5ms}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Did> did(c.racers.size(), Did::Nothing);
    size_t won = 0;
    if (c.racers.size() == 2)
      won = test::run_awaitable(first_of(racer(c.racers[0], did[0]), racer(c.racers[1], did[1])));
    else
      won = test::run_awaitable(
          first_of(racer(c.racers[0], did[0]), racer(c.racers[1], did[1]), racer(c.racers[2], did[2])));
    EXPECT_EQ(won, c.winner);
    EXPECT_EQ(did[c.winner], Did::Returned);
    for (size_t i = 0; i < did.size(); ++i) {
      if (i == c.winner) continue;
      // Every loser has ended by the time the answer comes: its caller's variables are free again.
      if (c.racers[i].throws) EXPECT_EQ(did[i], Did::Threw) << i;
      else EXPECT_EQ(did[i], Did::Cancelled) << i;
    }
  }
}

TEST(Race, WhenEveryRacerFailsTheRaceFails) {
  Did a = Did::Nothing, b = Did::Nothing;
  EXPECT_ANY_THROW(test::run_awaitable(first_of(racer({0ms, true}, a), racer({1ms, true}, b))));
  EXPECT_EQ(a, Did::Threw);
  EXPECT_EQ(b, Did::Threw);
}

TEST(Race, ASleepLosesToAnythingSoonerAndEndsWhenCancelled) {
  Did did = Did::Nothing;
  EXPECT_EQ(test::run_awaitable(first_of(sleep_until(Clock::now() + kNever), racer({0ms}, did))), 1u);
  EXPECT_EQ(did, Did::Returned);
  // A time already past wins at once.
  EXPECT_EQ(test::run_awaitable(first_of(racer({kNever}, did), sleep_until(Clock::now() - 1s))), 1u);
  EXPECT_EQ(did, Did::Cancelled);
}

TEST(Race, BothRunsEachToItsEndOrCancelsTheOtherOnAFailure) {
  Did a = Did::Nothing, b = Did::Nothing;
  test::run_awaitable(both(racer({5ms}, a), racer({0ms}, b)));
  EXPECT_EQ(a, Did::Returned);
  EXPECT_EQ(b, Did::Returned);

  EXPECT_ANY_THROW(test::run_awaitable(both(racer({kNever}, a), racer({0ms, true}, b))));
  EXPECT_EQ(a, Did::Cancelled);
  EXPECT_EQ(b, Did::Threw);
}

}  // namespace
}  // namespace zc::runtime
