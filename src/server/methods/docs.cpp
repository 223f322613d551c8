/*
 * Reads and writes versioned JSON documents held in the runtime state and mirrored in docs.json. A
 * read copies the document out under the runtime lock. A write moves its coroutine onto a strand
 * over the blocking pool, checks the version, saves the whole set to disk, then updates memory and
 * announces the change before going back to its first executor. The strand is what keeps two
 * writes from overlapping, so the lock can be let go during the slow part.
 */
#include "server/methods/docs.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <limits>
#include <memory>

#include "base/address.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "server/methods/rows.hpp"

namespace zc::server::methods {

// A name with no document is not an error: it gets a default result.
asio::awaitable<Result<api::DocGetResult>> doc_get(api::DispatchContext& ctx, api::DocGetParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  if (auto ok = base::check_name(p.name); !ok) co_return fail(std::move(ok.error()));
  auto s = rt.lock();
  auto it = s->docs.find(p.name);
  if (it == s->docs.end()) co_return api::DocGetResult{};
  co_return it->second;
}

}  // namespace zc::server::methods

namespace zc::runtime {

struct DocSaves {
  asio::strand<asio::thread_pool::executor_type> order;
};

}  // namespace zc::runtime

namespace zc::server::methods {

namespace {

// The whole of a doc.set after its name is checked, run in the saves' order. Documents change
// only here, so the store is read here without the lock; it is taken to look at the version and
// to put the new document in once it is on disk.
Result<uint64_t> save_document(runtime::Runtime& rt, api::DocSetParams& p) {
  const size_t value_bytes = json::write(p.value).size();
  if (value_bytes > kMaxDocumentBytes) return fail(RpcError::invalid_params("document exceeds 1 MiB of JSON"));

  auto s = rt.lock();
  runtime::RuntimeState& state = *s;
  const auto it = state.docs.find(p.name);
  // A missing document counts as version 0, so the first write must name 0 and gets 1; a second
  // writer still naming 0 then gets the conflict.
  const uint64_t current = it == state.docs.end() ? 0 : it->second.version;
  if (current != p.version)
    return fail(RpcError::app("conflict",
                              "document " + p.name + " is at version " + std::to_string(current) + ", not " +
                                  std::to_string(p.version),
                              "read doc.get and retry with its version"));
  // One more step would wrap to 0, the version of a document never written.
  if (current == std::numeric_limits<uint64_t>::max()) return fail(RpcError::internal("document version exhausted"));
  // `it` and `state.docs` stay usable after this, because only a save changes the map and the
  // strand runs one at a time.
  s.unlock();

  // Only a new name is counted: with 1024 documents, the existing ones can still be written.
  if (it == state.docs.end() && state.docs.size() >= kMaxDocuments)
    return fail(RpcError::invalid_params("too many documents: at most " + std::to_string(kMaxDocuments) +
                                         ", and a deleted one keeps its name"));
  const uint64_t next = current + 1;
  api::DocGetResult doc{std::move(p.value), next};
  // The text is built with the new document beside an unchanged map, so a refusal or failed save
  // below leaves memory as it was.
  const std::string content = runtime::serialize_docs_with(state.docs, p.name, doc);
  // An update that grows nothing is taken even at the limit, so documents can always be shrunk.
  if (content.size() > kMaxDocumentsBytes &&
      (it == state.docs.end() || value_bytes > json::write(it->second.value).size()))
    return fail(RpcError::invalid_params("documents exceed 64 MiB of JSON in all"));
  if (auto saved = runtime::save_docs(rt.paths.state_dir + "/docs.json", content); !saved)
    return fail(std::move(saved.error()));

  // The map change and its event share one hold of the lock.
  s.relock();
  state.docs.insert_or_assign(p.name, std::move(doc));
  json::Value data = json::Value::object();
  data.set("name", p.name);
  data.set("version", next);
  runtime::events::build_event(rt, state, std::move(data), std::nullopt);
  return next;
}

}  // namespace

asio::awaitable<Result<api::DocSetResult>> doc_set(api::DispatchContext& ctx, api::DocSetParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  if (auto ok = base::check_name(p.name); !ok) co_return fail(std::move(ok.error()));
  std::shared_ptr<runtime::DocSaves> saves;
  {
    auto s = rt.lock();
    // Created under the lock, so that two first writes share one strand; with one each, their
    // saves could overlap.
    if (!s->doc_saves) s->doc_saves = std::make_shared<runtime::DocSaves>(asio::make_strand(*rt.blocking));
    saves = s->doc_saves;
  }
  auto home = co_await asio::this_coro::executor;
  // The coroutine resumes on the strand, and save_document runs there without suspending, so the
  // next save waits until it returns.
  co_await asio::post(asio::bind_executor(saves->order, asio::use_awaitable));
  Result<uint64_t> saved = save_document(rt, p);
  // Errors are looked at only after this hop, so both outcomes continue on the caller's executor.
  co_await asio::post(home, asio::use_awaitable);
  if (!saved) co_return fail(std::move(saved.error()));
  co_return api::DocSetResult{*saved};
}

std::span<const api::Method> doc_rows() {
  static constexpr api::Method rows[] = {
      api::row<&doc_get>(
          "doc.get",
          "Read an opaque JSON document and its version (zero when never written). Optional on selects "
          "another machine.",
          {"invalid_params", "machine_unknown", "unavailable", "needs_update"},
          {.route = api::RouteBy::On, .keeps_addresses = true}),
      api::row<&doc_set>(
          "doc.set",
          "Write an opaque JSON document (at most 1 MiB) if its version still matches. Null deletes the "
          "value but retains its version. Persists atomically and emits a doc event.",
          {"invalid_params", "conflict", "internal", "machine_unknown", "unavailable", "needs_update"},
          {.route = api::RouteBy::On, .keeps_addresses = true}),
  };
  return rows;
}

}  // namespace zc::server::methods
