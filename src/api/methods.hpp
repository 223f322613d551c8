// The method table's row type and the calling context every handler gets.
//
// Each method is one row: its name, its parameter and result records, a one-line summary, the error
// kinds it may return, its facts (api/method_facts.hpp: routing, flags, how long it lasts) and the
// handler, erased behind `run`, which reads the params, awaits the handler and writes its record.
// One loop reads the rows (the dispatcher, `hello`'s method list, the API description, routing);
// nothing switches on method names. `row<&handler>(name, summary, errors, facts)` makes a row from
// a plain coroutine `asio::awaitable<Result<R>> handler(DispatchContext&, P)`.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/discover.hpp"
#include "api/dispatch_errors.hpp"
#include "api/method_facts.hpp"
#include "api/types.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/schema.hpp"

namespace zc::runtime {
struct Runtime;
// Where a line connection keeps an event subscription (runtime/subscription.hpp).
struct SubscriptionSlot;
}  // namespace zc::runtime

namespace zc::wire {
// The output record of a framed connection; absent in line mode.
struct ConnectionOutput;
}  // namespace zc::wire

namespace zc::api {

// Who calls: the runtime, and what the caller's connection lends. A line connection lends its
// subscription slot and no output; a framed one its output and no slot; a call another machine's
// core makes back over its link has neither. `from_core`: the request came on the framed
// connection of another machine's core that dialled in, whose relative paths start at this
// machine's home.
struct DispatchContext {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<wire::ConnectionOutput> output;
  runtime::SubscriptionSlot* subscription_slot = nullptr;
  bool from_core = false;
};

// A row's erased handler: params in, result value (or the error) out.
using RunMethod = asio::awaitable<Result<json::Value>> (*)(DispatchContext&, json::Value params);

// Reads params as the method's own record does, for a refusal in its words before the request
// leaves this core; none when they read.
using CheckParams = std::optional<RpcError> (*)(const json::Value& params);

// A row: what the API description says of the method (api/discover.hpp), its facts, its handler
// and its params reader.
struct Method : MethodDescription {
  MethodFacts facts;
  RunMethod run;
  CheckParams check;
};

// The catalogue of a table of rows.
inline Catalogue describe_methods(std::span<const Method> table, void (*provide)(json::SchemaGen&)) {
  std::vector<MethodDescription> described(table.begin(), table.end());
  return describe_methods(std::span<const MethodDescription>(described), provide);
}

// ---- Rows from plain handlers -----------------------------------------------------------------

namespace detail {

template <class F>
struct HandlerOf;
template <class P, class R>
struct HandlerOf<asio::awaitable<Result<R>> (*)(DispatchContext&, P)> {
  using Params = P;
  using Out = R;
};

// Takes the handler's result: a plain value (a screen read, a terminal's view) is moved, not copied.
template <class R>
struct IsView : std::false_type {};
template <json::Name N>
struct IsView<json::View<N>> : std::true_type {
  static constexpr std::string_view name = N.view();
};

template <class R>
json::Value result_value(R r) {
  if constexpr (std::is_same_v<R, json::Value>)
    return r;
  else if constexpr (IsView<R>::value)
    return std::move(r.value);
  else if constexpr (requires { r.to_value(); })
    return r.to_value();
  else
    return json::record_value(r);
}

template <class P>
std::optional<RpcError> check(const json::Value& params) {
  auto p = from_params<P>(params);
  if (!p) return std::move(p.error());
  return std::nullopt;
}

template <auto H>
asio::awaitable<Result<json::Value>> run(DispatchContext& ctx, json::Value params) {
  using Params = typename HandlerOf<decltype(H)>::Params;
  Result<Params> p = from_params<Params>(params);
  params = json::Value();
  if (!p) co_return fail(std::move(p.error()));
  auto r = co_await H(ctx, std::move(*p));
  if (!r) co_return fail(std::move(r.error()));
  co_return result_value(std::move(*r));
}

// A handler that answers a plain value is described as answering any value; every other result
// names its schema, so no method reaches the description without one.
template <class R>
json::Value result_schema(json::SchemaGen& g) {
  if constexpr (std::is_same_v<R, json::Value>)
    return json::Value(true);
  else if constexpr (json::Declared<R>)
    return g.record(json::record_of<R>());
  else if constexpr (IsView<R>::value)
    return g.named(IsView<R>::name);
  else
    return g.named(R::schema_name);
}

}  // namespace detail

template <auto H>
constexpr Method row(std::string_view name, std::string_view summary, ErrorKinds errors, MethodFacts facts = {}) {
  using D = detail::HandlerOf<decltype(H)>;
  return Method{{name, &json::record_of<typename D::Params>, &detail::result_schema<typename D::Out>, summary, errors},
                facts,
                &detail::run<H>,
                &detail::check<typename D::Params>};
}

}  // namespace zc::api
