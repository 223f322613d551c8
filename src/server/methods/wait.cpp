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
      api::row<&terminal_wait>(
          "terminal.wait",
          "Wait until the program is not working (any word but working, or it exited/was lost); already "
          "not working returns at once. A program that never reported status is working until it exits. "
          "After a send from the same caller, waits for the turn that send started. A message to the "
          "caller also ends it: ended false, reason message, from = sender. A timeout is a check-in: ended "
          "false, current status.",
          {"not_found", "machine_unknown", "invalid_params", "needs_target", "config"},
          {.route = api::RouteBy::Terminal, .back = true, .kind = api::CallKind::Wait}),
  };
  return rows;
}

}  // namespace zc::server::methods
