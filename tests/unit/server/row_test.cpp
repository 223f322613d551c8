// What a row does with params and results around its handler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "api/methods.hpp"

namespace zc::api {
namespace {

// Puts two stub handlers behind method rows and checks what the row adds around them: reading
// params, writing the result record and reporting unreadable input. This counter goes up in each
// handler, so a test can tell an error raised before the handler from one it returned. It is
// shared by all the tests, and those that check it reset it first.
int calls = 0;

// Returns its input as the result, which shows that the params arrived intact.
asio::awaitable<Result<RemoveResult>> echo_terminal(DispatchContext&, TerminalParams p) {
  ++calls;
  co_return RemoveResult{p.terminal};
}

asio::awaitable<Result<StopResult>> refuse(DispatchContext&, Empty) {
  ++calls;
  co_return fail(RpcError::app("not_found", "no terminal t9", "see `zc ls --all`"));
}

// Drives the row's coroutine on this thread. io.run() has to come before f.get(), since nothing
// else would complete the future.
Result<json::Value> run(const Method& m, json::Value params) {
  asio::io_context io;
  DispatchContext ctx;
  auto f = asio::co_spawn(io, m.run(ctx, std::move(params)), asio::use_future);
  io.run();
  return f.get();
}

// For valid JSON literals only: the parse result is dereferenced unchecked.
json::Value parsed(std::string_view s) { return *json::parse(s); }

TEST(MethodRow, ReadsParamsInEveryFormAndWritesTheResultRecord) {
  constexpr Method m = row<&echo_terminal>("terminal.echo", "test", {"not_found", "live"});
  // Compares addresses: the row refers to the shared record description, not to a copy.
  EXPECT_EQ(&m.params(), &json::record_of<TerminalParams>());
  json::SchemaGen g;
  EXPECT_EQ(json::write(m.result(g)), R"({"$ref":"#/$defs/RemoveResult"})");
  EXPECT_EQ(g.take_definitions().count("RemoveResult"), 1u);
  ASSERT_EQ(m.errors.list().size(), 2u);
  EXPECT_EQ(m.errors.list()[1], "live");
  // Array params are positional and the second may be null; an unknown key in an object is
  // ignored.
  for (std::string_view p : {R"({"terminal":"t3"})", R"(["t3", null])", R"(["t3", "t1"])", R"({"terminal":"t3","extra":1})"}) {
    auto r = run(m, parsed(p));
    ASSERT_TRUE(r) << p << ": " << r.error().message;
    EXPECT_EQ(json::write(*r), R"({"removed":"t3"})") << p;
  }
}

TEST(MethodRow, UnreadableParamsFailWithoutRunningTheHandler) {
  constexpr Method m = row<&echo_terminal>("terminal.echo", "test", {});
  calls = 0;
  for (std::string_view p : {"null", "{}", "[]", R"(["t3", 1, 2, 3, 4, 5, 6, 7])", R"({"terminal":5})", "\"t3\"", "7"}) {
    auto r = run(m, parsed(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code, kInvalidParamsCode) << p;
    EXPECT_EQ(r.error().kind, "invalid_params") << p;
    EXPECT_EQ(r.error().hint, "see `zc schema`") << p;
  }
  EXPECT_EQ(calls, 0);
  // A default Value stands for absent params, and the message must still name the field that was
  // needed.
  auto missing = run(m, json::Value());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("terminal"), std::string::npos) << missing.error().message;
}

TEST(MethodRow, EmptyParamsIgnoreKeysAndTheHandlersErrorPassesUnchanged) {
  constexpr Method m = row<&refuse>("server.refuse", "test", {});
  for (std::string_view p : {"null", "{}", R"({"x":1})", "[]"}) {
    // Reset on each pass, so a count of 1 proves the handler ran once for this form.
    calls = 0;
    auto r = run(m, parsed(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(calls, 1) << p;
    EXPECT_EQ(r.error(), RpcError::app("not_found", "no terminal t9", "see `zc ls --all`")) << p;
  }
  // Taking no params still means an object, null or an empty array; other shapes are refused.
  for (std::string_view p : {"[1]", "\"text\"", "true"}) {
    auto r = run(m, parsed(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind, "invalid_params") << p;
  }
}

}  // namespace
}  // namespace zc::api
