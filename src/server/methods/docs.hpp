// The documents: named JSON values with a version each, kept in docs.json.
#pragma once

#include "api/methods.hpp"
#include "api/types.hpp"

namespace zc::server::methods {

// The largest compact JSON text a document may have.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;
// How many documents there may be (a deleted one keeps its name and counts), and how large
// docs.json, which holds them all, may grow.
inline constexpr size_t kMaxDocuments = 1024;
inline constexpr size_t kMaxDocumentsBytes = size_t{64} << 20;

asio::awaitable<Result<api::DocGetResult>> doc_get(api::DispatchContext& ctx, api::DocGetParams p);
// Written only at the version the caller names; on disk before the answer, then announced. The
// save runs on the blocking pool, one at a time, without the runtime lock: reads go on meanwhile.
asio::awaitable<Result<api::DocSetResult>> doc_set(api::DispatchContext& ctx, api::DocSetParams p);

}  // namespace zc::server::methods
