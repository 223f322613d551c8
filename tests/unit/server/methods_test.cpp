// The table and the server methods through the dispatcher.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/types.hpp"
#include "json/record.hpp"
#include "server/dispatch.hpp"
#include "platform/install.hpp"
#include "platform/process.hpp"
#include "runtime/startup.hpp"
#include "support/eventually.hpp"
#include "unit/server/api_order.hpp"
#include "unit/server/server_fixture.hpp"

namespace zc::test {
namespace {

using Methods = ServerFixture;

// For valid JSON only: the parse result is dereferenced unchecked.
json::Value parsed(std::string_view s) { return *json::parse(s); }

TEST_F(Methods, TheTableFollowsTheMethodListAndHelloListsItsRows) {
  // The order is compared along with the names, first the table against `kApiOrder`, then the list
  // in the `hello` answer against the table. A new method must therefore be put at the same place
  // in both.
  auto table = server::method_table();
  std::vector<std::string> names;
  for (const api::Method& m : table) names.emplace_back(m.name);
  EXPECT_EQ(names, std::vector<std::string>(kApiOrder.begin(), kApiOrder.end()));
  auto r = dispatch("hello", json::Value());
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> listed;
  for (const json::Value& v : r->find("methods")->as_array()) listed.push_back(v.as_string());
  EXPECT_EQ(listed, names);
  for (std::string_view n : {"hello", "server.status", "server.stop", "server.restart"})
    EXPECT_NE(server::find_method(n), nullptr) << n;
}

// A key the record reads, its own or one of a record that stands beside it.
bool reads_key(const json::Record& r, std::string_view key) {
  // Follows the chain of flattened records, because their keys are read from the same JSON object.
  // `flatten` may be unset and is tested before it is called, which also ends the recursion.
  return r.find(key).has_value() || (r.flatten && reads_key(r.flatten(), key));
}

// A row's facts must agree with what its params can say: a route by a key the method never reads
// would never leave this core, a long call without `timeout` could never be given its time.
TEST(MethodFacts, EveryRowsFactsStandOnKeysItsParamsRead) {
  // Counts the rows that have a route. The checks below have the form "not this case, or the key
  // is read", so they would also pass if no row were routed; the count rules that out.
  size_t routed = 0;
  for (const api::Method& m : server::method_table()) {
    SCOPED_TRACE(std::string(m.name));
    const json::Record& params = m.params();
    const api::MethodFacts& f = m.facts;
    EXPECT_TRUE(f.route != api::RouteBy::On || reads_key(params, "on"));
    EXPECT_TRUE(f.route != api::RouteBy::Terminal || reads_key(params, "terminal"));
    if (f.route != api::RouteBy::None) ++routed;
    // Only a call by `terminal` can go back to a core that dialled in.
    EXPECT_TRUE(!f.back || f.route == api::RouteBy::Terminal);
    // Run and Send calls are long only when the caller asks for it, so their params must have
    // `wait`.
    const bool waits_on_ask = f.kind == api::CallKind::Run || f.kind == api::CallKind::Send;
    EXPECT_TRUE(!waits_on_ask || reads_key(params, "wait"));
    // Every kind other than Plain can wait for a program, and so needs a `timeout` key.
    EXPECT_TRUE(f.kind == api::CallKind::Plain || reads_key(params, "timeout"));
    EXPECT_TRUE(!f.cancellable || f.route == api::RouteBy::On);
  }
  EXPECT_GT(routed, 0u);
}

// Whether a call waits for a program, as the connection's and the other cores' callers learn it by
// the method's name.
TEST(MethodFacts, TheConnectionAndTheCallsToOtherCoresFindThemByName) {
  // `terminal.wait` is long whatever its params, even null. Run and send are long only when `wait`
  // is the boolean true: the string "yes" does not count. For the other methods `wait` changes
  // nothing.
  struct Case {
    std::string_view method;
    std::string_view params;
    bool long_call;
  } cases[] = {
      {"terminal.wait", "{}", true},
      {"terminal.wait", "null", true},
      {"terminal.run", R"({"wait":true})", true},
      {"terminal.run", R"({"wait":"yes"})", false},
      {"terminal.run", "{}", false},
      {"terminal.send", R"({"wait":true})", true},
      {"terminal.send", R"({"wait":false})", false},
      {"terminal.keys", R"({"wait":true})", false},
      {"machine.exec", R"({"wait":true})", false},
      {"terminal.get", "{}", false},
  };
  for (const Case& c : cases) {
    const api::MethodFacts* f = server::method_facts(c.method);
    ASSERT_NE(f, nullptr) << c.method;
    EXPECT_EQ(api::is_long_call(*f, parsed(c.params)), c.long_call) << c.method << " " << c.params;
  }
  // Names are matched exactly, letter case included, and a name without a row gives null instead
  // of default facts.
  EXPECT_EQ(server::method_facts("terminal.Wait"), nullptr);
  EXPECT_EQ(server::method_facts("$/cancelRequest"), nullptr);
}

TEST_F(Methods, ParamsAbsentNullAndEmptyObjectReadAlike) {
  // An Empty record also reads from an empty array; HelloParams in array form needs every field.
  for (auto [method, array] : {std::pair{"hello", "[null,false,null,null,[]]"}, std::pair{"server.status", "[]"}}) {
    std::vector<std::string> answers;
    // Five forms of params, one of them an object with an unknown key, which is ignored. All must
    // give the same answer.
    for (json::Value p : {json::Value(), parsed("null"), parsed("{}"), parsed(array), parsed(R"({"x":1})")}) {
      auto r = dispatch(method, p);
      ASSERT_TRUE(r) << method << " " << json::write(p) << ": " << r.error().message;
      json::Value v = *r;
      // The uptime can change between two calls, so it is set to zero before the answers are
      // compared.
      if (json::Value* up = v.find("uptime_ms")) *up = 0;
      answers.push_back(json::write(v));
    }
    for (const std::string& a : answers) EXPECT_EQ(a, answers[0]) << method;
  }
}

TEST_F(Methods, UnknownNamesWinOverBadParams) {
  for (std::string_view name : {"Hello", "hello ", "terminal.list2", "server.Status", ""}) {
    // An array of numbers fits no method's params, so this error proves that the name is looked up
    // before the params are read. A name differing only by letter case or a trailing space is
    // unknown too.
    auto r = dispatch(name, parsed("[1,2,3]"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kUnknownMethodCode);
    EXPECT_EQ(r.error().message, "unknown method " + std::string(name));
  }
}

TEST_F(Methods, HelloAnswersGenerationOneAndRefusesOthers) {
  auto ok = dispatch("hello", parsed(R"({"generation":1,"framed":false})"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(json::write(*ok->find("core")), R"({"id":"core-id","name":"core"})");
  EXPECT_EQ(json::write(*ok->find("framed")), "false");
  EXPECT_EQ(json::write(*ok->find("generation")), "1");
  EXPECT_EQ(text(ok->find("version")), "0.1.18");
  EXPECT_EQ(json::write(*ok->find("features")),
            R"(["framed","attach","events","status","shell","resize_notifications","automatic_input"])");
  // The value is well formed but not spoken here, so it gets an application error of its own.
  auto two = dispatch("hello", parsed(R"({"generation":2})"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), RpcError::app("unsupported_generation", "protocol generation 2 not supported",
                                       "this core speaks generation 1"));
  auto framed = dispatch("hello", parsed(R"({"framed":true})"));
  ASSERT_TRUE(framed) << framed.error().message;
  EXPECT_EQ(json::write(*framed->find("framed")), "true");
  auto absent = dispatch("hello", parsed("{}"));
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_EQ(json::write(*absent->find("framed")), "false");
  // A generation of the wrong type fails while the params are read, and so gives `invalid_params`,
  // not `unsupported_generation`.
  auto bad = dispatch("hello", parsed(R"({"generation":"one"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, "invalid_params");
}

TEST_F(Methods, StatusCountsTerminalsAndHoldersByExactInstance) {
  auto empty = dispatch("server.status", json::Value());
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::write(*empty->find("live")), "0");
  EXPECT_EQ(json::write(*empty->find("finished")), "0");
  EXPECT_EQ(json::write(*empty->find("holders")), "[]");
  // The key is present even without a current holder, and holds null.
  EXPECT_TRUE(empty->find("holder")->is_null());

  // The returned values are kept in variables so that they live until the end of the test.
  auto old_rx = link("old", false);
  auto cur_rx = link("cur", true);
  add([](runtime::Terminal& t) { t.holder = "cur"; });
  add([](runtime::Terminal& t) { t.holder = "cur"; });
  add([](runtime::Terminal& t) { t.holder = "old"; });
  add([](runtime::Terminal& t) { t.holder = "Cur"; });  // a holder not linked: live, counted nowhere
  add([](runtime::Terminal& t) {
    t.holder = "cur";
    t.state = runtime::TerminalState::Finished;
  });
  auto r = dispatch("server.status", json::Value());
  ASSERT_TRUE(r) << r.error().message;
  // Live are two under "cur", one under "old" and one under "Cur", which makes 4. The fifth
  // terminal is finished and appears only in the next count.
  EXPECT_EQ(json::write(*r->find("live")), "4");
  EXPECT_EQ(json::write(*r->find("finished")), "1");
  // The finished terminal does not count for its holder, so "cur" has 2 and not 3. Holders come in
  // the order they were linked.
  EXPECT_EQ(json::write(*r->find("holders")),
            R"([{"current":false,"instance":"old","pid":0,"terminals":1},)"
            R"({"current":true,"instance":"cur","pid":0,"terminals":2}])");
  EXPECT_EQ(json::write(*r->find("holder")), R"({"current":true,"instance":"cur","pid":0,"terminals":2})");
  EXPECT_EQ(json::write(*r->find("core")), R"({"id":"core-id","name":"core"})");
  EXPECT_EQ(json::write(*r->find("pid")), std::to_string(platform::current_pid()));
  EXPECT_EQ(text(r->find("version")), "0.1.18");
  ASSERT_NE(r->find("installed_by"), nullptr);
  // The answer depends on where the test program itself is installed, so the expected value is
  // worked out here and not fixed.
  auto ib = platform::installed_by();
  EXPECT_EQ(json::write(*r->find("installed_by")), ib ? json::quoted(*ib) : "null");
}

TEST_F(Methods, StopEndsLiveTerminalsAsServerStopAndRestartOnlyAsks) {
  auto r = dispatch("server.restart", json::Value());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(*r), R"({"stopped":true})");
  // A restart only raises its flag and leaves `stopping` false, so the core goes on answering and
  // the next call can still be made.
  EXPECT_TRUE(rt->restarting.load());
  EXPECT_FALSE(rt->lock()->stopping);

  // Already finished before the stop, so the stop must leave its state as it is.
  uint32_t done = add([](runtime::Terminal& t) { t.state = runtime::TerminalState::Finished; });
  auto s = dispatch("server.stop", json::Value());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(json::write(*s), R"({"stopped":true})");
  EXPECT_TRUE(rt->lock()->stopping);
  EXPECT_EQ(record(done)->state, runtime::TerminalState::Finished);
}

TEST_F(Methods, StopWaitsForARunningCommandUntilItEnds) {
  // Pretends that one command is running. The counter is shared, so the test must take its 1 back,
  // or a later stop would wait for a command that does not exist.
  runtime::running_execs().fetch_add(1);
  std::atomic<bool> answered{false};
  // The stop blocks its caller, so it runs on a thread of its own while this one watches the flag.
  std::thread stopper([&] {
    auto s = dispatch("server.stop", json::Value());
    EXPECT_TRUE(s) << s.error().message;
    answered = true;
  });
  // The stop has begun once the flag is set; it must still be waiting for the command then.
  ASSERT_TRUE(eventually([&] { return rt->lock()->stopping; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered.load());
  // Must come before the join: the stopper returns only once the count has dropped, so joining
  // first would hang.
  runtime::running_execs().fetch_sub(1);
  stopper.join();
  EXPECT_TRUE(answered.load());
}

TEST(InstallMethod, ByWhatThePathContains) {
  struct Case {
    const char* path;
    const char* word;
  };
  // The marks are searched as plain text anywhere in the path, with exact letter case and forward
  // slashes. "/opt/cellar/zc" and the path with backslashes therefore match nothing. A null word
  // means that no installer is recognized.
  const Case cases[] = {
      {"/opt/homebrew/Cellar/zorvan-core/0.1.18/bin/zc", "homebrew"},
      {"/nix/store/abc-zorvan-core/bin/zc", "nix"},
      {"/home/u/.local/share/mise/installs/zorvan-core/bin/zc", "mise"},
      {"/nix/store/x/Cellar/y", "homebrew"},  // the first mark in order wins
      {"/usr/local/bin/zc", nullptr},
      {"/opt/cellar/zc", nullptr},
      {"C:\\nix\\store\\zc.exe", nullptr},
  };
  for (const Case& c : cases) {
    auto w = platform::install_method_of(c.path);
    if (c.word) {
      ASSERT_TRUE(w) << c.path;
      EXPECT_EQ(*w, c.word) << c.path;
    } else {
      EXPECT_FALSE(w) << c.path;
    }
  }
}

}  // namespace
}  // namespace zc::test
