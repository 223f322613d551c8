// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The API description: the whole API as one OpenRPC document.
#include "api/discover.hpp"

#include "runtime/terminal.hpp"
#include "server/dispatch.hpp"
#include "server/methods/rows.hpp"

namespace zc::server::methods {

namespace {

// Built anew for every request from the table and the declarations, so it always tells what this
// build does; it stalls the run-time thread for the few milliseconds that takes.
asio::awaitable<Result<json::Value>> rpc_discover(api::DispatchContext&, api::Empty) {
  api::Catalogue c = api::describe_methods(method_table(), &runtime::provide_schemas);
  co_return api::discover_document(std::move(c.methods), std::move(c.definitions), api::kVersion);
}

}  // namespace

std::span<const api::Method> discover_rows() {
  static constexpr api::Method rows[] = {
      api::row<&rpc_discover>(
          "rpc.discover",
          "The whole API as an OpenRPC document: every method with its params, result and errors in JSON "
          "Schema.",
          {}),
  };
  return rows;
}

}  // namespace zc::server::methods
