// The local file that `zc put` sends: checked and read here, before any request.
#pragma once

#include <string>
#include <string_view>

#include "api/types.hpp"
#include "base/error.hpp"

namespace zc::cli {

// The most a file sent whole may hold: what the API takes as one payload.
inline constexpr uint64_t kMaxPayloadBytes = uint64_t{8} << 20;

// `usage`: "cannot read {path}: {reason}".
RpcError unreadable_file_error(std::string_view path, std::string_view reason);

// `params` with `data` set to the base64 of the file its `name` names (the path as typed, which
// is also what travels as the name). A file that is missing, unreadable or not a regular file is
// a `usage` error; one over the payload limit is `invalid_params`.
Result<api::PutParams> with_file_data(api::PutParams params);

}  // namespace zc::cli
