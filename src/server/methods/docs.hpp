// The documents: named JSON values with a version each, kept in docs.json.
#pragma once

#include "api/methods.hpp"
#include "api/types.hpp"

namespace zc::server::methods {

// The largest compact JSON text a document may have.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;

asio::awaitable<Result<api::DocGetResult>> doc_get(api::DispatchContext& ctx, api::DocGetParams p);
// Written only at the version the caller names; on disk before the answer, then announced.
asio::awaitable<Result<api::DocSetResult>> doc_set(api::DispatchContext& ctx, api::DocSetParams p);

}  // namespace zc::server::methods
