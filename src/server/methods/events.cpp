// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once co_spawn is inlined
// here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/methods/events.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "base/address.hpp"
#include "remote/peers.hpp"
#include "runtime/events.hpp"
#include "runtime/read.hpp"
#include "runtime/runtime.hpp"
#include "runtime/subscription.hpp"
#include "wire/output.hpp"
#include "server/connection.hpp"
#include "server/methods/rows.hpp"

namespace zc::server::methods {

namespace {

// A target under a machine added here stays as written (that machine's mirror answers for it);
// any other is this core's and becomes its address.
Result<std::string> subscription_target(runtime::Runtime& rt, const std::string& text) {
  if (auto slash = text.find('/'); slash != std::string::npos) {
    const std::string_view machine(text.data(), slash);
    auto s = rt.lock();
    for (const auto& m : s->machines)
      if (m.name == machine) return text;
  }
  auto id = runtime::resolve_own_target(rt, text);
  if (!id) return fail(std::move(id.error()));
  return base::format_address(*id);
}

// A framed event channel's heartbeat, one interval after the subscription and every interval after;
// it ends at the first tick that finds its subscriber gone. A channel with bytes still unsent gets
// none: the client is behind, and those bytes say the core is alive.
asio::awaitable<void> heartbeats(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<wire::ConnectionOutput> output,
                                 uint32_t channel) {
  const auto period = server::heartbeat_interval();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    auto s = rt->lock();
    auto& subs = s->events.subscribers;
    const bool subscribed = std::any_of(subs.begin(), subs.end(), [&](const runtime::events::Subscriber& sub) {
      auto* fc = std::get_if<runtime::events::FramedChannel>(&sub.sink);
      return fc && fc->output == output && fc->channel == channel;
    });
    if (!subscribed) co_return;
    std::unique_lock lk(output->mu);
    auto it = output->state.channels.find(channel);
    if (it != output->state.channels.end() && it->second.pending.empty())
      (void)wire::queue_channel_output(output->state, channel,
                                                  server::heartbeat_notification(s->events.event_seq));
    output->wake(lk);
  }
}

}  // namespace

asio::awaitable<Result<api::SubscribeResult>> events_subscribe(api::DispatchContext& ctx, api::SubscribeParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  runtime::events::Filter filter;
  if (p.terminal) {
    auto t = subscription_target(rt, *p.terminal);
    if (!t) co_return fail(std::move(t.error()));
    filter.terminal = std::move(*t);
  }
  if (p.children_of) {
    auto t = subscription_target(rt, *p.children_of);
    if (!t) co_return fail(std::move(t.error()));
    filter.children_of = std::move(*t);
  }
  filter.labels = std::move(p.labels);
  // A core that dialled in mirrors this one: what this core mirrors itself would come back to it.
  if (ctx.output) filter.local_only = !remote::connection_peer(*rt.lock(), ctx.output.get()).empty();

  api::SubscribeResult out;
  runtime::events::Sink sink;
  if (const std::shared_ptr<wire::ConnectionOutput>& output = ctx.output) {
    // Not held: an event may reach the client on its channel before the reply that names it.
    const uint32_t channel = output->take_channel();
    std::unique_lock lk(output->mu);
    wire::open_channel(output->state, channel, false);
    output->wake(lk);
    out.channel = channel;
    sink = runtime::events::FramedChannel{output, channel};
  } else if (ctx.subscription_slot) {
    auto [tx, rx] = runtime::queue<std::string>(runtime::events::kLineQueueCapacity);
    auto missed = std::make_shared<std::atomic<bool>>(false);
    // The subscription it replaces (if any) closes its queue here; the bus drops it at its next event.
    ctx.subscription_slot->put({filter, std::move(rx), missed});
    sink = runtime::events::LineQueue{std::move(tx), std::move(missed)};
  } else {
    co_return fail(RpcError::internal("no connection to deliver events on"));
  }

  {
    // One hold: the snapshot, the registration and `seq` agree, so nothing is lost or doubled.
    auto s = rt.lock();
    json::Value snap = runtime::events::snapshot(*s, filter);
    for (auto& view : snap.find("terminals")->as_array()) out.terminals.push_back({std::move(view)});
    s->events.subscribers.push_back({std::move(filter), std::move(sink)});
    out.seq = s->events.event_seq;
  }
  if (out.channel)
    asio::co_spawn(co_await asio::this_coro::executor, heartbeats(ctx.runtime, ctx.output, *out.channel),
                   asio::detached);
  co_return out;
}

std::span<const api::Method> event_rows() {
  static constexpr api::Method rows[] = {
      api::row<&events_subscribe>(
          "events.subscribe",
          "Snapshot of matching terminals, then every fact change in order (created, lost, restarted, "
          "keep, finished, removed, status, turn, title, labels, size, doc) as `event` notifications, "
          "`heartbeat` every 15 s, and `missed` + fresh snapshot for a subscriber that fell behind.",
          {"not_found", "machine_unknown"}),
  };
  return rows;
}

}  // namespace zc::server::methods
