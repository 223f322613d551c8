/*
 * Builds JSON-RPC 2.0 messages and compares their exact text, then reads error objects back into
 * RpcError. A response takes an id and an outcome, and the outcome decides whether `result` or
 * `error` is written. Requests and notifications differ in whether they have an id. The reading
 * direction is tolerant: a field that is missing or of the wrong type falls back to a default, so
 * even a malformed error object yields an RpcError.
 */
#include "api/response.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using zc::RpcError;
using zc::json::Value;

namespace {

TEST(RpcResponse, SuccessAndErrorShapes) {
  struct Case {
    Value id;
    zc::Result<Value> outcome;
    const char* wire;
  };
  // The keys are set with turn first, yet the wire text has status first, because objects are
  // written in key order.
  Value result = Value::object();
  result.set("turn", 2);
  result.set("status", "idle");
  // A null result is still written as a key. An error puts its kind and hint under `data`, and the
  // hint stays there even when empty. A request that could not be parsed has no known id, so its
  // answer carries null.
  Case cases[] = {
      {Value(1), Value(nullptr), R"({"id":1,"jsonrpc":"2.0","result":null})"},
      {Value("abc"), result, R"({"id":"abc","jsonrpc":"2.0","result":{"status":"idle","turn":2}})"},
      {Value(nullptr), zc::fail(RpcError::invalid(-32700, "parse_error", "expected value at line 1 column 1")),
       R"({"error":{"code":-32700,"data":{"hint":"see `zc schema`","kind":"parse_error"},"message":"expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"},
      {Value(7), zc::fail(RpcError::internal("boom")),
       R"({"error":{"code":-32603,"data":{"hint":"","kind":"internal"},"message":"boom"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (auto& c : cases) {
    // The outcome is moved into the response, so the loop needs a mutable row and each row serves
    // once.
    EXPECT_EQ(zc::json::write(zc::api::response(c.id, std::move(c.outcome))), c.wire);
  }
}

// Requests carry their id and params as given, whatever the params are; a notification has no id
// at all, not a null one, so nothing answers it.
TEST(RpcEnvelope, RequestsAndNotifications) {
  Value params = Value::object();
  params.set("terminal", "t1");
  // 2^64 - 1 has no exact double, so this id fails if it ever passes through floating point.
  EXPECT_EQ(zc::json::write(zc::api::request(Value(uint64_t{18446744073709551615u}), "terminal.get", params)),
            R"({"id":18446744073709551615,"jsonrpc":"2.0","method":"terminal.get","params":{"terminal":"t1"}})");
  EXPECT_EQ(zc::json::write(zc::api::request(Value("a"), "server.status", Value::object())),
            R"({"id":"a","jsonrpc":"2.0","method":"server.status","params":{}})");
  // A null id and null params are written out, not dropped.
  EXPECT_EQ(zc::json::write(zc::api::request(Value(nullptr), "hello", Value())),
            R"({"id":null,"jsonrpc":"2.0","method":"hello","params":null})");
  Value cancel = Value::object();
  cancel.set("id", 4);
  Value n = zc::api::notification(zc::api::kCancelRequest, cancel);
  EXPECT_EQ(zc::json::write(n), R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":4}})");
  // A null pointer means the key is absent; a null id would be found.
  EXPECT_EQ(n.find("id"), nullptr);
}

}  // namespace

namespace {

TEST(ErrorFromJson, ReadsWhatIsThereAndDefaultsTheRest) {
  struct Case {
    const char* error;
    // The members are in the order code, kind, message, hint, which is not the order of the JSON
    // beside them.
    RpcError want;
  };
  // Each field is judged alone: 9223372036854775808 is 2^63, one past the signed range, so the
  // code becomes -32603 while the message `big` is kept. The lowest signed value still fits. A
  // fraction or a string is no code, and `data` that is no object counts as missing.
  const Case cases[] = {
      {R"({"code":-32000,"message":"x","data":{"kind":"busy","hint":""}})", {-32000, "busy", "x", ""}},
      {R"({"code":1.5})", {-32603, "internal", "", ""}},
      {R"({"code":-32602,"message":"bad","data":{"kind":"invalid_params","hint":"see `zc schema`"}})",
       {-32602, "invalid_params", "bad", "see `zc schema`"}},
      {R"({"code":9223372036854775808,"message":"big"})", {-32603, "internal", "big", ""}},
      {R"({"code":-9223372036854775808})", {INT64_MIN, "internal", "", ""}},
      {R"({"code":"-32000","message":7,"data":{"kind":3,"hint":null}})", {-32603, "internal", "", ""}},
      {R"({"code":5,"data":"busy"})", {5, "internal", "", ""}},
      {R"("oops")", {-32603, "internal", "", ""}},
      {R"(null)", {-32603, "internal", "", ""}},
      {R"([{"code":1}])", {-32603, "internal", "", ""}},
  };
  for (const auto& c : cases) {
    auto v = zc::json::parse(c.error);
    ASSERT_TRUE(v) << c.error;
    EXPECT_EQ(zc::api::error_from_json(*v), c.want) << c.error;
  }
}

}  // namespace
