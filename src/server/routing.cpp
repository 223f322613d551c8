// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once co_await is inlined
// here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/routing.hpp"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "api/response.hpp"
#include "remote/forward.hpp"
#include "remote/link.hpp"
#include "remote/peers.hpp"
#include "remote/viewers.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "wire/output.hpp"
#include "server/dispatch.hpp"
#include "runtime/pool.hpp"

namespace zc::server {

namespace {

// Whether the request names a machine at all; most name none and never need the runtime lock here.
bool names_a_machine(const api::Method* m, const json::Value& params) {
  // Makes the same tests as route_of but leaves params untouched. The two must stay in step: on an
  // unframed connection, a request missed here is handled by this core with its machine part still
  // in place.
  if (!m || m->facts.route == api::RouteBy::None || !params.is_object()) return false;
  if (m->facts.route == api::RouteBy::On) {
    const json::Value* on = params.find("on");
    return on && on->is_string();
  }
  // A null `children` counts as absent; any other value keeps the request here. "build/t5" names a
  // machine, "t5" does not.
  const json::Value* children = params.find("children");
  const json::Value* terminal = params.find("terminal");
  return (!children || children->is_null()) && terminal && terminal->is_string() &&
         terminal->as_string().find('/') != std::string::npos;
}

// For requests refused before any method runs, so `framed` and `stop` keep their defaults.
Outcome answer(const json::Value& id, Result<json::Value> outcome) {
  Outcome out;
  out.reply = api::response(id, std::move(outcome));
  return out;
}

RpcError orphaned_denied() {
  // One shared error for the refusals in `orphaned`, so a malformed parent, an unknown core and a
  // foreign machine part look the same to the sender.
  return RpcError::app("denied", "only a core that dialed in says its terminals finished");
}

// The caller of a request that leaves this core, in the other core's terms of this one.
void prefix_caller(const runtime::Runtime& rt, json::Value& params) {
  json::Value* caller = params.is_object() ? params.find("caller") : nullptr;
  // On a core with id "abc", caller "t3" leaves as "abc/t3"; adjust_peer_request on the receiving
  // core then swaps the id for the name it uses. A missing caller stays missing.
  if (caller && caller->is_string()) *caller = json::Value(rt.core_id + "/" + caller->as_string());
}

// What a core dialled in on this connection is. State locked.
struct Dialled {
  // Empty when the connection is not that of a core that dialled in; `orphaned` refuses such a
  // sender.
  std::string id;
  std::shared_ptr<remote::CoreLink> link;
};

// "$/orphaned" from the core `from`: the live terminals here that die with that parent of its own.
// The parent's machine part must name that same core, so it never ends another's children.
asio::awaitable<Result<json::Value>> orphaned(std::shared_ptr<runtime::Runtime> rt, std::string from,
                                              json::Value params) {
  const json::Value* parent = params.is_object() ? params.find("parent") : nullptr;
  if (from.empty() || !parent || !parent->is_string()) co_return fail(orphaned_denied());
  const std::string& text = parent->as_string();
  const size_t slash = text.find('/');
  // Refuses text without a slash and text that ends in its first slash, since neither leaves both
  // a machine and a terminal part.
  if (slash == std::string::npos || slash + 1 == text.size()) co_return fail(orphaned_denied());
  const std::string_view named = std::string_view(text).substr(0, slash);
  std::vector<uint32_t> ids;
  {
    auto s = rt->lock();
    auto peer = s->peers.find(from);
    // The sender may call itself by its id or by the name it has here. For a core named "build",
    // both "abc/t5" (with id "abc") and "build/t5" lead to the address "build/t5" below.
    if (peer == s->peers.end() || (named != from && named != peer->second.name))
      co_return fail(orphaned_denied());
    // Its terminals are known here by this core's name for it ("<name>/t5").
    const std::string address = peer->second.name + text.substr(slash);
    for (auto& [id, t] : s->registry.terminals) {
      if (!t.live() || !t.die_with_parent || t.parent != address) continue;
      // Marked under the same lock as the liveness test, before the kill starts, so these ends are
      // recorded as kills.
      s->lives[id].killing = true;
      ids.push_back(id);
    }
  }
  // The kill waits, so it runs on the collected ids after the lock is released. Finding no
  // children is a success as well.
  if (!ids.empty()) co_await runtime::kill_terminal(rt, std::move(ids));
  co_return json::Value::object();
}

// A call back over the connection of a core that dialled in.
asio::awaitable<Result<json::Value>> to_peer(std::shared_ptr<runtime::Runtime> rt, remote::PeerRef peer,
                                             const api::Method& row, json::Value params) {
  // Shared ownership keeps the link alive during the request, after the lock is released.
  std::shared_ptr<remote::CoreLink> link;
  std::string calls_me;
  {
    auto s = rt->lock();
    auto& live = remote::state(*s).live_peers;
    if (auto it = live.find(peer.id); it != live.end()) link = it->second.link;
    if (auto p = s->peers.find(peer.id); p != s->peers.end()) {
      // Uses the name as it stands now. A peer no longer in the table keeps the name from routing,
      // and calls_me stays empty.
      peer.name = p->second.name;
      calls_me = p->second.calls_me;
    }
  }
  // The connection may have closed after the route was chosen, so its absence is an ordinary error
  // here.
  if (!link) co_return fail(RpcError::app("unavailable", peer.name + " is not connected", "try again later"));
  const auto deadline = remote::call_deadline(rt->paths.config_file, row.facts, params);
  std::string method(row.name);
  auto answer = co_await remote::request(link, peer.name, method, params, deadline);
  // An error has no addresses to translate, and rows with keeps_addresses want theirs unchanged.
  // Other answers are rewritten from the peer's terms into this core's.
  if (!answer || row.facts.keeps_addresses) co_return answer;
  std::vector<std::string> aliases{calls_me};
  co_return remote::rewrite_value(*rt, peer.name, aliases, std::move(*answer));
}

}  // namespace

namespace {

// Chooses where a request runs and edits params on the way, so that the target sees an address of
// its own. The Route holds copies of the machine or peer, so it stays usable once the caller has
// released the lock that guards the tables.
Result<Route> route_of(const api::CoreInfo& me, const std::vector<api::Machine>& machines,
                       const std::map<std::string, api::Peer>& peers, const api::Method* r, json::Value& params) {
  json::Object* o = params.is_object() ? &params.as_object() : nullptr;
  // An unknown method, a row without a route and params that are no object all stay here and go on
  // to dispatch.
  if (!r || r->facts.route == api::RouteBy::None || !o) return Route{};
  std::string machine;
  if (r->facts.route == api::RouteBy::On) {
    auto it = o->find("on");
    if (it == o->end() || !it->second.is_string()) return Route{};
    machine = it->second.as_string();
    // Taken out once read, so the receiving machine does not try to route the request by this name
    // again.
    o->erase(it);
  } else {
    if (auto c = o->find("children"); c != o->end() && !c->second.is_null()) return Route{};
    auto it = o->find("terminal");
    if (it == o->end() || !it->second.is_string()) return Route{};
    const std::string& text = it->second.as_string();
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return Route{};
    // "build/t5" splits into "build" and "t5". Only the first slash counts, so "a/b/t5" passes
    // "b/t5" on. The machine must be copied before the next line, because `text` refers to the
    // string that line replaces.
    machine = text.substr(0, slash);
    it->second = json::Value(text.substr(slash + 1));
  }
  auto found = remote::find_machine(me, machines, peers, machine);
  if (!found) return fail(std::move(found.error()));
  Route route;
  if (const auto* m = std::get_if<api::Machine>(&*found)) {
    route.kind = Route::Kind::Machine;
    route.machine = *m;
  } else if (const auto* p = std::get_if<remote::PeerRef>(&*found)) {
    // Nothing is started on, or written to, a core that dialled in.
    if (r->facts.route == api::RouteBy::On) return fail(machines::unknown_machine_error(machines, machine));
    // A row must be marked `back` to be sent to a core that dialled in; anything else is denied
    // before it leaves.
    if (!r->facts.back)
      return fail(RpcError::app("denied", p->name + " only takes send, read, get and wait from here"));
    route.kind = Route::Kind::Peer;
    route.peer = *p;
  } else {
    // The name was this core's own: the request stays here, with the machine part already removed.
    return route;
  }
  // Checked after the machine part is gone, so the target's form is what gets tested and bad
  // parameters fail without a remote call.
  if (auto e = r->check(params)) return fail(std::move(*e));
  return route;
}

}  // namespace

// Looks the row up by name; handle_message calls route_of directly because it already has the row.
// Here too params are edited in place.
Result<Route> choose_route(const api::CoreInfo& me, const std::vector<api::Machine>& machines,
                           const std::map<std::string, api::Peer>& peers, std::string_view method,
                           json::Value& params) {
  return route_of(me, machines, peers, find_method(method), params);
}

void adjust_peer_request(std::string_view core_id, const api::Peer* peer, bool resize_feature,
                         json::Value& params) {
  if (!params.is_object()) return;
  // The wish is switched off rather than refused: a core whose link lacks the feature is still
  // served, only without these notifications.
  if (json::Value* resize = params.find("resize_notifications");
      resize && resize->is_bool() && resize->as_bool() && !resize_feature)
    *resize = json::Value(false);
  json::Value* caller = params.find("caller");
  // Without a known peer there is no name to put in front, so the caller is left as it came.
  if (!caller || !caller->is_string() || !peer) return;
  const std::string& text = caller->as_string();
  // For core id "abc" and peer name "build", both "abc/t3" and a bare "t3" become "build/t3".
  const std::string own = std::string(core_id) + "/";
  *caller = json::Value(peer->name + "/" + (text.starts_with(own) ? text.substr(own.size()) : text));
}

namespace {

// The text of the last top-level "id" member of a message that parsed (the reader keeps the last
// of repeated keys), white space and the colon before it left out.
std::string id_source(std::string_view bytes) {
  json::Reader r(bytes);
  auto t = r.next();
  if (!t || *t != json::Reader::Token::BeginObject) return {};
  std::string text;
  for (;;) {
    auto k = r.next();
    // Ends at the closing brace or on a read error and returns what was found so far. Values are
    // skipped whole, so an "id" nested in params is not picked up.
    if (!k || *k != json::Reader::Token::Key) break;
    const bool id = r.string() == "id";
    const size_t from = r.offset();
    if (!r.skip_value()) break;
    if (!id) continue;
    std::string_view v = bytes.substr(from, r.offset() - from);
    // The slice starts right after the key, so ` : 1e2` becomes `1e2`. The min covers a search
    // that finds nothing, where the position would be past the end.
    v.remove_prefix(std::min(v.size(), v.find_first_not_of(" \t\r\n:")));
    text = std::string(v);
  }
  return text;
}

Message parse_message(std::string_view bytes) {
  // A parse error is kept in the message, and handle_message answers it later.
  Message m{json::parse(bytes), {}};
  // Integers within 64 bits and plain floats write back as they came; a float id is taken from
  // the text, since it may be an integer too large for 64 bits or written another way.
  if (m.parsed && m.parsed->is_object())
    if (const json::Value* id = m.parsed->find("id"); id && id->is_float()) m.id_text = id_source(bytes);
  return m;
}

}  // namespace

asio::awaitable<Message> read_message(runtime::Runtime& rt, std::string_view bytes) {
  // Short messages are parsed on the spot, which spares the trip to the pool. Without a pool, long
  // ones are parsed here too.
  if (bytes.size() <= kParseAsideBytes || !rt.blocking) co_return parse_message(bytes);
  Message m;
  // The lambda uses `m` and `bytes` by reference, which holds because this coroutine waits for it.
  // The caller must keep the text behind `bytes` alive until then.
  co_await runtime::on_blocking_pool(rt, [&] { m = parse_message(bytes); });
  co_return m;
}

std::string reply_text(const Outcome& out) {
  if (!out.reply) return {};
  // The usual path: without a saved id text the reply is written as it is. Otherwise the object is
  // written member by member, so that an id sent as 1e2 goes back as 1e2.
  if (out.id_text.empty() || !out.reply->is_object()) return json::write(*out.reply);
  json::Writer w;
  w.begin_object();
  for (const auto& [key, value] : out.reply->as_object()) {
    w.key(key);
    if (key == "id") w.raw(out.id_text);
    else w.value(value);
  }
  w.end_object();
  return w.take();
}

asio::awaitable<Outcome> handle_message(std::string_view bytes, api::DispatchContext& ctx) {
  co_return co_await handle_message(co_await read_message(*ctx.runtime, bytes), ctx);
}

asio::awaitable<Outcome> handle_message(Message message, api::DispatchContext& ctx) {
  if (!message.parsed) {
    const json::ParseError& e = message.parsed.error();
    // The id is null because nothing could be read from the message. The position is included only
    // when the error has a line.
    co_return answer(
        nullptr, fail(RpcError::invalid(kParseErrorCode, "parse_error", e.line > 0 ? e.text() : e.message)));
  }
  json::Value msg = std::move(*message.parsed);
  json::Object* o = msg.is_object() ? &msg.as_object() : nullptr;
  // These pointers refer into `msg`, so it must stay in place until the reply is built. Moving the
  // params value out below leaves them valid.
  const json::Value* id = o ? msg.find("id") : nullptr;
  const json::Value* method_v = o ? msg.find("method") : nullptr;
  if (!method_v || !method_v->is_string()) {
    // Here a missing id is answered with null, whereas a well-formed request without an id gets no
    // reply at all.
    Outcome out = answer(id ? *id : json::Value(),
                         fail(RpcError::invalid(kInvalidRequestCode, "invalid_request", "missing method")));
    if (id) out.id_text = std::move(message.id_text);
    co_return out;
  }

  std::string method = method_v->as_string();
  json::Value params;
  if (auto it = o->find("params"); it != o->end()) params = std::move(it->second);

  runtime::Runtime& rt = *ctx.runtime;
  // Null for an unknown method. route_of then keeps the request here, so the remote branches below
  // can rely on having a row.
  const api::Method* row = find_method(method);
  Dialled from;
  Result<Route> route = Route{};
  // A connection with an output may belong to another core, so it is looked up even if no machine
  // is named. Other requests without a machine skip the lock.
  if (ctx.output || names_a_machine(row, params)) {
    auto s = rt.lock();
    if (ctx.output) {
      from.id = remote::connection_peer(*s, ctx.output.get());
      if (!from.id.empty()) {
        from.link = remote::connection_link(*s, ctx.output.get());
        auto peer = s->peers.find(from.id);
        // Done before routing, so that the caller is already in this core's terms when the request
        // is handled or sent on.
        adjust_peer_request(from.id, peer == s->peers.end() ? nullptr : &peer->second,
                            from.link && from.link->has_feature("resize_notifications"), params);
      }
    }
    route = route_of(api::CoreInfo{rt.core_id, rt.core_name}, s->machines, s->peers, row, params);
  }

  Result<json::Value> result = json::Value();
  if (!route) {
    result = fail(std::move(route.error()));
  } else if (method == api::kOrphaned) {
    // Tested ahead of the route, because it needs to know which core is on this connection.
    result = co_await orphaned(ctx.runtime, from.id, std::move(params));
  } else if (route->kind == Route::Kind::Here) {
    result = co_await dispatch(ctx, method, std::move(params));
  } else if (route->kind == Route::Kind::Machine) {
    prefix_caller(rt, params);
    if (row->facts.needs_framed) {
      // An attachment writes to the connection's framed output, and an unframed connection has
      // none to offer.
      if (!ctx.output)
        result = fail(RpcError::app("needs_framed", "attach needs a framed connection",
                                    "send hello with framed: true first, or use `zc attach`"));
      else
        result = co_await remote::viewers::attach(ctx.runtime, route->machine, ctx.output, std::move(params));
    } else {
      result = co_await remote::forward_call(ctx.runtime, route->machine, method, std::move(params));
    }
  } else {
    prefix_caller(rt, params);
    result = co_await to_peer(ctx.runtime, route->peer, *row, std::move(params));
  }

  Outcome out;
  // The flags are set only on success, so a failed stop leaves the core running. `framed` is read
  // now because the result is moved into the reply further down.
  if (result) {
    const json::Value* framed = row && row->facts.opens_framed ? result->find("framed") : nullptr;
    out.framed = framed && framed->is_bool() && framed->as_bool();
    out.stop = row && row->facts.stops;
  }
  // Without an id the method has run and its flags still count, but nothing is sent back.
  if (id) {
    out.reply = api::response(*id, std::move(result));
    out.id_text = std::move(message.id_text);
  }
  co_return out;
}

bool forward_to_attachment(runtime::Runtime& rt, const wire::ConnectionOutput* output, json::Value reply) {
  std::shared_ptr<remote::CoreLink> link;
  {
    auto s = rt.lock();
    link = remote::connection_link(*s, output);
  }
  // False tells the caller that this connection has no link and the reply was not taken. The link
  // is shared, so completing the reply needs no runtime lock.
  if (!link) return false;
  remote::complete_reply(*link, std::move(reply));
  return true;
}

namespace {

// The channel a successful reply names, when it names one.
std::optional<uint32_t> reply_channel(const json::Value& reply) {
  const json::Value* result = reply.find("result");
  // An error reply has no `result` and so names no channel.
  const json::Value* channel = result && result->is_object() ? result->find("channel") : nullptr;
  if (!channel) return std::nullopt;
  if (auto u = channel->get_u64()) return static_cast<uint32_t>(*u);
  return std::nullopt;
}

// Leaves time for the queued reply to be written before the stop is signalled.
constexpr auto kStopAfterReply = std::chrono::milliseconds(50);

}  // namespace

asio::awaitable<void> request_task(Message message, std::shared_ptr<runtime::Runtime> rt,
                                   std::shared_ptr<wire::ConnectionOutput> output,
                                   std::shared_ptr<wire::Wakeup> stop, bool from_core) {
  api::DispatchContext ctx{rt, output, nullptr, from_core};
  Outcome out = co_await handle_message(std::move(message), ctx);
  asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  // A cancelled request ends here: it queues no reply and signals no stop.
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  if (out.reply) {
    std::string frame = wire::encode_frame(0, wire::FrameKind::DATA, reply_text(out));
    std::unique_lock lk(output->mu);
    wire::queue_frame(output->state, std::move(frame));
    // Comes after the reply is queued and under the same lock, so the receiver learns the channel
    // number before what is sent on it.
    if (auto channel = reply_channel(*out.reply)) wire::release_channel(output->state, *channel);
    output->wake(lk);
  }
  // Signalled only after the reply is queued and the short delay has passed, since stopping at
  // once could cut the reply off.
  if (out.stop && stop) {
    asio::steady_timer t(co_await asio::this_coro::executor, kStopAfterReply);
    co_await t.async_wait(asio::use_awaitable);
    stop->notify();
  }
}

}  // namespace zc::server
