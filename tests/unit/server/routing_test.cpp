// Where a request runs (here, a configured machine, a core that dialled in), what a dialled-in
// core's request becomes, and the "$/orphaned" notification.
#include "runtime/live.hpp"
#include "server/routing.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "remote/forward.hpp"
#include "remote/link.hpp"
#include "runtime/lifecycle.hpp"
#include "wire/output.hpp"
#include "support/run_awaitable.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::server {
namespace {

// Checks the routing decision first as plain functions and then through the router on a live
// runtime. The table tests hand choose_route and adjust_peer_request parsed JSON and compare both
// the verdict and the params, which those functions rewrite in place. The RouterTest cases send
// whole JSON-RPC messages through handle_message, with a dialled-in core faked by an entry in
// peers plus a live link. Terminal addresses are the common thread: a prefix picks the core, and
// each test checks how it is stripped, added or refused.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// One row of the routing table: the request going in, the verdict as describe() spells it, and the
// params as choose_route leaves them.
struct RouteCase {
  std::string_view method;
  std::string_view params;
  // "here", "machine b", "peer pc", or "error <kind>: <message>"
  std::string_view route;
  // params after the choice; empty: not compared
  std::string_view after;
};

// Flattens a route or an error into one string, so that a table row can hold either kind of
// outcome and a mismatch prints readably. The final "?" is reached only by a kind the switch does
// not list.
std::string describe(const Result<Route>& r) {
  if (!r) return "error " + r.error().kind + ": " + r.error().message;
  switch (r->kind) {
    case Route::Kind::Here:
      return "here";
    case Route::Kind::Machine:
      return "machine " + r->machine.name;
    case Route::Kind::Peer:
      return "peer " + r->peer.name;
  }
  return "?";
}

TEST(RouteChoice, ByOnOrByTheMachinePartOfTheTerminal) {
  // Id first, then name. The table uses both as prefixes, and "core-id/t3" and "core/t3" must both
  // come out as the local "t3".
  const api::CoreInfo me{"core-id", "core"};
  std::vector<api::Machine> machines(1);
  machines[0].name = "b";
  machines[0].id = "b-id";
  // Keyed by the peer's id, while the value carries the name it goes by here, so "p-id/t2" and
  // "pc/t2" have to reach the same peer.
  std::map<std::string, api::Peer> peers{{"p-id", api::Peer{"pc", "core", {}}}};

  const RouteCase cases[] = {
      {"terminal.get", R"({"terminal":"t3"})", "here", R"({"terminal":"t3"})"},
      {"terminal.get", R"({"terminal":"core/t3"})", "here", R"({"terminal":"t3"})"},
      {"terminal.get", R"({"terminal":"core-id/t3"})", "here", R"({"terminal":"t3"})"},
      {"terminal.get", R"({"terminal":"b/t3"})", "machine b", R"({"terminal":"t3"})"},
      {"terminal.kill", R"({"terminal":"b-id/t3"})", "machine b", R"({"terminal":"t3"})"},
      {"terminal.get", R"({"terminal":"zz/t3"})", R"(error machine_unknown: unknown machine "zz")", ""},
      {"terminal.wait", R"({"terminal":"b/t3","children":"any"})", "here",
       R"({"children":"any","terminal":"b/t3"})"},
      {"terminal.wait", R"({"terminal":"b/t3","children":null})", "machine b", ""},
      {"terminal.send", R"({"terminal":"pc/t2","text":"x"})", "peer pc", R"({"terminal":"t2","text":"x"})"},
      {"terminal.read", R"({"terminal":"p-id/t2"})", "peer pc", ""},
      {"terminal.kill", R"({"terminal":"pc/t2"})",
       "error denied: pc only takes send, read, get and wait from here", ""},
      {"terminal.attach", R"({"terminal":"pc/t2","cols":80,"rows":24})",
       "error denied: pc only takes send, read, get and wait from here", ""},
      {"terminal.run", R"({"on":"pc","argv":["x"]})", R"(error machine_unknown: unknown machine "pc")", ""},
      {"terminal.run", R"({"on":null,"argv":["x"]})", "here", R"({"argv":["x"],"on":null})"},
      {"terminal.run", R"({"on":"b","argv":["x"]})", "machine b", R"({"argv":["x"]})"},
      {"terminal.run", R"({"on":"core","argv":["x"]})", "here", R"({"argv":["x"]})"},
      {"doc.get", R"({"on":"b-id","name":"n"})", "machine b", R"({"name":"n"})"},
      // Read as the method's own params before anything leaves this core.
      {"machine.exec", R"({"on":"b","argv":5})", "error invalid_params: ", ""},
      {"terminal.get", R"({"terminal":"b/t3","caller":7})", "error invalid_params: ", ""},
      {"terminal.attach", R"({"terminal":"b/t3"})", "error invalid_params: missing field `cols`", ""},
      // Not routed at all: the method has no machine key, or params are not an object.
      {"terminal.list", R"({"on":"b"})", "here", R"({"on":"b"})"},
      {"terminal.get", R"("b/t3")", "here", R"("b/t3")"},
      {"terminal.get", R"({"terminal":5})", "here", R"({"terminal":5})"},
  };
  for (const RouteCase& c : cases) {
    // Parsed afresh for each row because choose_route edits it: "b/t3" turns into "t3" once
    // machine b is chosen, and an "on" that named a core is dropped.
    json::Value params = parse(c.params);
    Result<Route> r = choose_route(me, machines, peers, c.method, params);
    const std::string got = describe(r);
    // The bare prefix "error invalid_params: " is 22 characters long. A row holding just that
    // accepts any message after it; a longer one, such as the row for the missing `cols`, falls
    // through to the exact comparison.
    if (c.route.starts_with("error invalid_params: ") && c.route.size() == 22) {
      EXPECT_TRUE(got.starts_with(c.route)) << c.method << " " << c.params << " → " << got;
    } else {
      EXPECT_EQ(got, c.route) << c.method << " " << c.params;
    }
    // Objects are written with sorted keys, so the expected text lists "argv" before "on" even
    // where the request had them the other way round.
    if (!c.after.empty()) {
      EXPECT_EQ(json::write(params), c.after) << c.method << " " << c.params;
    }
    // -32602 is JSON-RPC's own code for invalid params, so clients that know nothing of the "kind"
    // still recognise the failure.
    if (!r && r.error().kind == "invalid_params") {
      EXPECT_EQ(r.error().code, -32602);
    }
  }
}

// With no machine configured and no peer known, the prefix "b" matches nothing, and the hint tells
// how to add a first machine instead of listing names.
TEST(RouteChoice, UnknownMachineHintNamesTheMachines) {
  const api::CoreInfo me{"core-id", "core"};
  std::vector<api::Machine> none;
  std::map<std::string, api::Peer> peers;
  json::Value params = parse(R"({"terminal":"b/t1"})");
  auto r = choose_route(me, none, peers, "terminal.get", params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().hint, "no machines yet: zc machine add <ssh-target>");
}

// The caller is rewritten so that it can't be taken for one of this core's terminals. The peer's
// own id becomes its name ("p-id/t5" to "pc/t5"), and any other text gets "pc/" in front, even
// when it already starts with this core's id. A caller that isn't a string and params that aren't
// an object stay as they are.
TEST(PeerRequest, CallerAndResizeNotificationsInThisCoresTerms) {
  const api::Peer peer{"pc", "core", {}};
  struct Case {
    std::string_view params;
    // False forces resize_notifications to false, whatever the request asked for.
    bool feature;
    // False passes a null peer. There is then no name to put in front, and the caller stays as
    // sent.
    bool known;
    std::string_view after;
  } cases[] = {
      {R"({"caller":"p-id/t5"})", false, true, R"({"caller":"pc/t5"})"},
      // Never a local terminal: an unprefixed caller is that core's.
      {R"({"caller":"t5"})", false, true, R"({"caller":"pc/t5"})"},
      {R"({"caller":"core-id/t5"})", false, true, R"({"caller":"pc/core-id/t5"})"},
      {R"({"caller":5})", false, true, R"({"caller":5})"},
      {R"({"caller":"t5"})", false, false, R"({"caller":"t5"})"},
      {R"({"resize_notifications":true})", false, true, R"({"resize_notifications":false})"},
      {R"({"resize_notifications":true})", true, true, R"({"resize_notifications":true})"},
      {R"([1])", false, true, R"([1])"},
  };
  for (const Case& c : cases) {
    json::Value params = parse(c.params);
    adjust_peer_request("p-id", c.known ? &peer : nullptr, c.feature, params);
    EXPECT_EQ(json::write(params), c.after) << c.params;
  }
}

// The router itself, on a runtime: a core that dialled in on a framed connection.
struct RouterTest : zc::test::RuntimeFixture {
  // One output object stands for the connection. dial_in() files it under "p-id" and route()
  // passes the same pointer in the context, which ties a request to that core.
  std::shared_ptr<wire::ConnectionOutput> conn = std::make_shared<wire::ConnectionOutput>();
  // The receiving end of the link's queue: what the router sends to the peer can be read here.
  // Empty until dial_in() has run.
  std::optional<runtime::QueueReceiver<std::string>> line;

  // Registers the peer twice under one lock: in peers, which makes its name known, and in
  // live_peers, which ties it to a connection and a link. Tests that need a known but absent core
  // fill in peers alone.
  void dial_in() {
    auto [tx, rx] = runtime::queue<std::string>();
    line = std::move(rx);
    auto link = remote::CoreLink::make(std::move(tx), json::Value::object());
    auto s = rt->lock();
    s->peers["p-id"] = api::Peer{"pc", "core", {}};
    remote::state(*s).live_peers["p-id"] = remote::LivePeer{conn, link};
  }

  // Runs one message to its end and returns the outcome. With framed false the context carries no
  // connection output, as for a client on a line connection.
  Outcome route(std::string_view message, bool framed = true) {
    api::DispatchContext ctx{rt, framed ? conn : nullptr, nullptr};
    return zc::test::run_awaitable(handle_message(message, ctx));
  }

  // Adds a terminal whose parent is stored exactly as given, so tests choose between a peer's
  // address ("pc/t5") and a local one ("t5").
  uint32_t child(std::string parent, bool dies) {
    return add([&](runtime::Terminal& t) {
      t.parent = parent;
      t.die_with_parent = dies;
    });
  }
  // Needs the record to exist. A terminal that has ended still has one, which is how the tests
  // read its state and reason afterwards.
  bool live(uint32_t id) { return record(id)->live(); }
};

// The request names the parent by id, "p-id/t5", while the children store "pc/t5", so a match
// depends on the translation to the peer's name. Each of the three survivors differs from the
// ended child in one respect: the flag, the terminal number or the prefix.
TEST_F(RouterTest, OrphanedEndsOnlyThatCoresChildrenThatDieWithIt) {
  dial_in();
  const uint32_t dies = child("pc/t5", true);
  const uint32_t outlives = child("pc/t5", false);
  const uint32_t other_parent = child("pc/t6", true);
  const uint32_t local_parent = child("t5", true);
  Outcome out = route(R"({"jsonrpc":"2.0","id":1,"method":"$/orphaned","params":{"parent":"p-id/t5"}})");
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(json::write(*out.reply->find("result")), "{}");
  EXPECT_FALSE(live(dies));
  EXPECT_EQ(record(dies)->reason, runtime::EndReason::Killed);
  EXPECT_TRUE(live(outlives));
  EXPECT_TRUE(live(other_parent));
  EXPECT_TRUE(live(local_parent));
}

TEST_F(RouterTest, OrphanedIsDeniedUnlessTheParentIsThatCoresOwn) {
  dial_in();
  {
    auto s = rt->lock();
    s->peers["q-id"] = api::Peer{"qc", "core", {}};
    // Makes "b" a configured machine, so "b/t5" is refused although its prefix is known.
    s->machines.push_back(api::Machine{"b", "b", false, false, {}, "b-id", "host", "1"});
  }
  // Both would die with their parent, so a wrongly accepted request for "qc/t5" or "t5" would show
  // up as an ended terminal below.
  const uint32_t of_q = child("qc/t5", true);
  const uint32_t here = child("t5", true);
  const std::string_view denied[] = {
      R"({"parent":"qc/t5"})",  // another peer's terminal
      R"({"parent":"q-id/t5"})",
      R"({"parent":"core/t5"})",  // this core's own
      R"({"parent":"b/t5"})",    R"({"parent":"t5"})", R"({"parent":"pc/"})", R"({"parent":5})", R"({})",
  };
  for (std::string_view params : denied) {
    Outcome out =
        route(R"({"jsonrpc":"2.0","id":1,"method":"$/orphaned","params":)" + std::string(params) + "}");
    ASSERT_TRUE(out.reply);
    const json::Value* error = out.reply->find("error");
    ASSERT_TRUE(error) << params;
    EXPECT_EQ(error->find("message")->as_string(), "only a core that dialed in says its terminals finished");
    EXPECT_EQ(error->find("data")->find("kind")->as_string(), "denied");
  }
  EXPECT_TRUE(live(of_q));
  EXPECT_TRUE(live(here));
}

// The peer is listed by name but no connection is tied to it, so claiming a parent under "pc/" is
// not enough. Both a framed client and one without framing get an error.
TEST_F(RouterTest, OrphanedFromAClientThatIsNoCoreIsDenied) {
  const uint32_t c = child("pc/t5", true);
  {
    auto s = rt->lock();
    s->peers["p-id"] = api::Peer{"pc", "core", {}};
  }
  for (bool framed : {true, false}) {
    Outcome out =
        route(R"({"jsonrpc":"2.0","id":1,"method":"$/orphaned","params":{"parent":"pc/t5"}})", framed);
    ASSERT_TRUE(out.reply && out.reply->find("error"));
  }
  // A notification: nothing answered, still nothing ended.
  EXPECT_FALSE(route(R"({"jsonrpc":"2.0","method":"$/orphaned","params":{"parent":"pc/t5"}})").reply);
  EXPECT_TRUE(live(c));
}

// The name still resolves, so the answer is "unavailable" with a hint to retry, not the unknown
// machine error a prefix nobody owns would get.
TEST_F(RouterTest, APeerThatIsNotConnectedIsUnavailable) {
  {
    auto s = rt->lock();
    s->peers["p-id"] = api::Peer{"pc", "core", {}};
  }
  Outcome out = route(R"({"jsonrpc":"2.0","id":3,"method":"terminal.get","params":{"terminal":"pc/t2"}})");
  ASSERT_TRUE(out.reply);
  const json::Value* error = out.reply->find("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->find("message")->as_string(), "pc is not connected");
  EXPECT_EQ(error->find("data")->find("hint")->as_string(), "try again later");
  EXPECT_EQ(error->find("data")->find("kind")->as_string(), "unavailable");
}

// The target is a configured machine and the params are complete, which leaves the missing framed
// output as the ground for refusal.
TEST_F(RouterTest, ARemoteAttachOnALineConnectionNeedsFraming) {
  {
    auto s = rt->lock();
    s->machines.push_back(api::Machine{"b", "b", false, false, {}, "b-id", "host", "1"});
  }
  Outcome out = route(
      R"({"jsonrpc":"2.0","id":3,"method":"terminal.attach","params":{"terminal":"b/t2","cols":80,"rows":24}})",
      false);
  ASSERT_TRUE(out.reply);
  const json::Value* error = out.reply->find("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->find("data")->find("kind")->as_string(), "needs_framed");
  EXPECT_EQ(error->find("message")->as_string(), "attach needs a framed connection");
}

// A call back to a core that dialled in goes over its connection with this core's id in front of
// the caller, and its answer's addresses come back in this core's terms.
TEST_F(RouterTest, ACallBackGoesOverThePeersLinkAndItsAnswerIsRewritten) {
  dial_in();
  // The lock is a temporary that ends with this statement, so it is not held while io.run() drives
  // the router. The copied pointer keeps the link usable without it.
  std::shared_ptr<remote::CoreLink> link = rt->lock()->remote->live_peers["p-id"].link;
  asio::io_context io;
  std::optional<Outcome> got;
  api::DispatchContext ctx{rt, nullptr, nullptr};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await handle_message(
            R"({"jsonrpc":"2.0","id":3,"method":"terminal.get","params":{"terminal":"pc/t2","caller":"t1"}})",
            ctx);
      },
      asio::detached);
  std::string sent;
  // Plays the remote core. It shares the io_context with the request because handle_message can't
  // finish until this coroutine has answered.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [kind, frame] = co_await line->receive(runtime::Clock::now() + std::chrono::seconds(30));
        if (kind != runtime::Got::Value) co_return;
        // Drops the frame header, leaving the JSON text.
        sent = frame->substr(wire::kHeaderBytes);
        json::Value request = parse(sent);
        json::Value reply = parse(R"({"jsonrpc":"2.0","result":{"address":"t2","parent":"core/t1"}})");
        // JSON-RPC pairs a reply with its request by id, so the id is copied from the frame and
        // not assumed to be the client's 3.
        reply.set("id", *request.find("id"));
        remote::complete_reply(*link, std::move(reply));
      },
      asio::detached);
  io.run();
  json::Value request = parse(sent);
  EXPECT_EQ(request.find("method")->as_string(), "terminal.get");
  EXPECT_EQ(json::write(*request.find("params")), R"({"caller":"core-id/t1","terminal":"t2"})");
  ASSERT_TRUE(got && got->reply);
  // Both directions of the rewrite: the peer's own "t2" gains its name, and "core/t1", which is
  // local here, loses its prefix.
  EXPECT_EQ(json::write(*got->reply->find("result")), R"({"address":"pc/t2","parent":"t1"})");
}

}  // namespace
}  // namespace zc::server
