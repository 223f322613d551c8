#include "server/methods/docs.hpp"

#include <cstdint>
#include <limits>

#include "base/address.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "server/methods/rows.hpp"

namespace zc::server::methods {

asio::awaitable<Result<api::DocGetResult>> doc_get(api::DispatchContext& ctx, api::DocGetParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  if (auto ok = base::check_name(p.name); !ok) co_return fail(std::move(ok.error()));
  auto s = rt.lock();
  auto it = s->docs.find(p.name);
  if (it == s->docs.end()) co_return api::DocGetResult{};
  co_return it->second;
}

asio::awaitable<Result<api::DocSetResult>> doc_set(api::DispatchContext& ctx, api::DocSetParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  if (auto ok = base::check_name(p.name); !ok) co_return fail(std::move(ok.error()));
  if (json::write(p.value).size() > kMaxDocumentBytes)
    co_return fail(RpcError::invalid_params("document exceeds 1 MiB of JSON"));

  auto s = rt.lock();
  uint64_t current = 0;
  if (auto it = s->docs.find(p.name); it != s->docs.end()) current = it->second.version;
  if (current != p.version)
    co_return fail(RpcError::app("conflict",
                              "document " + p.name + " is at version " + std::to_string(current) + ", not " +
                                  std::to_string(p.version),
                              "read doc.get and retry with its version"));
  if (current == std::numeric_limits<uint64_t>::max()) co_return fail(RpcError::internal("document version exhausted"));

  const uint64_t next = current + 1;
  if (auto saved = runtime::commit_document(s->docs, rt.paths.state_dir + "/docs.json", p.name, {p.value, next});
      !saved)
    co_return fail(std::move(saved.error()));
  json::Value data = json::Value::object();
  data.set("name", p.name);
  data.set("version", next);
  runtime::events::build_event(rt, *s, std::move(data), std::nullopt);
  co_return api::DocSetResult{next};
}

std::span<const api::Method> doc_rows() {
  static constexpr api::Method rows[] = {
      api::row<&doc_get>(
          "doc.get",
          "Read an opaque JSON document and its version (zero when never written). Optional on selects "
          "another machine.",
          {"invalid_params", "machine_unknown", "unavailable", "needs_update"}),
      api::row<&doc_set>(
          "doc.set",
          "Write an opaque JSON document (at most 1 MiB) if its version still matches. Null deletes the "
          "value but retains its version. Persists atomically and emits a doc event.",
          {"invalid_params", "conflict", "internal", "machine_unknown", "unavailable", "needs_update"}),
  };
  return rows;
}

}  // namespace zc::server::methods
