#include "api/response.hpp"

#include <gtest/gtest.h>

using zc::RpcError;
using zc::json::Value;

namespace {

TEST(RpcResponse, SuccessAndErrorShapes) {
  struct Case {
    Value id;
    zc::Result<Value> outcome;
    const char* wire;
  };
  Value result = Value::object();
  result.set("turn", 2);
  result.set("status", "idle");
  Case cases[] = {
      {Value(1), Value(nullptr), R"({"id":1,"jsonrpc":"2.0","result":null})"},
      {Value("abc"), result, R"({"id":"abc","jsonrpc":"2.0","result":{"status":"idle","turn":2}})"},
      {Value(nullptr), zc::fail(RpcError::invalid(-32700, "parse_error", "expected value at line 1 column 1")),
       R"({"error":{"code":-32700,"data":{"hint":"see `zc schema`","kind":"parse_error"},"message":"expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"},
      {Value(7), zc::fail(RpcError::internal("boom")),
       R"({"error":{"code":-32603,"data":{"hint":"","kind":"internal"},"message":"boom"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(zc::json::write(zc::api::response(c.id, std::move(c.outcome))), c.wire);
  }
}

}  // namespace
