// The dispatcher: a checked request's method name and params become the handler's result value or
// its error. The rows come from server/methods/; their order in the table is the API's.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/methods.hpp"

namespace zc::server {

// The rows this build has, in the order the API description and `hello` list them.
std::span<const api::Method> method_table();
const api::Method* find_method(std::string_view name);
// The facts of the row named `name`, none when no row has that name. The runtime gets this, so the
// layers below the server learn a method's facts from its row too.
const api::MethodFacts* method_facts(std::string_view name);

// Exact, case-sensitive name match; unknown names fail before params are looked at.
asio::awaitable<Result<json::Value>> dispatch(api::DispatchContext& ctx, std::string_view method, json::Value params);

// A call another core makes back here, run as a local request of no connection.
asio::awaitable<Result<json::Value>> local_call(std::shared_ptr<runtime::Runtime> rt, std::string method,
                                                json::Value params);

}  // namespace zc::server
