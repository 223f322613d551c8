/*
 * Checks how RpcError values are built and printed. The named constructors fix the code and, for
 * invalid parameters, the hint, while `app` takes its kind and an optional hint from the caller.
 * The debug text depends on the quoting function, whose escapes are tested beside it.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

using zc::RpcError;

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
  // The message joins the system's text with the number of the error, here 2.
  auto e = RpcError::internal(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.kind, "internal");
  EXPECT_EQ(e.message, "No such file or directory (os error 2)");
  EXPECT_EQ(e.hint, "");
}

TEST(RpcError, DebugText) {
  auto e = RpcError::app("usage", "bad \"x\"\\\n", "");
  EXPECT_EQ(e.debug_text(),
            R"(RpcError { code: -32000, kind: "usage", message: "bad \"x\"\\\n", hint: "" })");
  // The expanded form puts each field on its own line, indented by four spaces and ending in a
  // comma, the last one included.
  EXPECT_EQ(e.debug_text(true),
            "RpcError {\n    code: -32000,\n    kind: \"usage\",\n    message: \"bad \\\"x\\\"\\\\\\n\",\n"
            "    hint: \"\",\n}");
  // The length of 4 keeps the zero byte inside the text. Control characters without a short escape
  // are written as hex code points.
  EXPECT_EQ(zc::base::debug_quote(std::string("a\0\x1b\t", 4)), "\"a\\0\\u{1b}\\t\"");
  // Escaping goes by character, not byte: U+0085 is a control and is escaped, while U+00A0 keeps
  // its two bytes.
  EXPECT_EQ(zc::base::debug_quote("x\xc2\x85y\xc2\xa0"), "\"x\\u{85}y\xc2\xa0\"");
}

}  // namespace
