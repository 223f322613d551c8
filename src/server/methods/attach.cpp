// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// `terminal.attach`: the dispatcher's side of a new viewer. The checks that need the connection and
// the parameters are here; everything that touches the terminal is the viewers'.
#include "base/address.hpp"
#include "settings/config.hpp"
#include "json/record.hpp"
#include "runtime/read.hpp"
#include "runtime/runtime.hpp"
#include "server/methods/rows.hpp"
#include "runtime/viewers/viewers.hpp"

namespace zc::server::methods {

namespace {

RpcError needs_framed() {
  return RpcError::app("needs_framed", "attach needs a framed connection",
                       "send hello with framed: true first, or use `zc attach`");
}

RpcError attached_to_itself(uint32_t id) {
  return RpcError::app("refused",
                       base::format_address(id) +
                           " is the terminal you are in: attached to itself, it would show its own output forever",
                       "attach from another terminal");
}

}  // namespace

asio::awaitable<Result<api::AttachResult>> terminal_attach(api::DispatchContext& ctx, api::AttachParams p) {
  // Before anything else: on a line connection even a target that does not exist gets this.
  if (!ctx.output) co_return fail(needs_framed());
  runtime::Runtime& rt = *ctx.runtime;
  auto id = runtime::resolve_own_target(rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  // Only an address is compared; a caller given by name is somebody the core cannot tell apart.
  if (p.caller && base::parse_address(*p.caller) == *id) co_return fail(attached_to_itself(*id));
  if (uint64_t{p.cols} * p.rows > settings::config::kMaxCells) {
    co_return fail(RpcError::invalid_params("size " + std::to_string(p.cols) + "x" + std::to_string(p.rows) +
                                            " is too large: at most " + std::to_string(settings::config::kMaxCells) +
                                            " cells"));
  }
  const viewers::ViewerParams params{p.display, p.history.value, p.cols, p.rows, p.observe, p.resize_notifications,
                                     p.resumed};
  Result<uint32_t> channel = [&] {
    auto s = rt.lock();
    return viewers::register_viewer(rt, *s, ctx.output, *id, params);
  }();
  if (!channel) co_return fail(std::move(channel.error()));
  auto copy = runtime::clone_terminal(rt, *id);
  if (!copy) co_return fail(std::move(copy.error()));
  co_return api::AttachResult{*channel, {json::public_value(*copy)}, p.observe && p.resize_notifications, true};
}

std::span<const api::Method> attach_rows() {
  static constexpr api::Method rows[] = {
      api::row<&terminal_attach>(
          "terminal.attach",
          "Open a raw stream to a live terminal on this framed connection (see `hello` with `framed`). "
          "Loss ends the stream even when kept; reattach after the restarted event.",
          {"not_found", "machine_unknown", "finished", "unavailable", "needs_framed"},
          {.route = api::RouteBy::Terminal, .needs_framed = true}),
  };
  return rows;
}

}  // namespace zc::server::methods
