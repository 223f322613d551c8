// The JSON-RPC 2.0 envelope: requests, notifications and the response built from a result or an
// error.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"

namespace zc::api {

// The protocol's own notifications, which no row of the method table lists: what sends one and
// what reads it name it here.
inline constexpr std::string_view kCancelRequest = "$/cancelRequest";  // ends a request of the same connection
inline constexpr std::string_view kOrphaned = "$/orphaned";  // a core's terminal ended; its children here may die with it
inline constexpr std::string_view kNotes = "notes";          // notes for a terminal that started terminals elsewhere

// {"jsonrpc":"2.0","id":…,"method":…,"params":…}.
json::Value request(const json::Value& id, std::string_view method, json::Value params);

// {"jsonrpc":"2.0","method":…,"params":…}: no id, so nothing answers it.
json::Value notification(std::string_view method, json::Value params);

// {"jsonrpc":"2.0","id":…,"result":…} or {"jsonrpc":"2.0","id":…,"error":{code,message,data:{kind,hint}}}.
json::Value response(const json::Value& id, Result<json::Value> outcome);

// The `error` member of a reply read back into an RpcError: `code` when it is an integer that fits
// 64 signed bits, else -32603; `kind` from `data.kind` when it is a text, else "internal";
// `message` and `data.hint` when they are texts, else empty. Anything but an object reads as
// -32603 "internal" with empty texts.
RpcError error_from_json(const json::Value& error);

}  // namespace zc::api
