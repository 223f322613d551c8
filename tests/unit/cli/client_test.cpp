/*
 * Checks how the command-line client talks to a core over its socket, by running it against
 * scripted fake cores in temporary folders. A typical test binds a FakeCore to a path, makes a
 * call, compares the result or the exact error text, and then reads back the lines the core
 * received to see what was asked and in what order. The longest table follows calls that lose
 * their core halfway, with by_method supplying a different answer at each step. Waiting limits are
 * shortened through environment variables, which belong to the whole process, so they are set only
 * for the scope of a test. The later parts cover refusing to start a core and the server commands.
 */
#include "cli/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "cli/handlers.hpp"
#include "cli/server.hpp"
#include "support/temp_dir.hpp"
#include "unit/cli/fake_core.hpp"

namespace zc::cli::client {
namespace {

using test::FakeCore;
using test::FakeReply;

// A knob set for one test.
struct ScopedEnv {
  // The last argument of setenv overwrites a value that is already there. The destructor removes
  // the variable, so later tests run without it. Only the pointer to the name is kept, so pass a
  // literal or something else that outlives the object.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  const char* name_;
};

// Puts the paths a client needs under the test's own folder. Only the state folder is created; the
// socket paths stay free, so a FakeCore can bind there or a test can check that nothing did.
settings::paths::Paths paths_in(const test::TempDir& dir) {
  settings::paths::Paths p;
  p.socket = dir / "core.sock";
  p.holder_socket = dir / "holder.sock";
  p.state_dir = dir / "state";
  p.config_file = dir / "config.toml";
  std::filesystem::create_directories(p.state_dir);
  return p;
}

// Flattens a result into one string so that a table row can hold the whole expectation. Message
// and hint stand in brackets, which keeps empty ones visible: "err -32603 internal [] []" has
// neither.
std::string outcome_text(const Result<json::Value>& r) {
  if (r) return "ok " + json::write(*r);
  return "err " + std::to_string(r.error().code) + " " + r.error().kind + " [" + r.error().message + "] [" +
         r.error().hint + "]";
}

// The line is compared byte for byte, including the newline that ends a request.
TEST(Client, RequestLineIsCompactWithSortedMembers) {
  json::Value params = json::Value::object();
  params.set("all", true);
  params.set("labels", json::Value::object());
  EXPECT_EQ(request_line("terminal.list", params),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"terminal.list\",\"params\":{\"all\":true,\"labels\":{}}}\n");
}

TEST(Client, RepliesBecomeResultsOrErrors) {
  const std::string big(20000, 'x');
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {"{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"a\":1}}\n", "ok {\"a\":1}"},
      {"{\"id\":7,\"result\":3}\n", "ok 3"},  // the id is not looked at
      {"{\"result\":null}\n", "ok null"},
      {"5\n", "ok null"},
      {"{\"id\":1}\n", "ok null"},
      {"{\"result\":2}", "ok 2"},                    // the end of data ends the line too
      {"{\"result\":1}\nnot json at all\n", "ok 1"},  // only the first line counts
      {"{\"error\":{\"code\":-32000,\"message\":\"m\",\"data\":{\"kind\":\"not_found\",\"hint\":\"h\"}},\"result\":1}\n",
       "err -32000 not_found [m] [h]"},
      {"{\"error\":\"boom\"}\n", "err -32603 internal [] []"},
      {"{\"error\":{\"code\":1.5,\"message\":7,\"data\":{\"kind\":3}}}\n", "err -32603 internal [] []"},
      {"{\"error\":{\"code\":18446744073709551615,\"message\":\"m\"}}\n", "err -32603 internal [m] []"},
      {"{\"error\":null,\"result\":1}\n", "err -32603 internal [] []"},
      {"{\"result\":\"" + big + "\"}\n", "ok \"" + big + "\""},
      {"{\"result\":\n", "err -32000 unavailable [EOF while parsing a value at line 2 column 0] [check the core log "
                         "in the state directory]"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    FakeCore core(dir / "core.sock", test::always(c.reply));
    auto conn = connect_existing(dir / "core.sock");
    ASSERT_TRUE(conn);
    // The label is cut to 80 characters, or a failure of the 20000-character row would print its
    // whole reply.
    EXPECT_EQ(outcome_text(request(*conn, "server.status", json::Value::object())), c.want) << c.reply.substr(0, 80);
  }
}

TEST(Client, CallCoreSendsOneLineOnAFreshConnectionPerCall) {
  test::TempDir dir;
  auto paths = paths_in(dir);
  FakeCore core(paths.socket, test::always("{\"result\":{\"terminals\":[]}}\n"));
  EXPECT_EQ(outcome_text(call_core(paths, "terminal.list", json::Value::object())), "ok {\"terminals\":[]}");
  EXPECT_EQ(outcome_text(call_core(paths, "terminal.list", json::Value::object())), "ok {\"terminals\":[]}");
  // The recorded lines have lost their newline. Both carry id 1, so the number does not count up
  // from call to call.
  EXPECT_EQ(core.lines(), (std::vector<std::string>(
                              2, "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"terminal.list\",\"params\":{}}")));
}

TEST(Client, AnUnansweredCallTellsARestartedCoreFromAStoppedOne) {
  // Limits how long the client looks for a returning core to 400 ms, which the row that never
  // answers would otherwise wait out in full.
  ScopedEnv back("ZC_CORE_BACK_MS", "400");
  const std::string closed = "err -32000 unavailable [the core closed the connection]";
  struct Case {
    const char* what;
    // The second argument counts requests from 0. Request 0 is the call itself and is closed
    // unanswered; the later ones are the client's server.status probes, whose answers decide the
    // wording of the error.
    std::function<FakeReply(const std::string&, size_t)> script;
    std::string want;
  } cases[] = {
      {"back and answering",
       [](const std::string&, size_t n) { return n == 0 ? FakeReply{} : FakeReply{"{\"result\":{}}\n"}; },
       "err -32000 unavailable [the core restarted while this ran (an update?)] [run the command again; terminals "
       "kept running]"},
      {"accepting but never answering", [](const std::string&, size_t) { return FakeReply{}; },
       "err -32000 unavailable [the core stopped while this ran] [run the command again to start it; see core.log in "
       "the state directory if it keeps stopping]"},
      {"answering status with an error",
       [](const std::string&, size_t n) {
         // A status answer that carries an error does not count as a core that is back, so this
         // row expects the same text as a core that never answers.
         return n == 0 ? FakeReply{} : FakeReply{"{\"error\":{\"code\":-32000,\"message\":\"stopping\"}}\n"};
       },
       "err -32000 unavailable [the core stopped while this ran] [run the command again to start it; see core.log in "
       "the state directory if it keeps stopping]"},
  };
  for (auto& c : cases) {
    test::TempDir dir;
    auto paths = paths_in(dir);
    FakeCore core(paths.socket, c.script);
    EXPECT_EQ(outcome_text(call_core(paths, "terminal.list", json::Value::object())), c.want) << c.what;
    auto lines = core.lines();
    ASSERT_FALSE(lines.empty());
    // The last thing asked must be the probe: terminal.list itself is not sent again after the
    // status answer.
    EXPECT_NE(lines.back().find("server.status"), std::string::npos) << c.what;
  }
  // The bare request says only that.
  test::TempDir dir;
  // request() works on the one connection it is given and does not probe for a new core, so its
  // error cannot tell a restart from a stop.
  FakeCore core(dir / "core.sock", [](const std::string&, size_t) { return FakeReply{}; });
  auto conn = connect_existing(dir / "core.sock");
  ASSERT_TRUE(conn);
  EXPECT_EQ(outcome_text(request(*conn, "terminal.list", json::Value::object())),
            closed + " [check the core log in the state directory]");
}

// A fake core whose answers come per method, in turn: "" closes the connection unanswered, and the
// last answer of a method stands once its list runs out.
std::function<FakeReply(const std::string&, size_t)> by_method(std::map<std::string, std::vector<std::string>> answers) {
  // The counters sit behind a shared pointer because std::function needs a callable that can be
  // copied and a mutex cannot be. Copies of the script therefore advance the same counters.
  auto state = std::make_shared<std::pair<std::mutex, std::map<std::string, size_t>>>();
  return [answers = std::move(answers), state](const std::string& line, size_t) {
    auto v = json::parse(line);
    const json::Value* m = v ? v->find("method") : nullptr;
    const std::string method = m && m->is_string() ? m->as_string() : "";
    auto it = answers.find(method);
    // A method without answers gets its connection closed. The check for an empty list also keeps
    // size() - 1 below from wrapping around.
    if (it == answers.end() || it->second.empty()) return FakeReply{};
    std::lock_guard lk(state->first);
    size_t& n = state->second[method];
    // The index stops at the last entry. With the answers "" and then an exit, the first request
    // is cut and the second and all later ones get the exit.
    const std::string& a = it->second[std::min(n++, it->second.size() - 1)];
    if (a.empty()) return FakeReply{};
    return FakeReply{"{\"result\":" + a + "}\n"};
  };
}

// Gives "?" for a line that is not JSON or has no method string, so a bad request shows up as a
// mismatch in the list of methods.
std::string method_of(const std::string& line) {
  auto v = json::parse(line);
  const json::Value* m = v ? v->find("method") : nullptr;
  return m && m->is_string() ? m->as_string() : "?";
}
// Returns a copy, since the parsed document ends with the function. A line without params gives a
// default value.
json::Value params_of(const std::string& line) {
  auto v = json::parse(line);
  const json::Value* p = v ? v->find("params") : nullptr;
  return p ? *p : json::Value();
}

// A waited call whose core closed it carries on with the next core: a run is found by its label,
// every call waits on its terminal again, and nothing is started or typed twice.
TEST(Client, AWaitedCallResumesWithTheNextCore) {
  // Rows whose core does not come back spend this whole time probing, so it is kept short.
  ScopedEnv back("ZC_CORE_BACK_MS", "300");
  const std::string up = "{}";
  const std::string found = R"({"terminals":[{"address":"t4"}]})";
  const std::string exited =
      R"({"ended":true,"exit_code":6,"reason":"exit","status":"exited","terminal":"t4","turn":2})";
  const std::string restarted = "err -32000 unavailable [the core restarted while this ran (an update?)]";
  // In the first row the run is closed unanswered, server.status finds a core, terminal.list finds
  // t4 by label, and terminal.wait returns the exit. The result is then put together from three
  // answers: the members of terminal.get, the text of terminal.read as "output", and the wait's
  // answer as "wait".
  struct Case {
    const char* what;
    std::string method;
    std::string params;
    // Answers per method as by_method takes them, each the bare value of "result". An empty string
    // cuts the connection at that step.
    std::map<std::string, std::vector<std::string>> answers;
    std::string want;  // the outcome's text; "<label>" stands for the run's token
    // The methods expected, in order. Left empty where the core stays away, because the number of
    // status probes then depends on timing; the other checks below still apply to those rows.
    std::vector<std::string> asked;
  } cases[] = {
      {"a run is found by its label, waited on and read",
       "terminal.run",
       R"({"argv":["x"],"wait":true,"timeout":30,"caller":"t1","labels":{"team":"a"}})",
       {{"terminal.run", {""}},
        {"server.status", {up}},
        {"terminal.list", {found}},
        {"terminal.wait", {exited}},
        {"terminal.get", {R"({"address":"t4","state":"finished"})"}},
        {"terminal.read", {R"({"text":"hello\n"})"}}},
       "ok {\"address\":\"t4\",\"output\":\"hello\\n\",\"state\":\"finished\",\"wait\":" + exited + "}",
       {"terminal.run", "server.status", "terminal.list", "terminal.wait", "terminal.get", "terminal.read"}},
      {"a run cut twice is found once and waited on again",
       "terminal.run",
       R"({"argv":["x"],"wait":true,"timeout":30})",
       {{"terminal.run", {""}},
        {"server.status", {up}},
        {"terminal.list", {found}},
        {"terminal.wait", {"", exited}},
        {"terminal.get", {R"({"address":"t4"})"}},
        {"terminal.read", {R"({"text":"x"})"}}},
       "ok {\"address\":\"t4\",\"output\":\"x\",\"wait\":" + exited + "}",
       {"terminal.run", "server.status", "terminal.list", "terminal.wait", "server.status", "terminal.wait",
        "terminal.get", "terminal.read"}},
      {"a run the core never started may be run again",
       "terminal.run",
       R"({"argv":["x"],"wait":true})",
       {{"terminal.run", {""}}, {"server.status", {up}}, {"terminal.list", {R"({"terminals":[]})"}}},
       restarted + " [run the command again; terminals kept running]",
       {"terminal.run", "server.status", "terminal.list"}},
      {"a run whose core is not back names its label",
       "terminal.run",
       R"({"argv":["x"],"wait":true})",
       {{"terminal.run", {""}}, {"server.status", {""}}},
       "err -32000 unavailable [the core restarted while this ran (an update?); its program may have started in the "
       "terminal labelled zc.run=<label>] [do not run it again before 'zc ls --all --label zc.run=<label>' shows "
       "whether it did]",
       {}},
      {"a run found, then left without a core, names its terminal",
       "terminal.run",
       R"({"argv":["x"],"wait":true})",
       {{"terminal.run", {""}}, {"server.status", {up, ""}}, {"terminal.list", {found}}, {"terminal.wait", {""}}},
       "err -32000 unavailable [the core restarted while this ran (an update?); its program was started in t4] [do "
       "not run it again: once the core is back, zc wait t4 and zc read t4]",
       {}},
      {"a waited send cut while typing waits without typing again; its start was never told",
       "terminal.send",
       R"({"terminal":"web","text":"hi","wait":true,"timeout":30,"caller":"t1"})",
       {{"terminal.send", {""}},
        {"server.status", {up}},
        {"terminal.wait", {R"({"reason":"status","status":"idle","terminal":"t4","turn":3})"}}},
       R"(ok {"started":null,"status":"idle","turn":3,"wait":{"reason":"status","status":"idle","terminal":"t4","turn":3}})",
       {"terminal.send", "server.status", "terminal.wait"}},
      {"a waited send is typed, then waited on",
       "terminal.send",
       R"({"terminal":"web","text":"hi","wait":true,"timeout":30,"caller":"t1"})",
       {{"terminal.send", {R"({"started":true,"status":"idle","turn":3})"}},
        {"terminal.wait", {R"({"reason":"status","status":"done","terminal":"t4","turn":4})"}}},
       R"(ok {"started":true,"status":"idle","turn":3,"wait":{"reason":"status","status":"done","terminal":"t4","turn":4}})",
       {"terminal.send", "terminal.wait"}},
      {"a waited send cut in its wait keeps what its typing answered",
       "terminal.send",
       R"({"terminal":"web","text":"hi","wait":true,"timeout":30,"caller":"t1"})",
       {{"terminal.send", {R"({"started":true,"status":"idle","turn":3})"}},
        {"terminal.wait", {"", R"({"reason":"status","status":"done","terminal":"t4","turn":4})"}},
        {"server.status", {up}}},
       R"(ok {"started":true,"status":"idle","turn":3,"wait":{"reason":"status","status":"done","terminal":"t4","turn":4}})",
       {"terminal.send", "terminal.wait", "server.status", "terminal.wait"}},
      {"a waited send its program did not start on is not waited on",
       "terminal.send",
       R"({"terminal":"web","text":"hi","wait":true,"timeout":30,"caller":"t1"})",
       {{"terminal.send", {R"({"started":false,"status":"idle","turn":3})"}},
        {"terminal.get",
         {"", R"({"address":"t4","exit_code":null,"signal":null,"state":"live","status":{"state":"idle"},"turn":3})"}},
        {"server.status", {up}}},
       R"(ok {"started":false,"status":"idle","turn":3,"wait":{"children":[],"ended":false,"exit_code":null,)"
       R"("reason":"not_started","signal":null,"status":"idle","terminal":"t4","turn":3}})",
       {"terminal.send", "terminal.get", "server.status", "terminal.get"}},
      {"a send whose core is not back says the text may have gone in",
       "terminal.send",
       R"({"terminal":"web","text":"hi","wait":true})",
       {{"terminal.send", {""}}, {"server.status", {""}}},
       restarted + " [the text may have gone in: look with 'zc read web' before sending it again]",
       {}},
      {"a wait waits again as it was asked",
       "terminal.wait",
       R"({"terminal":"web","output":"ready","timeout":30,"caller":"t1"})",
       {{"terminal.wait", {"", R"({"reason":"output","terminal":"t4"})"}}, {"server.status", {up}}},
       R"(ok {"reason":"output","terminal":"t4"})",
       {"terminal.wait", "server.status", "terminal.wait"}},
      {"a wait whose core is not back",
       "terminal.wait",
       R"({"terminal":"web"})",
       {{"terminal.wait", {""}}, {"server.status", {""}}},
       restarted + " [run the command again; terminals kept running]",
       {}},
      {"an answered call is not resumed",
       "terminal.send",
       R"({"terminal":"web","text":"hi","wait":true})",
       {{"terminal.send", {R"({"turn":1})"}}},
       R"(ok {"turn":1})",
       {"terminal.send"}},
  };
  // Not const, because the expected text is completed in place once the run's label is known.
  for (auto& c : cases) {
    test::TempDir dir;
    auto paths = paths_in(dir);
    // Each row gets its own folder, core and counters, so every script starts from its first
    // answer.
    FakeCore core(paths.socket, by_method(c.answers));
    auto params = json::parse(c.params);
    ASSERT_TRUE(params) << c.what;
    std::string got = outcome_text(call_core(paths, c.method, *params));
    const std::vector<std::string> lines = core.lines();
    ASSERT_FALSE(lines.empty()) << c.what;
    // The first line received is the call itself, before any resuming, and shows what the client
    // changed in the caller's parameters.
    const json::Value first = params_of(lines.front());
    std::string token;
    if (c.method == "terminal.run") {
      // The run went out as asked, with the label that finds it again.
      const json::Value* labels = first.find("labels");
      const json::Value* label = labels ? labels->find("zc.run") : nullptr;
      ASSERT_TRUE(label && label->is_string()) << c.what << ": " << lines.front();
      token = label->as_string();
      // The label has to be 32 lowercase hex digits. It can only be checked by form, since its
      // value is not known before the run is sent.
      EXPECT_EQ(token.size(), 32u) << c.what;
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << c.what;
      // Works on a copy with the added label taken out, which must equal the caller's parameters.
      // In the first row {"team":"a"} has to survive beside the label.
      json::Value unlabelled = first;
      unlabelled.find("labels")->as_object().erase("zc.run");
      // When the caller gave no labels, the client had to add the whole member, so it is removed
      // before comparing.
      if (unlabelled.find("labels")->as_object().empty() && !params->find("labels"))
        unlabelled.as_object().erase("labels");
      EXPECT_EQ(unlabelled, *params) << c.what;
    } else if (c.method == "terminal.send" && params->find("caller")) {
      // A waited send's typing goes first, as the same send without its wait.
      json::Value typing = *params;
      typing.set("wait", false);
      EXPECT_EQ(first, typing) << c.what;
    } else {
      // Waits, and sends without a caller, go out exactly as given; such a send keeps its "wait":
      // true.
      EXPECT_EQ(first, *params) << c.what;
    }
    // The 7 is the length of "<label>". The loop ends because a token of hex digits can never
    // contain the placeholder again.
    for (size_t at; (at = c.want.find("<label>")) != std::string::npos;) c.want.replace(at, 7, token);
    EXPECT_EQ(got, c.want) << c.what;
    std::vector<std::string> asked;
    for (const std::string& l : lines) asked.push_back(method_of(l));
    if (!c.asked.empty()) {
      EXPECT_EQ(asked, c.asked) << c.what;
    }
    // Nothing is started or typed twice, and no resumed step waits longer than the call had.
    if (c.method != "terminal.wait") {
      // A second terminal.run would start the program twice, and a second terminal.send would type
      // the text twice. A wait changes nothing by being repeated, so it is left out.
      EXPECT_EQ(std::count(asked.begin(), asked.end(), c.method), 1) << c.what;
    }
    for (const std::string& l : lines) {
      const json::Value p = params_of(l);
      if (method_of(l) == "terminal.list") {
        // The search has to carry exactly the token the run was sent with, or it could pick up
        // another run's terminal.
        EXPECT_EQ(p, *json::parse(R"({"all":true,"labels":{"zc.run":")" + token + R"("}})")) << c.what;
      }
      // Compares addresses, not text: it skips the original request of a terminal.wait call, which
      // may have no timeout, while a resumed wait with the same method is still checked.
      if (method_of(l) != "terminal.wait" || &l == &lines.front()) continue;
      const json::Value* timeout = p.find("timeout");
      ASSERT_TRUE(timeout && timeout->get_f64()) << c.what << ": " << l;
      EXPECT_GT(*timeout->get_f64(), 0) << c.what;
      // A resumed wait may only use what is left of the call's time: above 0 and at most 30 when
      // 30 was asked, or at most 180 when no timeout was given.
      EXPECT_LE(*timeout->get_f64(), params->find("timeout") ? 30 : 180) << c.what;
      if (c.method == "terminal.wait") {
        // Apart from the timeout, a resumed wait must repeat the original. The timeout is read
        // from the parameters unchecked, so a terminal.wait row that gets this far has to give
        // one.
        json::Value same = p;
        same.set("timeout", *params->find("timeout"));
        EXPECT_EQ(same, *params) << c.what;
      } else {
        // A run waits on the address found through its label, t4, since the caller never named a
        // terminal. A send goes on using the name it was given, web.
        EXPECT_EQ(*p.find("terminal"), json::Value(c.method == "terminal.run" ? "t4" : "web")) << c.what;
        const json::Value* caller = params->find("caller");
        // The caller member must be present in the wait even when the call had none; it then holds
        // a default value.
        EXPECT_EQ(*p.find("caller"), caller ? *caller : json::Value()) << c.what;
      }
    }
  }
}

TEST(Client, ACoreOnAnotherSocketIsNamedAndNoCoreIsStarted) {
  test::TempDir dir;
  auto paths = paths_in(dir);
  const std::string other = dir / "other.sock";
  FakeCore core(other, test::always("{\"result\":{}}\n"));
  // The lock file in the state folder holds the path where the core listens. Through it the client
  // learns of a core that its own socket path does not lead to.
  test::write_file(paths.state_dir + "/core.lock", other);
  auto conn = connect_or_start(paths, false);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, "unavailable");
  EXPECT_EQ(conn.error().message, "the core listens at " + other + ", but this shell looks at " + paths.socket);
  EXPECT_EQ(conn.error().hint,
            "XDG_RUNTIME_DIR or ZC_SOCKET differs from where the core started; set ZC_SOCKET to the first path");
  // Neither a socket nor a log may appear, as either would mean that a second core had been
  // started over the same state folder.
  EXPECT_FALSE(std::filesystem::exists(paths.socket));
  EXPECT_FALSE(std::filesystem::exists(paths.state_dir + "/core.log"));
}

// Doubled slashes, "." and a trailing slash make no difference. ".." is not resolved, so
// /run/zc/../zc/x.sock differs from /run/zc/x.sock, and a relative path never equals an absolute
// one. A trailing newline counts as part of the name.
TEST(Client, PathsCompareByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/run/zc/x.sock", "/run/zc/x.sock", true},  {"/run//zc/x.sock", "/run/zc/x.sock", true},
      {"/run/./zc/x.sock", "/run/zc/x.sock", true}, {"/run/zc/x.sock/", "/run/zc/x.sock", true},
      {"/run/zc/../zc/x.sock", "/run/zc/x.sock", false}, {"run/zc/x.sock", "/run/zc/x.sock", false},
      {"/run/zc/x.sock", "/run/zc/y.sock", false},  {"/run/zc/x.sock\n", "/run/zc/x.sock", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Client, StatusTellsAMissingCoreWithoutStartingOne) {
  test::TempDir dir;
  // The socket path does not exist, so the system's own error, number 2, ends up in the message.
  // Looking must not create the path either, as the last check shows.
  auto conn = pipe_access_error(dir / "none.sock");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, "unavailable");
  EXPECT_EQ(conn.error().message, "the core is not reachable: No such file or directory (os error 2)");
  EXPECT_EQ(conn.error().hint, "run 'zc server start'");
  EXPECT_FALSE(dir.exists("none.sock"));
}

TEST(Client, ReadPipeEndsWhenTheCoreGoesOrFailsAfterTheLimit) {
  // Covers both halves of the test. The error text names 15 s whatever limit the variable sets.
  ScopedEnv gone("ZC_CORE_GONE_MS", "300");
  {
    test::TempDir dir;
    FakeCore core(dir / "core.sock", [](const std::string&, size_t) { return FakeReply{"{\"result\":{}}\n"}; });
    auto conn = connect_existing(dir / "core.sock");
    ASSERT_TRUE(conn);
    // Takes the reply off the connection first, so what read_pipe then meets is the core closing
    // it.
    ASSERT_TRUE(request(*conn, "server.stop", json::Value::object()));
    EXPECT_TRUE(read_pipe(*conn));
  }
  test::TempDir dir;
  // The true in the reply keeps the connection open after answering. To the client this looks like
  // a core that agreed to stop but has not gone, so read_pipe can end only by its limit.
  FakeCore core(dir / "core.sock", [](const std::string&, size_t) { return FakeReply{"{\"result\":{}}\n", true}; });
  auto conn = connect_existing(dir / "core.sock");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(request(*conn, "server.stop", json::Value::object()));
  auto r = read_pipe(*conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "unavailable");
  EXPECT_EQ(r.error().message, "the core did not go within 15 s");
  EXPECT_EQ(r.error().hint, "see core.log in the state directory");
}

// Goes through three states on one socket path: a core that stops, no core, and a core that
// refuses. The inner block matters, as leaving it destroys the first FakeCore and frees the path
// for the other two.
TEST(ServerStop, StopsARunningCoreAndSaysWhenNoneRuns) {
  test::TempDir dir;
  {
    FakeCore core(dir / "core.sock", test::always("{\"id\":1,\"result\":{\"stopped\":true}}\n"));
    auto out = server_stop(dir / "core.sock");
    // Two levels are checked: the outer value is the success of the command, the inner one the
    // output it may hold.
    ASSERT_TRUE(out && *out) << (out ? "" : out.error().message);
    EXPECT_EQ((*out)->text, "core stopped");
    EXPECT_EQ(json::write((*out)->json), "{\"stopped\":true}");
    EXPECT_EQ(core.lines(), std::vector<std::string>{"{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"server.stop\",\"params\":{}}"});
  }
  // Finding no core counts as success with "stopped": false, so stopping twice is no error.
  auto none = server_stop(dir / "core.sock");
  ASSERT_TRUE(none && *none);
  EXPECT_EQ((*none)->text, "no core running");
  EXPECT_EQ(json::write((*none)->json), "{\"stopped\":false}");

  FakeCore refusing(dir / "core.sock", test::always(
      "{\"error\":{\"code\":-32000,\"message\":\"no\",\"data\":{\"kind\":\"blocked\",\"hint\":\"\"}}}\n"));
  // A refusal is passed on with the core's own kind and is not reported as a stop.
  auto refused = server_stop(dir / "core.sock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "blocked");
}

}  // namespace
}  // namespace zc::cli::client

namespace zc::cli::client {
namespace {

// A root client never makes a core in folders of another user, who could then not use it.
TEST(Client, RootRefusesToStartACoreInAnotherUsersFolders) {
  // Only root can give a folder away with chown, and the refusal concerns a root client, so the
  // test has no meaning for another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Must differ from 0, the owner of the other folders here. The expected message below spells out
  // the same number.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    std::string chowned;   // relative to the test folder
    std::string refused;   // the folder named
  } cases[] = {
      {"state folder", "state", "state"},
      {"socket folder", "run", "run"},
      {"nearest folder above a state folder not made yet", "home", "home"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    settings::paths::Paths paths;
    // Made by root in every row, so the one folder given away further down is the only one with
    // another owner.
    std::filesystem::create_directories(dir / "run");
    std::filesystem::create_directories(dir / "home");
    paths.socket = dir / "run/core.sock";
    // In the "home" row none of the folders below home exist. The ownership check has to climb
    // from the state path to the nearest existing folder, and the message names that folder
    // instead of the state folder.
    paths.state_dir = c.chowned == "home" ? dir / "home/.local/state/zorvan-core/default" : dir / "state";
    if (c.chowned != "home") std::filesystem::create_directories(paths.state_dir);
    ASSERT_EQ(::chown((dir / c.chowned).c_str(), kOther, kOther), 0);
    auto conn = connect_or_start(paths, false);
    ASSERT_FALSE(conn) << c.what;
    EXPECT_EQ(conn.error().kind, "unavailable");
    EXPECT_EQ(conn.error().message,
              "refusing to start a root core in " + (dir / c.refused) + ", which belongs to uid 65534: that user could "
              "not use it")
        << c.what;
    EXPECT_EQ(conn.error().hint, "run zc as that user");
    // No log file shows that the refusal came before a core was launched.
    EXPECT_FALSE(std::filesystem::exists(paths.state_dir + "/core.log")) << c.what;
  }
}

}  // namespace
}  // namespace zc::cli::client

namespace zc::cli {
namespace {

// A core on its way out may still take a connection it never answers; start and restart report
// the core that answers.
TEST(ServerCommands, StartAndRestartReportTheCoreThatAnswers) {
  // The uptime of 1500 ms is printed as "up 1s": parts of a second are dropped, not rounded.
  const std::string status = R"({"result":{"core":{"id":"abcd","name":"box"},"pid":42,"uptime_ms":1500}})" "\n";
  for (ServerCommand which : {ServerCommand::start, ServerCommand::restart}) {
    test::TempDir dir;
    Context ctx;
    ctx.paths.socket = dir / "core.sock";
    ctx.paths.state_dir = dir.path();
    // Serves as a flag: it is empty until the first status request has been closed unanswered. The
    // script holds a reference to it, so it is declared before the core and destroyed after it.
    std::vector<std::string> methods;
    test::FakeCore core(ctx.paths.socket, [&](const std::string& line, size_t) {
      // Only the restart command sends this. After its answer, both commands go on with status
      // requests, lose the first one, and must ask again.
      if (line.find("server.restart") != std::string::npos) return test::FakeReply{"{\"result\":{}}\n"};
      // The first status request meets the going core.
      if (line.find("server.status") != std::string::npos && methods.empty()) {
        methods.push_back("closed");
        return test::FakeReply{};
      }
      return test::FakeReply{status};
    });
    CliCommand command{Cmd::server, which};
    auto out = server_command(ctx, command);
    ASSERT_TRUE(out && *out) << (out ? "" : out.error().message);
    // These values come from the second status answer, so the command did not stop at the
    // connection that was closed on it.
    EXPECT_EQ((*out)->text, "core box (abcd) running, pid 42, up 1s");
    EXPECT_EQ(json::write(*(*out)->json.find("pid")), "42");
  }
}

}  // namespace
}  // namespace zc::cli

namespace zc::cli {
namespace {

// A core that takes the connection and the request but never answers: every server command gives
// up after the answer limit instead of waiting for ever.
TEST(ServerCommands, ACoreThatDoesNotAnswerIsGivenUp) {
  // Stays set for all four commands, each of which has to wait out the full 200 ms before it gives
  // up. The message still says 15 s.
  client::ScopedEnv answer("ZC_CORE_ANSWER_MS", "200");
  for (ServerCommand which : {ServerCommand::status, ServerCommand::stop, ServerCommand::restart,
                              ServerCommand::start}) {
    test::TempDir dir;
    Context ctx;
    ctx.paths.socket = dir / "core.sock";
    ctx.paths.state_dir = dir.path();
    // Sends nothing but holds the connection open, unlike an empty FakeReply, which closes it. The
    // client gets no end of data, so only the answer limit can end the call.
    test::FakeCore core(ctx.paths.socket, [](const std::string&, size_t) { return test::FakeReply{"", true}; });
    CliCommand command{Cmd::server, which};
    auto out = server_command(ctx, command);
    ASSERT_FALSE(out) << static_cast<int>(which);
    EXPECT_EQ(out.error().kind, "unavailable");
    EXPECT_EQ(out.error().message, "the core did not answer within 15 s");
    EXPECT_EQ(out.error().hint, "see core.log in the state directory; a stuck core can be ended with kill");
    // Exactly one request per command: running into the limit is final, and neither start nor
    // restart tries again or goes on to its next step.
    EXPECT_EQ(core.lines().size(), 1u) << static_cast<int>(which);
  }
}

}  // namespace
}  // namespace zc::cli
