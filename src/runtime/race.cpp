// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/race.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zc::runtime {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto won = co_await (std::move(a) || std::move(b));
  co_return won.index();
}

// Here and not in a unit of its own: `a || b || c` instantiates the two-racer form first, and g++ 12
// drops a coroutine's frame-destroy function that two units share from an optimised link.
asio::awaitable<size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c) {
  auto won = co_await (std::move(a) || std::move(b) || std::move(c));
  co_return won.index();
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer t(co_await asio::this_coro::executor, when);
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zc::runtime
