// The JSON-RPC 2.0 response built from a result or an error.
#pragma once

#include "base/error.hpp"
#include "json/json.hpp"

namespace zc::api {

// {"jsonrpc":"2.0","id":…,"result":…} or {"jsonrpc":"2.0","id":…,"error":{code,message,data:{kind,hint}}}.
json::Value response(const json::Value& id, Result<json::Value> outcome);

// The `error` member of a reply read back into an RpcError: `code` when it is an integer that fits
// 64 signed bits, else -32603; `kind` from `data.kind` when it is a text, else "internal";
// `message` and `data.hint` when they are texts, else empty. Anything but an object reads as
// -32603 "internal" with empty texts.
RpcError error_from_json(const json::Value& error);

}  // namespace zc::api
