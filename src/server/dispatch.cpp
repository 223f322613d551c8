#include "server/dispatch.hpp"

#include <algorithm>
#include <vector>

#include "server/methods/rows.hpp"

namespace zc::server {

namespace {

size_t rank(std::string_view name) {
  auto it = std::find(api::kMethods.begin(), api::kMethods.end(), name);
  return static_cast<size_t>(it - api::kMethods.begin());
}

std::vector<api::Method> build_table() {
  using Rows = std::span<const api::Method> (*)();
  // One entry per family file.
  constexpr Rows families[] = {methods::server_rows, methods::terminal_rows, methods::doc_rows,
                               methods::event_rows, methods::wait_rows, methods::input_rows,
                               methods::run_rows, methods::exec_rows, methods::file_rows,
                               methods::attach_rows};
  std::vector<api::Method> t;
  for (Rows f : families)
    for (const api::Method& m : f()) t.push_back(m);
  std::stable_sort(t.begin(), t.end(), [](const api::Method& a, const api::Method& b) {
    return rank(a.name) < rank(b.name);
  });
  return t;
}

}  // namespace

std::span<const api::Method> method_table() {
  static const std::vector<api::Method> table = build_table();
  return table;
}

const api::Method* find_method(std::string_view name) {
  for (const api::Method& m : method_table())
    if (m.name == name) return &m;
  return nullptr;
}

asio::awaitable<Result<json::Value>> dispatch(api::DispatchContext& ctx, std::string_view method, json::Value params) {
  const api::Method* m = find_method(method);
  if (!m) co_return fail(api::unknown_method(method));
  co_return co_await m->run(ctx, std::move(params));
}

}  // namespace zc::server
