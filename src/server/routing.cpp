#include "server/routing.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "api/response.hpp"
#include "base/quote.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/wire/output.hpp"
#include "server/dispatch.hpp"

namespace zc::server {

namespace {

// Methods whose "on" names the machine they run on.
constexpr std::array<std::string_view, 7> kOnMethods{"doc.get",    "doc.set",      "file.read", "file.edit",
                                                     "file.write", "terminal.run", "machine.exec"};
// Methods whose "terminal" may carry a machine ("machine/t7").
constexpr std::array<std::string_view, 12> kTerminalMethods{
    "terminal.get",  "terminal.put",  "terminal.rm",   "terminal.kill",  "terminal.keep",   "terminal.read",
    "terminal.send", "terminal.keys", "terminal.wait", "terminal.label", "terminal.attach", "terminal.interrupt"};
// What a core that dialled in may be asked through its own connection.
constexpr std::array<std::string_view, 4> kPeerAllowed{"terminal.get", "terminal.send", "terminal.read",
                                                       "terminal.wait"};

template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view m) {
  return std::find(names.begin(), names.end(), m) != names.end();
}

// Where a request goes. Another machine is reached through its link, and a core that dialled in
// through its framed connection; this build has neither yet, so those routes end in the error a
// client would get while that line is down.
struct Route {
  std::optional<RpcError> refused;  // none: run here
};

RpcError unknown_machine(const runtime::RuntimeState& s, std::string_view text) {
  std::string names;
  for (const api::Machine& m : s.machines) names += (names.empty() ? "" : ", ") + m.name;
  return RpcError::app("machine_unknown", "unknown machine " + base::debug_quote(text),
                       names.empty() ? "no machines yet: zc machine add <ssh-target>" : "machines: " + names);
}

enum class By : uint8_t { On, Terminal };

Route route_to(runtime::Runtime& rt, std::string_view machine, By by, std::string_view method) {
  if (machine == rt.core_id || machine == rt.core_name) return {};
  auto s = rt.lock();
  for (const api::Machine& m : s->machines)
    if (machine == m.name || machine == m.id)
      return {RpcError::app("unavailable", "still connecting to " + m.name, "try again in a moment")};
  for (const auto& [id, peer] : s->peers) {
    if (machine != id && machine != peer.name) continue;
    if (by == By::On) break;
    if (!among(kPeerAllowed, method))
      return {RpcError::app("denied", peer.name + " only takes send, read, get and wait from here")};
    return {RpcError::app("unavailable", peer.name + " is not connected", "try again later")};
  }
  return {unknown_machine(*s, machine)};
}

// Picks the route by "on" or by a "machine/…" terminal; a route here keeps params as rewritten.
Route choose_route(runtime::Runtime& rt, std::string_view method, json::Value& params) {
  json::Object* o = params.is_object() ? &params.as_object() : nullptr;
  if (!o) return {};
  if (among(kOnMethods, method)) {
    auto it = o->find("on");
    if (it == o->end() || !it->second.is_string()) return {};
    std::string machine = it->second.as_string();
    o->erase(it);
    return route_to(rt, machine, By::On, method);
  }
  if (among(kTerminalMethods, method)) {
    if (auto c = o->find("children"); c != o->end() && !c->second.is_null()) return {};
    auto it = o->find("terminal");
    if (it == o->end() || !it->second.is_string()) return {};
    const std::string& text = it->second.as_string();
    size_t slash = text.find('/');
    if (slash == std::string::npos) return {};
    std::string machine = text.substr(0, slash);
    it->second = json::Value(text.substr(slash + 1));
    return route_to(rt, machine, By::Terminal, method);
  }
  return {};
}

Outcome answer(const json::Value& id, Result<json::Value> outcome) {
  return Outcome{api::response(id, std::move(outcome)), false, false};
}

}  // namespace

asio::awaitable<Outcome> handle_message(std::string_view bytes, api::DispatchContext& ctx) {
  auto parsed = json::parse(bytes);
  if (!parsed) {
    const json::ParseError& e = parsed.error();
    co_return answer(nullptr, fail(RpcError::invalid(kParseErrorCode, "parse_error",
                                                     e.line > 0 ? e.text() : e.message)));
  }
  json::Value msg = std::move(*parsed);
  json::Object* o = msg.is_object() ? &msg.as_object() : nullptr;
  const json::Value* id = o ? msg.find("id") : nullptr;
  const json::Value* method_v = o ? msg.find("method") : nullptr;
  if (!method_v || !method_v->is_string())
    co_return answer(id ? *id : json::Value(),
                     fail(RpcError::invalid(kInvalidRequestCode, "invalid_request", "missing method")));

  std::string method = method_v->as_string();
  json::Value params;
  if (auto it = o->find("params"); it != o->end()) params = std::move(it->second);

  Route route = choose_route(*ctx.runtime, method, params);
  Result<json::Value> result = json::Value();
  if (route.refused) {
    result = fail(std::move(*route.refused));
  } else if (method == "$/orphaned") {
    // Only a core that dialled in over a framed connection may say this, and none can yet.
    result = fail(RpcError::app("denied", "only a core that dialed in says its terminals finished"));
  } else {
    result = co_await dispatch(ctx, method, std::move(params));
  }

  Outcome out;
  if (result) {
    const json::Value* framed = method == "hello" ? result->find("framed") : nullptr;
    out.framed = framed && framed->is_bool() && framed->as_bool();
    out.stop = method == "server.stop" || method == "server.restart";
  }
  if (id) out.reply = api::response(*id, std::move(result));
  co_return out;
}

namespace {

// The channel a successful reply names, when it names one.
std::optional<uint32_t> reply_channel(const json::Value& reply) {
  const json::Value* result = reply.find("result");
  const json::Value* channel = result && result->is_object() ? result->find("channel") : nullptr;
  if (!channel) return std::nullopt;
  if (auto u = channel->get_u64()) return static_cast<uint32_t>(*u);
  return std::nullopt;
}

constexpr auto kStopAfterReply = std::chrono::milliseconds(50);

}  // namespace

asio::awaitable<void> request_task(std::string payload, std::shared_ptr<runtime::Runtime> rt,
                                   std::shared_ptr<runtime::ConnectionOutput> output,
                                   std::shared_ptr<runtime::Wakeup> stop) {
  api::DispatchContext ctx{rt, output, nullptr};
  Outcome out = co_await handle_message(payload, ctx);
  asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  if (out.reply) {
    std::string frame = wire::encode_frame(0, wire::FrameKind::DATA, json::write(*out.reply));
    std::unique_lock lk(output->mu);
    runtime::queue_frame(output->state, std::move(frame));
    if (auto channel = reply_channel(*out.reply)) runtime::release_channel(output->state, *channel);
    output->wake(lk);
  }
  if (out.stop && stop) {
    asio::steady_timer t(co_await asio::this_coro::executor, kStopAfterReply);
    co_await t.async_wait(asio::use_awaitable);
    stop->notify();
  }
}

}  // namespace zc::server
