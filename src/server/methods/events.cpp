#include "server/methods/events.hpp"

#include "base/address.hpp"
#include "runtime/events.hpp"
#include "runtime/read.hpp"
#include "runtime/runtime.hpp"
#include "runtime/subscription.hpp"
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
  // Framed connections are not in this build, so only a line connection can take the events.
  if (!ctx.subscription_slot) co_return fail(RpcError::internal("no connection to deliver events on"));

  auto [tx, rx] = runtime::queue<std::string>(runtime::events::kLineQueueCapacity);
  auto missed = std::make_shared<std::atomic<bool>>(false);
  // The subscription it replaces (if any) closes its queue here; the bus drops it at its next event.
  ctx.subscription_slot->put({filter, std::move(rx), missed});

  api::SubscribeResult out;
  {
    auto s = rt.lock();
    json::Value snap = runtime::events::snapshot(*s, filter);
    for (auto& view : snap.find("terminals")->as_array()) out.terminals.push_back({std::move(view)});
    s->events.subscribers.push_back({std::move(filter), runtime::events::LineQueue{std::move(tx), std::move(missed)}});
    out.seq = s->events.event_seq;
  }
  co_return out;
}

std::span<const api::Method> event_rows() {
  static constexpr api::Method rows[] = {
      api::row<&events_subscribe>(
          "events.subscribe",
          "Snapshot of matching terminals, then every fact change in order (created, lost, restarted, keep, finished, "
          "removed, status, turn, title, labels, size, doc) as `event` notifications, `heartbeat` every 15 s, and "
          "`missed` + fresh snapshot for a subscriber that fell behind."),
  };
  return rows;
}

}  // namespace zc::server::methods
