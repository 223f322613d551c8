#include "api/response.hpp"

namespace zc::api {

json::Value response(const json::Value& id, Result<json::Value> outcome) {
  json::Value r = json::Value::object();
  r.set("jsonrpc", "2.0");
  r.set("id", id);
  if (outcome) {
    r.set("result", std::move(*outcome));
  } else {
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

}  // namespace zc::api
