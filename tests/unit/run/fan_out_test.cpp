// Tasks taken as they finish; those left running when the set goes are cancelled.
#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <stdexcept>

#include "run/fan_out.hpp"
#include "support/run_awaitable.hpp"

namespace zc::run {
namespace {

using namespace std::chrono_literals;

// Answers `value` after `delay`; `cancelled` tells whether it was cut short.
asio::awaitable<int> after(std::chrono::milliseconds delay, int value, std::shared_ptr<int> cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(delay);
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (...) {
    ++*cancelled;
    throw;
  }
  co_return value;
}

asio::awaitable<int> throws() {
  throw std::runtime_error("no");
  co_return 0;
}

TEST(TaskSet, AnswersComeInFinishingOrderWithTheirIndex) {
  auto cancelled = std::make_shared<int>(0);
  auto body = [cancelled]() -> asio::awaitable<std::vector<std::pair<size_t, std::optional<int>>>> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn(after(60ms, 1, cancelled));
    set.spawn(throws());
    set.spawn(after(1ms, 3, cancelled));
    std::vector<std::pair<size_t, std::optional<int>>> seen;
    while (auto d = co_await set.next()) seen.emplace_back(d->index, d->value);
    co_return seen;
  };
  auto seen = test::run_awaitable(body());
  ASSERT_EQ(seen.size(), 3u);
  // The failure has no value; the quick one comes before the slow one.
  EXPECT_EQ(seen[0], (std::pair<size_t, std::optional<int>>{1, std::nullopt}));
  EXPECT_EQ(seen[1], (std::pair<size_t, std::optional<int>>{2, 3}));
  EXPECT_EQ(seen[2], (std::pair<size_t, std::optional<int>>{0, 1}));
  EXPECT_EQ(*cancelled, 0);
}

TEST(TaskSet, TasksLeftWhenTheSetGoesAreCancelled) {
  auto cancelled = std::make_shared<int>(0);
  auto body = [cancelled]() -> asio::awaitable<std::optional<int>> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn(after(1ms, 7, cancelled));
    set.spawn(after(600s, 8, cancelled));
    set.spawn(after(600s, 9, cancelled));
    auto first = co_await set.next();
    co_return first ? first->value : std::nullopt;
  };
  // The io_context runs until every task has ended: the long ones must have been cut short.
  EXPECT_EQ(test::run_awaitable(body()), 7);
  EXPECT_EQ(*cancelled, 2);
}

TEST(TaskSet, ADeadlineEndsTheTakingAndTheSlowTaskIsCancelled) {
  auto cancelled = std::make_shared<int>(0);
  auto body = [cancelled]() -> asio::awaitable<int> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn(after(600s, 1, cancelled));
    int taken = 0;
    while (co_await set.next(runtime::Clock::now() + 20ms)) ++taken;
    co_return taken;
  };
  EXPECT_EQ(test::run_awaitable(body()), 0);
  EXPECT_EQ(*cancelled, 1);
}

TEST(TaskSet, AnEmptySetHasNothingToTake) {
  auto body = []() -> asio::awaitable<bool> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    co_return (co_await set.next()).has_value();
  };
  EXPECT_FALSE(test::run_awaitable(body()));
}

}  // namespace
}  // namespace zc::run
