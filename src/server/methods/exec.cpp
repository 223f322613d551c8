// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The row of the one-off command method. The body is the tools' exec.
#include "server/methods/rows.hpp"
#include "tools/exec/exec.hpp"

namespace zc::server::methods {

namespace {

asio::awaitable<Result<api::ExecResult>> machine_exec(api::DispatchContext& ctx, api::ExecParams p) {
  co_return co_await tools::exec::machine_exec(ctx.runtime, std::move(p), ctx.from_core);
}

}  // namespace

std::span<const api::Method> exec_rows() {
  static constexpr api::Method rows[] = {
      api::row<&machine_exec>(
          "machine.exec",
          "Run one program here or on a machine (`on`) without a terminal; return its exit code and "
          "exactly what it wrote (base64). `argv` runs as given, `line` in that machine's shell. "
          "Everything it started ends with it: at its exit, at `timeout` (default 60 s), or when the "
          "caller goes away. A nonzero exit or a timeout is a result, not an error.",
          {"invalid_params", "spawn_failed", "machine_unknown", "unavailable", "needs_update"},
          {.route = api::RouteBy::On, .cancellable = true, .kind = api::CallKind::Command}),
  };
  return rows;
}

}  // namespace zc::server::methods
