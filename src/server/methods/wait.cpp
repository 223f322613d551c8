// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/wait.hpp"
#include "server/methods/rows.hpp"

namespace zc::server::methods {

namespace {

asio::awaitable<Result<api::WaitResult>> terminal_wait(api::DispatchContext& ctx, api::WaitParams p) {
  co_return co_await run::terminal_wait(ctx.runtime, std::move(p));
}

}  // namespace

std::span<const api::Method> wait_rows() {
  static constexpr api::Method rows[]{
      api::row<&terminal_wait>("terminal.wait",
                               "Wait until a terminal stops working, exits or prints a text, or until a parent's children are done; a timeout checks in."),
  };
  return rows;
}

}  // namespace zc::server::methods
