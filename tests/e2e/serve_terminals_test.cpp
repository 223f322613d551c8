// The terminal, document and subscription methods of the real core, over its socket, on terminals
// seeded the way a user's state holds them and run by real holders.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <optional>

#include "e2e/core_harness.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

// Every kept terminal runs this: its pid in pids/<address>, 40 numbered rows, "ready", then a
// sleep that a hangup ends without another byte.
constexpr const char* kRows =
    "echo $$ > \"$PIDS/$ZC_TERMINAL_ID\"\n"
    "i=1; while [ $i -le 40 ]; do echo \"row $i of $ZC_TERMINAL_ID\"; i=$((i+1)); done\n"
    "echo ready\n"
    "exec sleep 600\n";

std::string rows_text(const std::string& address, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "row " + std::to_string(i) + " of " + address + "\n";
  return out + "ready";
}

struct CoreTerminals : ::testing::Test {
  Env env;
  std::optional<Core> core;

  // Seeds `terminals` and starts the core; the kept ones get their program from the first kept pass.
  void start(const std::vector<Seeded>& terminals) {
    env.set("ZC_HOLDER_GRACE_MS", "600000");
    env.set("ZC_HEARTBEAT_MS", "300");
    // Records change only by what a test does: no foreground program gets recorded meanwhile.
    env.set("ZC_FOREGROUND_MS", "600000");
    std::filesystem::create_directories(env.root() / "pids");
    env.set("PIDS", (env.root() / "pids").string());
    seed_shell(env, kRows);
    seed_terminals(env, terminals);
    core.emplace(env);
  }

  json::Value call(std::string_view method, std::string_view params = "{}") { return core->call(method, params); }

  // Waits until the terminal's program has printed everything it prints.
  void await_ready(const std::string& address) {
    std::string text;
    bool ready = eventually(
        [&] {
          text = at(call("terminal.read", R"({"terminal":")" + address + R"("})"), {"result", "text"});
          return text.ends_with("ready\"");
        },
        30s);
    ASSERT_TRUE(ready) << address << " shows " << text;
  }

  std::vector<std::string> addresses(const json::Value& list_reply) {
    std::vector<std::string> out;
    const json::Value* ts = list_reply.find("result") ? list_reply.find("result")->find("terminals") : nullptr;
    if (!ts || !ts->is_array()) return {"<no list>"};
    for (const json::Value& t : ts->as_array()) out.push_back(at(t, {"address"}));
    return out;
  }
};

const std::vector<Seeded> kFour = {
    {.id = 1, .labels = R"({"role":"review","team":"a"})"},
    {.id = 2, .labels = R"({"role":"Review"})"},
    {.id = 3, .labels = R"({"role":"review"})", .live = false, .keep = false, .finished_ms = now_ms()},
    {.id = 4, .labels = "{}", .live = false, .keep = false, .finished_ms = now_ms()},
};

TEST_F(CoreTerminals, ParamsAreReadByNameByPositionOrNotAtAll) {
  start(kFour);
  const std::string missing = "-32602 \"invalid_params\" ";
  struct Case {
    std::string method, params, want;  // want: the address, or the error's code and kind
  };
  const std::vector<Case> cases = {
      {"terminal.get", R"({"terminal":"t2"})", "\"t2\""},
      {"terminal.get", R"(["t2"])", missing + "\"invalid length 1, expected struct TerminalParams with 2 elements\""},
      {"terminal.get", R"(["t1",null])", "\"t1\""},
      {"terminal.keep", R"(["t2",true])", "\"t2\""},
      {"terminal.label", R"(["t2",{"k":"v"}])", "\"t2\""},
      {"terminal.get", R"({"terminal":"t2","unknown":[1]})", "\"t2\""},
      {"terminal.get", "{}", missing},
      {"terminal.get", "null", missing},
      {"terminal.get", "[]", missing},
      {"terminal.get", R"(["t1",null,3])", missing + "\"invalid length 3, expected fewer elements in array\""},
      {"terminal.get", R"([7])", missing},
      {"terminal.get", R"("t1")", missing},
      {"terminal.get", R"({"terminal":"t9"})", "-32000 \"not_found\" "},
      {"terminal.read", R"({"terminal":"t1","lines":-1})", missing},
      {"terminal.keep", R"({"terminal":"t1"})", missing},
      {"terminal.keep", R"({"terminal":"t1","keep":"no"})", missing},
      {"terminal.label", R"({"terminal":"t1","labels":{"a":1}})", missing},
      {"doc.set", R"({"name":"plan","value":1})", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    json::Value r = call(c.method, c.params);
    if (c.want.starts_with("\"")) {
      EXPECT_EQ(at(r, {"result", "address"}), c.want) << json::write(r);
    } else {
      EXPECT_TRUE(error_of(r).starts_with(c.want)) << json::write(r);
      if (c.want.starts_with(missing)) {
        EXPECT_EQ(at(r, {"error", "data", "hint"}), "\"see `zc schema`\"");
      }
    }
  }
  // A request without params at all reads as an empty object.
  json::Value absent = json::parse(core->raw(R"({"jsonrpc":"2.0","id":1,"method":"terminal.get"})")).value();
  EXPECT_EQ(error_of(absent), error_of(call("terminal.get", "{}")));
  EXPECT_NE(at(absent, {"error", "message"}).find("terminal"), std::string::npos) << json::write(absent);
  // By position, `all` first.
  EXPECT_EQ(addresses(call("terminal.list", "[true]")),
            (std::vector<std::string>{"\"t1\"", "\"t2\"", "\"t3\"", "\"t4\""}));
}

TEST_F(CoreTerminals, ListFiltersLabelsByteExactAndCountsWhatItHides) {
  start(kFour);
  struct Case {
    std::string params;
    std::vector<std::string> listed;
    std::string hidden;
  };
  const std::vector<Case> cases = {
      {"{}", {"\"t1\"", "\"t2\""}, "2"},
      {R"({"all":true})", {"\"t1\"", "\"t2\"", "\"t3\"", "\"t4\""}, "0"},
      {R"({"labels":{"role":"review"}})", {"\"t1\""}, "1"},
      {R"({"labels":{"role":"review"},"all":true})", {"\"t1\"", "\"t3\""}, "0"},
      {R"({"labels":{"role":"Review"}})", {"\"t2\""}, "0"},
      {R"({"labels":{"role":"review","team":"a"}})", {"\"t1\""}, "0"},
      {R"({"labels":{"role":"review","team":"b"}})", {}, "0"},
      {R"({"labels":{"role":"revie"}})", {}, "0"},
      {R"({"labels":{"Role":"review"}})", {}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    json::Value r = call("terminal.list", c.params);
    EXPECT_EQ(addresses(r), c.listed);
    EXPECT_EQ(at(r, {"result", "hidden_finished"}), c.hidden);
    EXPECT_EQ(at(r, {"result", "machines"}), "<absent>");
  }
}

TEST_F(CoreTerminals, AListSweepsOldFinishedTerminalsBeforeItCollects) {
  // Finished "later" than now, so loading keeps it; once that moment passes it is past keeping.
  env.set("ZC_RETAIN_MS", "1");
  const uint64_t finished = now_ms() + 10000;
  start({{.id = 1}, {.id = 2, .labels = R"({"role":"review"})", .live = false, .keep = false, .finished_ms = finished}});
  platform::Socket events = core->connect();
  json::Value sub = ask_json(events, R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe","params":{}})");
  ASSERT_NE(json::write(sub).find(R"("address":"t2")"), std::string::npos)
      << "swept before the test could look: " << json::write(sub);
  ASSERT_TRUE(eventually([&] { return now_ms() > finished + 50; }, 30s));

  json::Value r = call("terminal.list", R"({"all":true,"labels":{"role":"review"}})");
  EXPECT_EQ(addresses(r), std::vector<std::string>{});
  EXPECT_EQ(at(r, {"result", "hidden_finished"}), "0");
  EXPECT_EQ(error_of(call("terminal.get", R"({"terminal":"t2"})")).substr(0, 17), "-32000 \"not_found");
  // The sweep told the subscribers, and the registry on disk has it too.
  std::string removed;
  EXPECT_TRUE(eventually(
      [&] {
        auto line = next_line(events, 1s);
        if (line && line->find(R"("type":"removed")") != std::string::npos) removed = *line;
        return !removed.empty();
      },
      20s));
  EXPECT_NE(removed.find(R"("terminal":"t2")"), std::string::npos) << removed;
  EXPECT_EQ(read_file(env.state_dir() / "terminals.json").value_or("").find(R"("t2")"), std::string::npos);
}

TEST_F(CoreTerminals, ChangesAreRefusedWithTheirOwnWordsAndChangeNothing) {
  start(kFour);
  await_ready("t1");
  const std::string t1_before = json::write(call("terminal.get", R"({"terminal":"t1"})"));

  EXPECT_EQ(error_of(call("terminal.rm", R"({"terminal":"t1"})")),
            R"(-32000 "live" "t1 is still running" "kill it first: zc kill t1")");
  EXPECT_EQ(error_of(call("terminal.keep", R"({"terminal":"t3","keep":true})")),
            R"(-32602 "invalid_params" "only live terminals can be kept" "see `zc schema`")");
  EXPECT_EQ(error_of(call("terminal.label", R"({"terminal":"t1","labels":{"a":"1","x=y":"2"}})")),
            R"(-32602 "invalid_params" "bad label key \"x=y\"" "see `zc schema`")");
  EXPECT_EQ(error_of(call("terminal.get", R"({"terminal":"t9"})")),
            R"(-32000 "not_found" "no terminal \"t9\"" "see `zc ls --all`")");
  EXPECT_EQ(json::write(call("terminal.get", R"({"terminal":"t1"})")), t1_before);
  EXPECT_EQ(addresses(call("terminal.list")), (std::vector<std::string>{"\"t1\"", "\"t2\""}));
}

// The labels of one terminal take at most 64 KiB, keys and values together, whether set by
// terminal.label or given at terminal.run; past it the request changes nothing: no label, no
// terminal, no id taken.
TEST_F(CoreTerminals, LabelsAreBoundedAtSixtyFourKiBAndARefusalChangesNothing) {
  start(kFour);
  await_ready("t1");
  const auto labels_of = [](const std::map<std::string, std::string>& m) {
    json::Value v = json::Value::object();
    for (const auto& [k, val] : m) v.set(k, val);
    return json::write(v);
  };
  const std::string refused_t1 =
      R"(-32602 "invalid_params" "labels of t1 would take more than 64 KiB" "see `zc schema`")";

  // t1 holds role=review and team=a: 15 bytes. Up to the bound exactly, then one byte past it.
  const std::string pad(65536 - 15 - 3, 'x');
  json::Value filled = call("terminal.label", R"({"terminal":"t1","labels":)" + labels_of({{"pad", pad}}) + "}");
  ASSERT_EQ(at(filled, {"error"}), "<absent>");
  const std::string t1_before = json::write(call("terminal.get", R"({"terminal":"t1"})"));
  EXPECT_EQ(error_of(call("terminal.label", R"({"terminal":"t1","labels":{"z":"1"}})")), refused_t1);
  EXPECT_EQ(error_of(call("terminal.label", R"({"terminal":"t1","labels":{"team":"ab"}})")), refused_t1);
  // Compared whole but never printed: it holds 64 KiB.
  EXPECT_TRUE(json::write(call("terminal.get", R"({"terminal":"t1"})")) == t1_before) << "t1 changed";
  // Made room in the same request: taken.
  json::Value swapped = call("terminal.label", R"({"terminal":"t1","labels":{"team":"","z":"1"}})");
  EXPECT_EQ(at(swapped, {"error"}), "<absent>");
  const std::string saved = read_file(env.state_dir() / "terminals.json").value_or("");
  EXPECT_NE(saved.find(R"("role":"review","z":"1")"), std::string::npos) << saved.size() << " bytes saved";

  // A run past the bound starts nothing and takes no id: the next run is still t5.
  const std::string past = labels_of({{"a", std::string(65536, 'x')}});
  EXPECT_EQ(error_of(call("terminal.run", R"({"argv":["sleep","600"],"labels":)" + past + "}")),
            R"(-32602 "invalid_params" "labels of t5 would take more than 64 KiB" "see `zc schema`")");
  EXPECT_EQ(addresses(call("terminal.list", R"({"all":true})")),
            (std::vector<std::string>{"\"t1\"", "\"t2\"", "\"t3\"", "\"t4\""}));
  const std::string full = labels_of({{"a", std::string(65535, 'x')}});
  json::Value ran = call("terminal.run", R"({"argv":["sleep","600"],"labels":)" + full + "}");
  EXPECT_EQ(at(ran, {"result", "address"}), "\"t5\"") << at(ran, {"error"});
}

TEST_F(CoreTerminals, KillEndsOnceAndAFinishedOneIsAnsweredUnchangedThenRemoved) {
  start(kFour);
  await_ready("t2");
  json::Value first = call("terminal.kill", R"({"terminal":"t2"})");
  EXPECT_EQ(at(first, {"result", "state"}), "\"finished\"");
  EXPECT_EQ(at(first, {"result", "reason"}), "\"killed\"");
  const std::string got = json::write(call("terminal.get", R"({"terminal":"t2"})"));
  EXPECT_EQ(json::write(call("terminal.kill", R"({"terminal":"t2"})")), got);
  // A seeded finished one too: exited stays exited.
  json::Value t3 = call("terminal.kill", R"({"terminal":"t3"})");
  EXPECT_EQ(at(t3, {"result", "reason"}), "\"exited\"");
  EXPECT_EQ(json::write(t3), json::write(call("terminal.get", R"({"terminal":"t3"})")));

  const auto snap = env.state_dir() / "screens" / "t2.snap";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(snap); }));
  EXPECT_EQ(at(call("terminal.rm", R"({"terminal":"t2"})"), {"result"}), R"({"removed":"t2"})");
  EXPECT_FALSE(std::filesystem::exists(snap));
  EXPECT_EQ(error_of(call("terminal.get", R"({"terminal":"t2"})")).substr(0, 17), "-32000 \"not_found");
  // Already gone is no error.
  EXPECT_EQ(error_of(call("terminal.rm", R"({"terminal":"t2"})")).substr(0, 17), "-32000 \"not_found");
}

TEST_F(CoreTerminals, AParentThatLooksHasSeenItsChildsNewsOnDiskBeforeTheAnswer) {
  auto child = [](uint32_t id, bool live) {
    return Seeded{.id = id, .live = live, .keep = live, .finished_ms = now_ms(),
                  .more = R"("parent":"t1","news":3,"seen":1)"};
  };
  start({{.id = 1}, child(2, true), child(3, true), child(4, false), child(5, true)});
  // Their programs' restarts are news too: those come first.
  for (const char* t : {"t2", "t3", "t5"}) await_ready(t);
  // `seen` and `news` are private: the registry on disk shows them.
  auto on_disk = [&](uint32_t id, std::string_view field) {
    auto reg = json::parse(read_file(env.state_dir() / "terminals.json").value_or(""));
    if (!reg) return std::string("<unreadable>");
    return at(*reg, {"terminals", std::to_string(id), field});
  };
  struct Case {
    std::string method;
    uint32_t id;
    std::string caller;  // JSON
    bool marked;         // its `seen` is its `news` afterwards, else still 1
  };
  const std::vector<Case> cases = {
      {"terminal.get", 2, R"("t1")", true},  {"terminal.read", 3, R"("t9")", false},
      {"terminal.read", 3, "null", false},   {"terminal.read", 3, R"("t1")", true},
      {"terminal.kill", 4, R"("t1")", true}, {"terminal.get", 5, R"("t2")", false},
  };
  for (const Case& c : cases) {
    const std::string params = R"({"terminal":"t)" + std::to_string(c.id) + R"(","caller":)" + c.caller + "}";
    SCOPED_TRACE(c.method + " " + params);
    EXPECT_EQ(at(call(c.method, params), {"error"}), "<absent>");
    EXPECT_EQ(on_disk(c.id, "seen"), c.marked ? on_disk(c.id, "news") : "1");
    EXPECT_NE(on_disk(c.id, "news"), "1");
  }
}

TEST_F(CoreTerminals, LabelsAndKeepEachPublishOneEventWithTheWholeState) {
  start(kFour);
  platform::Socket events = core->connect();
  json::Value sub = ask_json(events, R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe","params":{"terminal":"t1"}})");
  ASSERT_EQ(at(sub, {"result", "channel"}), "null") << json::write(sub);

  // Refused: no event. Then one set and one removal in one request, then a keep.
  EXPECT_NE(at(call("terminal.label", R"({"terminal":"t1","labels":{"x=y":"1"}})"), {"error"}), "<absent>");
  json::Value labelled = call("terminal.label", R"({"terminal":"t1","labels":{"a":"1","team":"","gone":""}})");
  EXPECT_EQ(at(labelled, {"result", "labels"}), R"({"a":"1","role":"review"})");
  // An event about another terminal does not reach this subscriber.
  EXPECT_EQ(at(call("terminal.label", R"({"terminal":"t2","labels":{"b":"2"}})"), {"result", "address"}), "\"t2\"");
  json::Value kept = call("terminal.keep", R"({"terminal":"t1","keep":false})");
  EXPECT_EQ(at(kept, {"result", "keep"}), "false");
  EXPECT_EQ(at(kept, {"result", "state"}), "\"live\"");

  std::vector<std::string> types;
  json::Value labels_event;
  while (types.empty() || types.back() != "\"keep\"") {
    auto line = next_line(events);
    ASSERT_TRUE(line) << "seen so far: " << ::testing::PrintToString(types);
    json::Value v = json::parse(*line).value_or(json::Value());
    EXPECT_EQ(at(v, {"id"}), "<absent>") << *line;
    if (at(v, {"method"}) != "\"event\"") {
      EXPECT_EQ(at(v, {"method"}), "\"heartbeat\"") << *line;
      continue;
    }
    EXPECT_EQ(at(v, {"params", "terminal"}), "\"t1\"") << *line;
    const std::string type = at(v, {"params", "type"});
    if (type == "\"labels\"") labels_event = v;
    if (type == "\"labels\"" || type == "\"keep\"") types.push_back(type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"\"labels\"", "\"keep\""}));
  EXPECT_EQ(at(labels_event, {"params", "data", "labels"}), R"({"a":"1","role":"review"})");
  // On disk before the answers came.
  const std::string reg = read_file(env.state_dir() / "terminals.json").value_or("");
  EXPECT_NE(reg.find(R"("labels":{"a":"1","role":"review"})"), std::string::npos) << reg;
}

TEST_F(CoreTerminals, ReadWindowsOnALiveAndAFinishedTerminal) {
  start(kFour);
  await_ready("t1");
  struct Case {
    std::string lines;
    std::string text;
    std::string how;
  };
  // 41 lines in all, 24 rows on the screen.
  const std::vector<Case> cases = {
      {"0", rows_text("t1", 18, 40), "screen"},
      {"5", rows_text("t1", 13, 40), "history"},
      {"17", rows_text("t1", 1, 40), "history"},
      {"100", rows_text("t1", 1, 40), "history"},
      {"18446744073709551615", rows_text("t1", 1, 40), "history"},
  };
  auto check = [&](const std::string& why) {
    for (const Case& c : cases) {
      SCOPED_TRACE(why + ", lines " + c.lines);
      json::Value r = call("terminal.read", R"({"terminal":"t1","lines":)" + c.lines + "}");
      EXPECT_EQ(at(r, {"result", "text"}), json::write(json::Value(c.text)));
      EXPECT_EQ(at(r, {"result", "how"}), "\"" + c.how + "\"");
      EXPECT_EQ(at(r, {"result", "complete"}), "true");
      EXPECT_EQ(at(r, {"result", "why"}), "<absent>");
    }
  };
  check("live");
  EXPECT_EQ(at(call("terminal.kill", R"({"terminal":"t1"})"), {"result", "state"}), "\"finished\"");
  check("just finished");

  // The next core has no emulator for it: the text comes from the snapshot the first one saved.
  ASSERT_EQ(at(call("server.stop"), {"result", "stopped"}), "true");
  ASSERT_EQ(core->wait_exit(), 0);
  core.emplace(env);
  check("finished, read by the next core");

  // Without the snapshot there is no text, and the answer says so.
  std::filesystem::remove(env.state_dir() / "screens" / "t1.snap");
  json::Value none = call("terminal.read", R"({"terminal":"t1","lines":3})");
  EXPECT_EQ(at(none, {"result", "text"}), "\"\"");
  EXPECT_EQ(at(none, {"result", "complete"}), "false");
}

TEST_F(CoreTerminals, DocumentsKeepVersionsAndASizeLimit) {
  start({});
  platform::Socket events = core->connect();
  json::Value sub = ask_json(events, R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe"})");
  ASSERT_EQ(at(sub, {"result", "terminals"}), "[]") << json::write(sub);

  EXPECT_EQ(at(call("doc.get", R"({"name":"plan"})"), {"result"}), R"({"value":null,"version":0})");
  EXPECT_EQ(error_of(call("doc.set", R"({"name":"plan","value":1,"version":1})")),
            R"(-32000 "conflict" "document plan is at version 0, not 1" "read doc.get and retry with its version")");
  EXPECT_EQ(at(call("doc.set", R"({"name":"plan","value":{"b":1,"a":[true]},"version":0})"), {"result"}),
            R"({"version":1})");
  EXPECT_EQ(error_of(call("doc.set", R"({"name":"plan","value":2,"version":0})")),
            R"(-32000 "conflict" "document plan is at version 1, not 0" "read doc.get and retry with its version")");
  for (const char* bad : {"Plan", "t7", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(error_of(call("doc.set", std::string(R"({"name":")") + bad + R"(","value":1,"version":0})"))
                    .starts_with("-32602 \"invalid_params\""));
  }

  // A text value of exactly 1,048,576 bytes of JSON (its quotes included), then one byte more.
  const std::string fits = std::string(1'048'574, 'x');
  EXPECT_EQ(at(call("doc.set", R"({"name":"big","value":")" + fits + R"(","version":0})"), {"result"}),
            R"({"version":1})");
  EXPECT_EQ(error_of(call("doc.set", R"({"name":"big","value":")" + fits + R"(x","version":1})")),
            R"(-32602 "invalid_params" "document exceeds 1 MiB of JSON" "see `zc schema`")");
  EXPECT_EQ(at(call("doc.get", R"({"name":"big"})"), {"result", "version"}), "1");

  // A save that cannot be made changes nothing and tells nobody.
  std::filesystem::create_directories(env.state_dir() / "docs.tmp");
  json::Value failed = call("doc.set", R"({"name":"plan","value":3,"version":1})");
  EXPECT_TRUE(error_of(failed).starts_with(R"(-32603 "internal" "cannot save document: )")) << json::write(failed);
  EXPECT_EQ(at(call("doc.get", R"({"name":"plan"})"), {"result"}), R"({"value":{"a":[true],"b":1},"version":1})");
  std::filesystem::remove(env.state_dir() / "docs.tmp");
  EXPECT_EQ(at(call("doc.set", R"({"name":"plan","value":null,"version":1})"), {"result"}), R"({"version":2})");
  const std::string stored = read_file(env.state_dir() / "docs.json").value_or("");
  EXPECT_TRUE(stored.starts_with(R"({"big":{"value":"xxx)")) << stored.substr(0, 40);
  EXPECT_TRUE(stored.ends_with(R"("plan":{"value":null,"version":2}})")) << stored.substr(stored.size() - 60);

  // The subscriber saw each write that happened, in order, and nothing of the others.
  std::vector<std::string> docs;
  while (docs.size() < 3) {
    auto line = next_line(events);
    ASSERT_TRUE(line) << ::testing::PrintToString(docs);
    json::Value v = json::parse(*line).value_or(json::Value());
    if (at(v, {"method"}) == "\"heartbeat\"") continue;
    EXPECT_EQ(at(v, {"params", "type"}), "\"doc\"") << *line;
    docs.push_back(at(v, {"params", "data"}));
  }
  EXPECT_EQ(docs, (std::vector<std::string>{R"({"name":"plan","version":1})", R"({"name":"big","version":1})",
                                           R"({"name":"plan","version":2})"}));
}

TEST_F(CoreTerminals, ALineSubscriptionCarriesOnlyNotificationsFromItsReplyOn) {
  start({{.id = 1, .labels = R"({"role":"review"})"}, {.id = 2}});
  // The kept terminal's program comes back after the core is up; its news precedes the subscription.
  await_ready("t1");
  platform::Socket events = core->connect();
  const auto asked = std::chrono::steady_clock::now();
  std::string reply = ask_line(events, R"({"jsonrpc":"2.0","id":"s","method":"events.subscribe","params":{"labels":{"role":"review"}}})");
  json::Value r = json::parse(reply).value_or(json::Value());
  EXPECT_TRUE(reply.starts_with(R"({"id":"s","jsonrpc":"2.0","result":{"channel":null,"seq":)")) << reply;
  std::string seq = at(r, {"result", "seq"});
  const json::Value* ts = r.find("result") ? r.find("result")->find("terminals") : nullptr;
  ASSERT_TRUE(ts && ts->is_array()) << reply;
  ASSERT_EQ(ts->as_array().size(), 1u) << reply;
  EXPECT_EQ(at(ts->as_array()[0], {"address"}), "\"t1\"");

  // Requests on this connection are read and dropped.
  ASSERT_TRUE(platform::pipe_write_all(events, R"({"jsonrpc":"2.0","id":9,"method":"server.status"})" "\n"));
  auto first = next_line(events);
  ASSERT_TRUE(first);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms) << "a heartbeat before one period passed";
  json::Value beat = json::parse(*first).value_or(json::Value());
  EXPECT_EQ(at(beat, {"method"}), "\"heartbeat\"") << *first;
  EXPECT_EQ(at(beat, {"id"}), "<absent>") << *first;
  EXPECT_NE(at(beat, {"params", "seq"}), "<absent>") << *first;

  call("terminal.label", R"({"terminal":"t2","labels":{"x":"1"}})");
  call("terminal.label", R"({"terminal":"t1","labels":{"x":"1"}})");
  for (;;) {
    auto line = next_line(events);
    ASSERT_TRUE(line);
    json::Value v = json::parse(*line).value_or(json::Value());
    EXPECT_EQ(at(v, {"id"}), "<absent>") << *line;
    const std::string method = at(v, {"method"});
    ASSERT_TRUE(method == "\"heartbeat\"" || method == "\"event\"" || method == "\"missed\"") << *line;
    if (method != "\"event\"") continue;
    EXPECT_EQ(at(v, {"params", "terminal"}), "\"t1\"") << *line;
    if (at(v, {"params", "type"}) != "\"labels\"") continue;
    EXPECT_GT(std::stoull(at(v, {"params", "seq"})), std::stoull(seq));
    break;
  }
  // The end of the client's input alone does not end the stream: heartbeats go on. The kept pass
  // that starts t1's program may finish only now, so its event can come first.
  ::shutdown(events.fd(), SHUT_WR);
  for (;;) {
    auto after = next_line(events);
    ASSERT_TRUE(after);
    json::Value v = json::parse(*after).value_or(json::Value());
    const std::string method = at(v, {"method"});
    if (method == "\"heartbeat\"") break;
    ASSERT_EQ(method, "\"event\"") << *after;
    EXPECT_EQ(at(v, {"params", "terminal"}), "\"t1\"") << *after;
  }
}

}  // namespace
}  // namespace zc::test
