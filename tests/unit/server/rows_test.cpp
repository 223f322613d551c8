// The terminal, document and subscription rows as the dispatcher runs them: params read from the
// wire's JSON (object or array form), results written with sorted keys, errors passed through.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/subscription.hpp"
#include "server/dispatch.hpp"
#include "unit/server/handler_fixture.hpp"

namespace zc::server {
namespace {

using runtime::Terminal;

// Runs methods by name through dispatch and turns each answer into one string, either the compact
// JSON or the error's kind and message. The main test walks a table of requests against a single
// runtime, so each row sees what the earlier ones changed. A second test looks the names up in the
// method table.
struct Rows : test::HandlerFixture {
  runtime::SubscriptionSlot slot;
  // The compact result, or "error <kind>: <message>".
  std::string run(std::string_view method, std::string_view params) {
    auto p = json::parse(params);
    EXPECT_TRUE(p);
    auto r = call(dispatch(ctx, method, *p));
    if (!r) return "error " + r.error().kind + ": " + r.error().message;
    return json::write(*r);
  }
};

TEST_F(Rows, EachMethodReadsItsParamsAndWritesItsResult) {
  // Gives events.subscribe, the last row, a place to put its subscription.
  ctx.subscription_slot = &slot;
  // Becomes t1. Being finished, it is only counted in the default list and shown when all are
  // asked for; keeping it is refused and removing it works.
  add([&](Terminal& t) {
    t.state = runtime::TerminalState::Finished;
    t.finished_ms = wall;
  });
  struct Case {
    const char* method;
    const char* params;
    std::string want;  // a prefix of the answer
  };
  // The order matters: the second terminal.rm finds t1 already gone, and doc.set at version 0 must
  // precede the doc.get that reads version 1 back with its keys sorted.
  const Case cases[] = {
      {"terminal.list", "null", R"({"hidden_finished":1,"terminals":[]})"},
      {"terminal.list", R"([true])", R"({"hidden_finished":0,"terminals":[{"address":"t1",)"},
      {"terminal.list", R"({"labels":{"a":1}})", "error invalid_params: "},
      {"terminal.get", R"({"terminal":"t1"})", R"({"address":"t1",)"},
      {"terminal.get", "{}", "error invalid_params: "},
      {"terminal.read", R"({"terminal":"t1","lines":0})", R"({"complete":false,"how":"screen","text":""})"},
      {"terminal.read", R"({"terminal":"t1","lines":-1})", "error invalid_params: "},
      {"terminal.keep", R"({"terminal":"t1","keep":true})", "error invalid_params: only live terminals can be kept"},
      {"terminal.label", R"(["t1",{"x=y":"1"}])", "error invalid_params: bad label key \"x=y\""},
      {"terminal.kill", R"({"terminal":"t1"})", R"({"address":"t1",)"},
      {"terminal.rm", R"({"terminal":"t1"})", R"({"removed":"t1"})"},
      {"terminal.rm", R"({"terminal":"t1"})", "error not_found: "},
      {"doc.get", R"({"name":"plan"})", R"({"value":null,"version":0})"},
      {"doc.set", R"({"name":"plan","value":{"b":1,"a":2},"version":0})", R"({"version":1})"},
      {"doc.get", R"(["plan",null])", R"({"value":{"a":2,"b":1},"version":1})"},
      {"doc.set", R"({"name":"plan","value":1})", "error invalid_params: "},
      {"events.subscribe", "{}", R"({"channel":null,"seq":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const std::string got = run(c.method, c.params);
    // Compares only as many characters as the row gives, so long records and message endings can
    // be left out.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

TEST_F(Rows, TheTableHoldsThem) {
  for (std::string_view n : {"terminal.list", "terminal.get", "terminal.kill", "terminal.rm", "terminal.keep",
                             "terminal.label", "terminal.read", "doc.get", "doc.set", "events.subscribe"})
    EXPECT_TRUE(find_method(n)) << n;
}

}  // namespace
}  // namespace zc::server
