// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The conjunction is a unit of its own: one instantiation of Asio's operators is already much of
// a unit's compile-time budget.
#include "runtime/race.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace zc::runtime {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> both(asio::awaitable<void> a, asio::awaitable<void> b) {
  co_await (std::move(a) && std::move(b));
}

}  // namespace zc::runtime
