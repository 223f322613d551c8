/*
 * Joins the rows of the method groups into one table and runs calls through it. A call looks its
 * name up, then awaits the handler of the row found; local_call takes the same path with a context
 * that has only the runtime set. The table is shared by all lookups and does not change once
 * built.
 */
#include "server/dispatch.hpp"

#include <vector>

#include "server/methods/rows.hpp"

namespace zc::server {

namespace {

// The method table. Its order is the order of the API description and of `hello`'s method list,
// so a method joins the API by its rows standing here, where they belong.
std::vector<api::Method> build_table() {
  using Rows = std::span<const api::Method> (*)();
  constexpr Rows runs[] = {methods::server_rows, methods::run_rows,       methods::terminal_rows,
                           methods::attach_rows, methods::send_rows,      methods::wait_rows,
                           methods::keys_rows,   methods::interrupt_rows, methods::put_rows,
                           methods::exec_rows,   methods::file_rows,      methods::doc_rows,
                           methods::event_rows,  methods::machine_rows, methods::discover_rows};
  std::vector<api::Method> t;
  for (Rows r : runs)
    for (const api::Method& m : r()) t.push_back(m);
  return t;
}

}  // namespace

std::span<const api::Method> method_table() {
  // Built on the first call and kept until the process exits, so the row and facts pointers handed
  // out below stay valid.
  static const std::vector<api::Method> table = build_table();
  return table;
}

const api::Method* find_method(std::string_view name) {
  for (const api::Method& m : method_table())
    if (m.name == name) return &m;
  return nullptr;
}

const api::MethodFacts* method_facts(std::string_view name) {
  const api::Method* m = find_method(name);
  return m ? &m->facts : nullptr;
}

asio::awaitable<Result<json::Value>> dispatch(api::DispatchContext& ctx, std::string_view method, json::Value params) {
  const api::Method* m = find_method(method);
  if (!m) co_return fail(api::unknown_method(method));
  co_return co_await m->run(ctx, std::move(params));
}

asio::awaitable<Result<json::Value>> local_call(std::shared_ptr<runtime::Runtime> rt, std::string method,
                                                json::Value params) {
  api::DispatchContext ctx{std::move(rt), nullptr, nullptr};
  // Awaited here rather than returned: dispatch holds a reference to ctx and a view of method, and
  // both live in this coroutine's frame.
  co_return co_await dispatch(ctx, method, std::move(params));
}

}  // namespace zc::server
