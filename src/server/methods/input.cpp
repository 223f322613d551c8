// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The rows of the methods that type into a terminal: send and keys. The bodies are run's.
#include "run/send.hpp"
#include "server/methods/rows.hpp"

namespace zc::server::methods {

namespace {

asio::awaitable<Result<api::SendResult>> terminal_send(api::DispatchContext& ctx, api::SendParams p) {
  co_return co_await run::terminal_send(ctx.runtime, std::move(p));
}

asio::awaitable<Result<api::KeysResult>> terminal_keys(api::DispatchContext& ctx, api::KeysParams p) {
  co_return co_await run::send_keys(ctx.runtime, std::move(p));
}

}  // namespace

std::span<const api::Method> send_rows() {
  static constexpr api::Method rows[] = {
      api::row<&terminal_send>(
          "terminal.send",
          "Paste text and press Enter, once nobody has typed for ~3 s; keys a person presses meanwhile are "
          "held, then delivered. Refuses a blocked program unless `force`.",
          {"not_found", "machine_unknown", "finished", "unavailable",
           "blocked", "status_mismatch", "invalid_params", "config"},
          {.route = api::RouteBy::Terminal, .back = true, .withdrawable = true, .kind = api::CallKind::Send}),
  };
  return rows;
}

std::span<const api::Method> keys_rows() {
  static constexpr api::Method rows[] = {
      api::row<&terminal_keys>(
          "terminal.keys",
          "Press named keys, encoded for the program's current keyboard modes. Same quiet rule as send.",
          {"not_found", "machine_unknown", "finished", "unavailable", "invalid_params"},
          {.route = api::RouteBy::Terminal, .withdrawable = true}),
  };
  return rows;
}

}  // namespace zc::server::methods
