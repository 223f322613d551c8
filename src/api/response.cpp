/*
 * Builds JSON-RPC 2.0 messages and turns a received error member back into an RpcError. A request
 * is a notification with an id added, so both share one envelope, while a response carries either
 * a result or an error, not both. The kind and hint written under data are the ones read back from
 * there, so writer and reader must change together.
 */
#include "api/response.hpp"

namespace zc::api {

json::Value request(const json::Value& id, std::string_view method, json::Value params) {
  json::Value r = notification(method, std::move(params));
  r.set("id", id);
  return r;
}

json::Value notification(std::string_view method, json::Value params) {
  json::Value r = json::Value::object();
  r.set("jsonrpc", "2.0");
  r.set("method", method);
  r.set("params", std::move(params));
  return r;
}

json::Value response(const json::Value& id, Result<json::Value> outcome) {
  json::Value r = json::Value::object();
  r.set("jsonrpc", "2.0");
  r.set("id", id);
  if (outcome) {
    r.set("result", std::move(*outcome));
  } else {
    // The outcome is held by value, so its texts can be moved out through this reference.
    RpcError& e = outcome.error();
    json::Value data = json::Value::object();
    data.set("kind", std::move(e.kind));
    data.set("hint", std::move(e.hint));
    json::Value err = json::Value::object();
    err.set("code", e.code);
    err.set("message", std::move(e.message));
    err.set("data", std::move(data));
    r.set("error", std::move(err));
  }
  return r;
}

RpcError error_from_json(const json::Value& error) {
  RpcError e;
  // Defaults go in first, and a member of the wrong type leaves them: a code sent as the text "5"
  // stays kInternalCode.
  e.code = kInternalCode;
  e.kind = "internal";
  if (const json::Value* code = error.find("code"); code && code->is_integer()) {
    if (auto c = code->get_i64()) e.code = *c;
  }
  if (const json::Value* m = error.find("message"); m && m->is_string()) e.message = m->as_string();
  if (const json::Value* data = error.find("data")) {
    if (const json::Value* k = data->find("kind"); k && k->is_string()) e.kind = k->as_string();
    if (const json::Value* h = data->find("hint"); h && h->is_string()) e.hint = h->as_string();
  }
  return e;
}

}  // namespace zc::api
