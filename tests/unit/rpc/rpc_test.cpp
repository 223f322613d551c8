/*
 * Pins down the error values of the RPC layer and the JSON text they become. The RpcError
 * factories are checked for code, kind and hint, then for their debug form, and last comes
 * rpc::response, which puts either a value or such an error into a JSON-RPC 2.0 envelope. Each
 * test builds its own inputs, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rpc.hpp"

using zc::RpcError;
using zc::json::Value;

namespace {

TEST(RpcError, ConstructorsFixCodesAndHints) {
  struct Case {
    RpcError e;
    int64_t code;
    const char* kind;
    const char* hint;
  } cases[] = {
      {RpcError::app("usage", "bad", "see `zc --help`"), -32000, "usage", "see `zc --help`"},
      {RpcError::app("not_found", "no such terminal"), -32000, "not_found", ""},
      {RpcError::invalid_params("missing field `target`"), -32602, "invalid_params", "see `zc schema`"},
      {RpcError::invalid(-32601, "unknown_method", "unknown method \"x\""), -32601, "unknown_method",
       "see `zc schema`"},
      {RpcError::internal("disk full"), -32603, "internal", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.e.code, c.code) << c.kind;
    EXPECT_EQ(c.e.kind, c.kind);
    EXPECT_EQ(c.e.hint, c.hint) << c.kind;
  }
}

TEST(RpcError, InternalCarriesTheSystemErrorText) {
  auto e = RpcError::internal(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.kind, "internal");
  // The text is the system's own wording plus the errno value, 2 for ENOENT, so it depends on the
  // platform's C library.
  EXPECT_EQ(e.message, "No such file or directory (os error 2)");
  EXPECT_EQ(e.hint, "");
}

TEST(RpcError, DebugText) {
  auto e = RpcError::app("usage", "bad \"x\"\\\n", "");
  EXPECT_EQ(e.debug_text(),
            R"(RpcError { code: -32000, kind: "usage", message: "bad \"x\"\\\n", hint: "" })");
  EXPECT_EQ(e.debug_text(true),
            "RpcError {\n    code: -32000,\n    kind: \"usage\",\n    message: \"bad \\\"x\\\"\\\\\\n\",\n"
            "    hint: \"\",\n}");
  // The explicit length 4 keeps the NUL byte; without it the string would end after the `a`.
  EXPECT_EQ(zc::debug_quote(std::string("a\0\x1b\t", 4)), "\"a\\0\\u{1b}\\t\"");
  // U+0085 is a control character and comes out escaped, while U+00A0, a no-break space, keeps its
  // raw UTF-8 bytes.
  EXPECT_EQ(zc::debug_quote("x\xc2\x85y\xc2\xa0"), "\"x\\u{85}y\xc2\xa0\"");
}

TEST(RpcResponse, SuccessAndErrorShapes) {
  struct Case {
    Value id;
    zc::Result<Value> outcome;
    const char* wire;
  };
  Value result = Value::object();
  // Set as turn, then status, yet the wire text below has status first: keys are written in sorted
  // order.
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
    EXPECT_EQ(zc::json::write(zc::rpc::response(c.id, std::move(c.outcome))), c.wire);
  }
}

}  // namespace
