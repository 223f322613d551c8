// The JSON-RPC 2.0 response built from a result or an error.
#pragma once

#include "base/error.hpp"
#include "json/json.hpp"

namespace zc::api {

// {"jsonrpc":"2.0","id":…,"result":…} or {"jsonrpc":"2.0","id":…,"error":{code,message,data:{kind,hint}}}.
json::Value response(const json::Value& id, Result<json::Value> outcome);

}  // namespace zc::api
