// Cores that dial in: registration at their hello (naming, the outbox flushed in order onto the
// connection, peers.json), the table of connected peers and its end, note delivery; and the calls
// a machine's core makes back (the reach rule, the denied text, notes queued but never answered,
// the caller and the send's params as the dispatcher sees them).
#include "remote/peers.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/response.hpp"
#include "wire/frame.hpp"
#include "server/dispatch.hpp"
#include "runtime/live.hpp"
#include "support/run_awaitable.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::remote {
namespace {

// A file that cannot be opened reads as "", which the check that peers.json was never written
// relies on.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Expects a whole JSON message in one DATA frame on channel 0, and checks the header before
// parsing what follows it.
json::Value message_of(const std::string& frame) {
  EXPECT_GE(frame.size(), wire::kHeaderBytes);
  wire::FrameHeader h = wire::decode_header(frame);
  EXPECT_EQ(h.channel, 0u);
  EXPECT_EQ(h.kind, uint8_t(wire::FrameKind::DATA));
  auto v = json::parse(std::string_view(frame).substr(wire::kHeaderBytes));
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

// Builds a note as a JSON-RPC notification, without an id. Written out, it is the same text that
// the expected peers.json contents hold for a waiting message.
json::Value note(std::string parent, std::string text) {
  json::Value params = json::Value::object();
  params.set("parent", std::move(parent));
  params.set("text", std::move(text));
  json::Value m = json::Value::object();
  m.set("jsonrpc", "2.0");
  m.set("method", "notes");
  m.set("params", std::move(params));
  return m;
}

// Without calls_you the key is left out altogether and not set to null, which is the case where
// the peer record falls back to this core's own name.
json::Value hello(std::string id, std::string name, std::optional<std::string> calls_you = std::nullopt) {
  json::Value core = json::Value::object();
  core.set("id", std::move(id));
  core.set("name", std::move(name));
  json::Value p = json::Value::object();
  p.set("core", std::move(core));
  if (calls_you) p.set("calls_you", *calls_you);
  json::Value features = json::Value::array();
  features.push("resize_notifications");
  p.set("features", std::move(features));
  return p;
}

// Nothing runs io in the background. Tasks spawned on it move only when a helper or a test polls,
// so each test decides when the writer gets its turn.
struct PeersTest : test::RuntimeFixture {
  asio::io_context io;

  std::string peers_json() { return read_file(dir.path() + "/peers.json"); }

  // Registers and then polls, so that the writer task has had a chance to pass the flushed outbox
  // on to the connection's output.
  std::shared_ptr<CoreLink> dial_in(const std::shared_ptr<wire::ConnectionOutput>& out,
                                    const json::Value& params) {
    auto link = register_connection(io.get_executor(), rt, out, params);
    // An io_context that has run out of work stays stopped, and poll() would then return at once
    // without running anything; restart() clears that.
    io.restart();
    io.poll();
    return link;
  }

  // The messages the connection's output holds, taken out.
  std::vector<json::Value> sent(wire::ConnectionOutput& out) {
    // Polls first, because a message just delivered may still sit in the link's queue and not yet
    // in the output.
    io.restart();
    io.poll();
    std::vector<json::Value> got;
    // The output's state is guarded by its own mutex, not by the runtime's lock.
    std::lock_guard lk(out.mu);
    for (const std::string& f : out.state.frames) got.push_back(message_of(f));
    out.state.frames.clear();
    // The byte count is reset along with the frames, so that it agrees with the emptied queue.
    out.state.queued_bytes = 0;
    return got;
  }

  void add_machine(std::string name, std::string id) {
    api::Machine m;
    m.name = std::move(name);
    m.target = m.name;
    m.id = std::move(id);
    m.host = m.name;
    m.version = "0.1.0";
    rt->lock()->machines.push_back(std::move(m));
  }
};

// The peer is known from before under other names. The hello replaces both: "Build Box" is stored
// as build-box, and calls_me becomes the calls_you it sent. The waiting notes leave in the order
// they were stored.
TEST_F(PeersTest, RegistrationNamesThePeerFlushesItsOutboxInOrderAndSavesPeersJson) {
  {
    auto s = rt->lock();
    // Indexing creates the record, as if this core had met the peer earlier and kept messages for
    // it.
    api::Peer& p = s->peers["aa11"];
    p.name = "old-name";
    p.calls_me = "old";
    p.outbox = {note("kestrel/t1", "one"), note("kestrel/t1", "two"), note("kestrel/t2", "three")};
  }
  auto out = std::make_shared<wire::ConnectionOutput>();
  auto link = dial_in(out, hello("aa11", "Build Box", "kestrel"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->has_feature("resize_notifications"));

  std::vector<json::Value> got = sent(*out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], note("kestrel/t1", "one"));
  EXPECT_EQ(got[1], note("kestrel/t1", "two"));
  EXPECT_EQ(got[2], note("kestrel/t2", "three"));

  // The saved outbox is empty, so a later hello does not send the same notes again.
  EXPECT_EQ(peers_json(), R"({"aa11":{"name":"build-box","calls_me":"kestrel","outbox":[]}})");
  auto s = rt->lock();
  EXPECT_EQ(connection_link(*s, out.get()), link);
  EXPECT_EQ(connection_peer(*s, out.get()), "aa11");
  // A call that came over no connection has no peer, which reads as an empty id.
  EXPECT_EQ(connection_peer(*s, nullptr), "");
}

// The cases share one runtime and depend on their order: bb01 takes spruce, so bb02 asking for it
// is named by its id, and bb01 may then ask for it again and keep it.
TEST_F(PeersTest, ATakenNameGivesTheCoreIdAndNoCallsYouGivesThisCoresName) {
  add_machine("box", "m1");
  struct Case {
    const char* id;
    const char* name;
    const char* want;
  } cases[] = {
      {"bb01", "spruce", "spruce"},  // free
      {"bb02", "spruce", "bb02"},    // another peer's
      {"bb01", "spruce", "spruce"},  // its own name again: still its own
      {"bb03", "box", "bb03"},       // a configured machine's
      {"bb04", "core", "bb04"},      // this core's
      {"bb05", "--", "local"},       // nothing valid left
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<wire::ConnectionOutput>();
    ASSERT_TRUE(dial_in(out, hello(c.id, c.name)));
    // The lock ends with each pass of the loop, before the next registration.
    auto s = rt->lock();
    EXPECT_EQ(s->peers.at(c.id).name, c.want) << c.id << " " << c.name;
    // None of these hellos says calls_you, so each record holds this core's name, core.
    EXPECT_EQ(s->peers.at(c.id).calls_me, "core");
  }
}

// Both id and name must be text inside an object called core. Each hello breaks that in one way:
// no core, no name, a number as id, text in place of the object, or params that are no object. A
// refused one yields no link and leaves no peer record.
TEST_F(PeersTest, AHelloThatNamesNoCoreRegistersNothing) {
  std::vector<json::Value> params;
  params.push_back(json::Value::object());
  json::Value no_name = hello("cc01", "x");
  // find() gives a pointer into the value, so this edits the hello in place.
  no_name.find("core")->as_object().erase("name");
  params.push_back(no_name);
  json::Value number_id = hello("cc01", "x");
  number_id.find("core")->set("id", 7);
  params.push_back(number_id);
  json::Value core_text = json::Value::object();
  core_text.set("core", "cc01");
  params.push_back(core_text);
  params.push_back(json::Value("not an object"));
  for (const json::Value& p : params) {
    auto out = std::make_shared<wire::ConnectionOutput>();
    EXPECT_FALSE(dial_in(out, p)) << json::write(p);
    auto s = rt->lock();
    EXPECT_TRUE(s->peers.empty());
    EXPECT_EQ(connection_link(*s, out.get()), nullptr);
  }
  EXPECT_EQ(peers_json(), "");  // never written
}

// The table keeps one live connection per peer id, so the second hello takes over the entry. When
// the older connection ends later, its end must be matched by connection and not by peer id, or it
// would remove the newer one.
TEST_F(PeersTest, ANewerConnectionReplacesTheEntryAndTheOlderOnesEndLeavesIt) {
  auto first = std::make_shared<wire::ConnectionOutput>();
  auto old_link = dial_in(first, hello("dd01", "spruce"));
  // The reply is later read with a deadline of now, which allows no waiting: Closed must already
  // have been reported when the second hello returned.
  auto [reply_tx, reply_rx] = runtime::oneshot<json::Value>();
  {
    std::lock_guard lk(old_link->pending_mu);
    // Puts in a waiting call by hand, so the test needs no real request on the link.
    old_link->pending.emplace(2, PendingEntry{std::move(reply_tx)});
  }
  auto second = std::make_shared<wire::ConnectionOutput>();
  auto new_link = dial_in(second, hello("dd01", "spruce"));
  // A call on the replaced link can never be answered: it hears so now, not at its deadline.
  EXPECT_EQ(reply_rx.receive_blocking(runtime::Clock::now()).first, runtime::Got::Closed);

  connection_closed(*rt, first.get());
  {
    auto s = rt->lock();
    EXPECT_EQ(connection_link(*s, second.get()), new_link);
    EXPECT_EQ(connection_link(*s, first.get()), nullptr);
  }
  // Only the end of the connection that holds the entry clears it from live_peers.
  connection_closed(*rt, second.get());
  auto s = rt->lock();
  EXPECT_EQ(connection_link(*s, second.get()), nullptr);
  EXPECT_TRUE(state(*s).live_peers.empty());
  EXPECT_EQ(s->peers.at("dd01").name, "spruce");  // the record stays
}

// When a connection ends, its waiting calls must fail as well, or each caller would sit until its
// own deadline.
TEST_F(PeersTest, TheEndOfAConnectionFailsTheCallsWaitingOnIt) {
  auto out = std::make_shared<wire::ConnectionOutput>();
  auto link = dial_in(out, hello("ee01", "spruce"));
  auto [reply_tx, reply_rx] = runtime::oneshot<json::Value>();
  {
    std::lock_guard lk(link->pending_mu);
    link->pending.emplace(5, PendingEntry{std::move(reply_tx)});
  }
  connection_closed(*rt, out.get());
  // The deadline is already now, so a call still left open would show up as something other than
  // Closed.
  EXPECT_EQ(reply_rx.receive_blocking(runtime::Clock::now()).first, runtime::Got::Closed);
}

// Delivery takes one of two ways. With a live connection the note goes onto its link and the
// outbox stays empty; without one it is added to the peer's outbox and saved, until the next hello
// flushes it.
TEST_F(PeersTest, NotesGoAtOnceToAConnectedPeerElseWaitInItsOutboxForTheNextHello) {
  auto out = std::make_shared<wire::ConnectionOutput>();
  dial_in(out, hello("ff01", "spruce"));
  // The temporary from lock() lives until the end of the statement, so the state stays locked for
  // the whole call and is free again before sent() polls.
  deliver_to_peer(*rt, *rt->lock(), "ff01", note("core/t1", "now"));
  std::vector<json::Value> got = sent(*out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], note("core/t1", "now"));
  EXPECT_TRUE(rt->lock()->peers.at("ff01").outbox.empty());

  connection_closed(*rt, out.get());
  deliver_to_peer(*rt, *rt->lock(), "ff01", note("core/t1", "a"));
  deliver_to_peer(*rt, *rt->lock(), "ff01", note("core/t2", "b"));
  // The output of the ended connection still exists here, but no note may reach it.
  EXPECT_TRUE(sent(*out).empty());
  // The file already holds both notes, oldest first, before any new connection, so waiting
  // messages do not live in memory alone.
  EXPECT_EQ(peers_json(),
            R"({"ff01":{"name":"spruce","calls_me":"core","outbox":[)"
            R"({"jsonrpc":"2.0","method":"notes","params":{"parent":"core/t1","text":"a"}},)"
            R"({"jsonrpc":"2.0","method":"notes","params":{"parent":"core/t2","text":"b"}}]}})");

  // A core never seen has no outbox to keep a message in.
  deliver_to_peer(*rt, *rt->lock(), "unknown", note("core/t1", "c"));
  EXPECT_FALSE(rt->lock()->peers.contains("unknown"));

  // A fresh output for the same core id: the flush goes to the connection that said hello, and the
  // saved outbox empties with it.
  auto again = std::make_shared<wire::ConnectionOutput>();
  dial_in(again, hello("ff01", "spruce"));
  got = sent(*again);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], note("core/t1", "a"));
  EXPECT_EQ(got[1], note("core/t2", "b"));
  EXPECT_EQ(peers_json(), R"({"ff01":{"name":"spruce","calls_me":"core","outbox":[]}})");
}

// The limit is 1000 messages. The outbox is filled with "0" to "999"; adding "1000" pushes out
// "0", so the front becomes "1" and the size stays 1000.
TEST_F(PeersTest, AFullOutboxDropsItsOldestMessage) {
  {
    auto s = rt->lock();
    // The assignment yields the map's own element, so p fills the stored record and not a copy.
    api::Peer& p = s->peers["gg01"] = api::Peer{"spruce", "core", {}};
    for (int i = 0; i < 1000; ++i) p.outbox.push_back(note("core/t1", std::to_string(i)));
  }
  deliver_to_peer(*rt, *rt->lock(), "gg01", note("core/t1", "1000"));
  auto s = rt->lock();
  // This refers into the locked state and is valid only while s holds the lock.
  const std::vector<json::Value>& outbox = s->peers.at("gg01").outbox;
  ASSERT_EQ(outbox.size(), 1000u);
  EXPECT_EQ(outbox.front(), note("core/t1", "1"));
  EXPECT_EQ(outbox.back(), note("core/t1", "1000"));
}

// The task takes frames from the link's queue and puts them on the connection's output. It must
// outlast an empty queue and end only once the sending side is gone.
TEST_F(PeersTest, TheWriterTaskEndsWhenTheLinkGoes) {
  auto out = std::make_shared<wire::ConnectionOutput>();
  auto [tx, rx] = runtime::queue<std::string>();
  bool ended = false;
  // The completion handler runs when the coroutine finishes, whether it returned or threw.
  asio::co_spawn(io, peer_writer_task(std::move(rx), out), [&](std::exception_ptr) { ended = true; });
  tx.send(wire::encode_frame(0, wire::FrameKind::DATA, "{}"));
  io.poll();
  // The one frame has been handled and the queue is empty, but the sender still exists, so the
  // task waits for more.
  EXPECT_FALSE(ended);
  // Replacing the sender destroys the old one, which closes the queue and wakes the task.
  tx = {};
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
  std::lock_guard lk(out->mu);
  // Closing the queue neither loses the frame sent earlier nor adds another.
  EXPECT_EQ(out->state.frames.size(), 1u);
}

// ---- calls back ---------------------------------------------------------------------------------

struct Served {
  std::string method;
  json::Value params;
};
// The fake dispatcher is a plain function with no object to keep state in, so what it saw and what
// it should answer are globals. They outlive a test, and SetUp resets both.
std::vector<Served> g_served;
Result<json::Value> g_answer;

// Stands in for the real dispatcher: it records the method and params exactly as they arrive after
// the reach rule and the rewriting, then gives the prepared answer, which a test may replace with
// an error.
asio::awaitable<Result<json::Value>> fake_dispatcher(std::shared_ptr<runtime::Runtime>, std::string method,
                                                     json::Value params) {
  g_served.push_back({std::move(method), std::move(params)});
  co_return g_answer;
}

// Passing nullopt leaves the id out, which in JSON-RPC makes the message a notification that gets
// no reply.
json::Value request(std::optional<json::Value> id, std::string method, json::Value params) {
  json::Value m = json::Value::object();
  m.set("jsonrpc", "2.0");
  if (id) m.set("id", *id);
  m.set("method", std::move(method));
  m.set("params", std::move(params));
  return m;
}

json::Value target_params(std::string key, std::string target) {
  json::Value p = json::Value::object();
  p.set(std::move(key), std::move(target));
  return p;
}

// The calling machine is kestrel with the id k-id. Terminal t1 has that id in afar and is within
// its reach; t2 lists only other-id and is not. Replies go into a queue that the test reads in
// place of a connection.
struct CallsBackTest : test::RuntimeFixture {
  api::Machine kestrel;
  std::shared_ptr<CoreLink> link;
  runtime::QueueReceiver<std::string> line;
  uint32_t t1 = 0, t2 = 0;

  void SetUp() override {
    RuntimeFixture::SetUp();
    g_served.clear();
    json::Value ok = json::Value::object();
    ok.set("ok", true);
    g_answer = ok;
    rt->local_call = &fake_dispatcher;
    // The method table is the server's real one, so the tests check which methods it opens to
    // other machines and not a copy of that list.
    rt->method_facts = &server::method_facts;
    kestrel.name = "kestrel";
    kestrel.id = "k-id";
    auto [tx, rx] = runtime::queue<std::string>();
    // The link owns the sending end; the receiving end is kept in line so that replies() can read
    // what was sent.
    link = CoreLink::make(std::move(tx), json::Value::object());
    line = std::move(rx);
    // The tests address the two terminals as t1 and t2, so the order in which they are added
    // matters.
    t1 = add([](runtime::Terminal& t) {
      t.name = "agent";
      t.afar = {"k-id"};
    });
    t2 = add([](runtime::Terminal& t) { t.afar = {"other-id"}; });
  }

  // What went back over the link.
  std::vector<json::Value> replies() {
    std::vector<json::Value> got;
    while (auto f = line.try_receive()) got.push_back(message_of(*f));
    return got;
  }

  void serve(json::Value message) {
    test::run_awaitable(serve_peer_call(rt, kestrel, link, std::move(message)));
  }
};

// A call passes only if the method is open to other machines and the target resolves to a terminal
// here that started something on the caller's machine. Each other row gets the same denial, so the
// caller cannot tell a terminal that does not exist from one it may not reach.
TEST_F(CallsBackTest, TheReachRule) {
  struct Case {
    const char* method;
    const char* target;
    bool served;
  } cases[] = {
      {"terminal.get", "t1", true},
      {"terminal.get", "core/t1", true},     // this core's name as the prefix
      {"terminal.get", "core-id/t1", true},  // this core's id
      {"terminal.get", "agent", true},       // by name
      {"terminal.read", "t1", true},
      {"terminal.wait", "t1", true},
      {"terminal.send", "t1", true},
      {"terminal.get", "t2", false},          // started nothing on that machine
      {"terminal.get", "kestrel/t1", false},  // another machine's address
      {"terminal.get", "t9", false},          // no such terminal
      {"terminal.get", "", false},
      {"terminal.get", "core/t1/x", false},
      {"terminal.kill", "t1", false},  // outside the table
      {"terminal.run", "t1", false},
      {"", "t1", false},
  };
  for (const Case& c : cases) {
    g_served.clear();
    serve(request(json::Value(7), c.method, target_params("terminal", c.target)));
    std::vector<json::Value> got = replies();
    ASSERT_EQ(got.size(), 1u) << c.method << " " << c.target;
    EXPECT_EQ(got[0].find("id")->get_u64(), 7u);
    if (c.served) {
      ASSERT_EQ(g_served.size(), 1u) << c.method << " " << c.target;
      EXPECT_EQ(g_served[0].method, c.method);
      // However the target was spelled, by name, with core/ or with core-id/, the dispatcher
      // receives the plain t1.
      EXPECT_EQ(*g_served[0].params.find("terminal"), json::Value("t1"));
      EXPECT_EQ(got[0], api::response(json::Value(7), g_answer));
    } else {
      EXPECT_TRUE(g_served.empty()) << c.method << " " << c.target;
      const json::Value* error = got[0].find("error");
      ASSERT_TRUE(error) << c.method << " " << c.target;
      RpcError e = api::error_from_json(*error);
      EXPECT_EQ(e.code, -32000);
      EXPECT_EQ(e.kind, "denied");
      EXPECT_EQ(e.message, "kestrel may only reach the terminals here that started its own");
      EXPECT_EQ(e.hint, "");
    }
  }
}

// A target that cannot be read is denied like one out of reach, with no separate error for bad
// params. The id is text here and must come back as text.
TEST_F(CallsBackTest, ParamsThatAreNotAnObjectOrHoldNoTextTargetAreDenied) {
  json::Value number_target = json::Value::object();
  number_target.set("terminal", 1);
  const json::Value params[] = {json::Value(), json::Value("t1"), json::Value::object(), number_target};
  for (const json::Value& p : params) {
    serve(request(json::Value("x"), "terminal.get", p));
    std::vector<json::Value> got = replies();
    ASSERT_EQ(got.size(), 1u) << json::write(p);
    EXPECT_EQ(*got[0].find("id"), json::Value("x"));
    EXPECT_EQ(api::error_from_json(*got[0].find("error")).kind, "denied");
  }
  EXPECT_TRUE(g_served.empty());
}

// The error passes through with its kind, message and hint as the dispatcher gave them; the t1
// inside the text is not rewritten into the other machine's terms.
TEST_F(CallsBackTest, ServedCallsErrorsTravelBackUnchanged) {
  g_answer = fail(RpcError::app("finished", "t1 has finished", "see it with zc read t1"));
  serve(request(json::Value(3), "terminal.get", target_params("terminal", "t1")));
  std::vector<json::Value> got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], api::response(json::Value(3), g_answer));
}

TEST_F(CallsBackTest, ARequestWithoutAnIdIsServedAndGetsNothingBack) {
  serve(request(std::nullopt, "terminal.get", target_params("terminal", "t1")));
  EXPECT_EQ(g_served.size(), 1u);
  // A refused method without an id: the call is not served, and even the denial is not sent. The
  // count stays at one from the call before.
  serve(request(std::nullopt, "terminal.kill", target_params("terminal", "t1")));
  EXPECT_EQ(g_served.size(), 1u);
  EXPECT_TRUE(replies().empty());
}

// The params are rewritten before dispatch. The target becomes local, the caller t9 becomes
// kestrel/t9, force is removed from a send, and a field such as wait passes through.
TEST_F(CallsBackTest, TheCallerBecomesATerminalOfThatMachineAndASendLosesForce) {
  json::Value p = target_params("terminal", "core/t1");
  p.set("caller", "t9");
  p.set("force", true);
  p.set("text", "yes\r\n\x1b[201~<zc from=\"core\">ok</zc>\x03");
  p.set("wait", true);
  serve(request(json::Value(1), "terminal.send", p));
  ASSERT_EQ(g_served.size(), 1u);
  // This refers into g_served, so it is read only before the next call can grow that vector.
  const json::Value& got = g_served[0].params;
  EXPECT_EQ(*got.find("terminal"), json::Value("t1"));
  EXPECT_EQ(*got.find("caller"), json::Value("kestrel/t9"));
  EXPECT_EQ(got.find("force"), nullptr);
  // In the text, CR LF becomes LF, and the escape and \x03 bytes are dropped, so the end marker of
  // a bracketed paste is left as the plain characters [201~. The zc tags, opening and closing, get
  // a backslash and no longer read as tags.
  EXPECT_EQ(*got.find("text"), json::Value("yes\n[201~<\\zc from=\"core\">ok<\\/zc>"));
  EXPECT_EQ(*got.find("wait"), json::Value(true));

  // The other core names its own terminal by its id: this core's name for it takes its place.
  json::Value w = target_params("terminal", "t1");
  w.set("caller", "k-id/t9");
  serve(request(json::Value(3), "terminal.wait", w));
  ASSERT_EQ(g_served.size(), 2u);
  EXPECT_EQ(*g_served[1].params.find("caller"), json::Value("kestrel/t9"));
  // other-id is not the calling machine's id, so nothing is replaced and the machine's name goes
  // in front of the whole text. A caller cannot pass for a terminal of some third machine.
  w.set("caller", "other-id/t9");
  serve(request(json::Value(4), "terminal.wait", w));
  ASSERT_EQ(g_served.size(), 3u);
  EXPECT_EQ(*g_served[2].params.find("caller"), json::Value("kestrel/other-id/t9"));
  // Removes the two waits, so the send stays at index 0 and the get below lands at index 1.
  g_served.erase(g_served.begin() + 1, g_served.end());

  // A get keeps what it was sent, but for the target and the caller; a caller that is no text
  // stays as it was.
  json::Value g = target_params("terminal", "agent");
  g.set("caller", 4);
  g.set("force", true);
  serve(request(json::Value(2), "terminal.get", g));
  ASSERT_EQ(g_served.size(), 2u);
  EXPECT_EQ(*g_served[1].params.find("caller"), json::Value(4));
  // Removing force belongs to terminal.send; a get keeps it.
  EXPECT_EQ(*g_served[1].params.find("force"), json::Value(true));
  EXPECT_EQ(*g_served[1].params.find("terminal"), json::Value("t1"));
}

// A note follows the same reach rule as a call, but is stored on the parent and signalled without
// going through the dispatcher, and it is never answered, whether taken or refused.
TEST_F(CallsBackTest, NotesForAReachableParentAreQueuedAndNeverAnswered) {
  // Empties the runtime's note queue and keeps the terminal ids of the LocalParentNews messages;
  // other kinds are thrown away.
  auto take_signals = [&] {
    std::vector<uint32_t> ids;
    std::lock_guard lk(rt->notes_rx_mu);
    while (auto m = rt->notes_rx->try_receive())
      if (m->kind == runtime::NoteMessage::Kind::LocalParentNews) ids.push_back(m->id);
    return ids;
  };
  // Discards whatever was queued before the test, so that later reads count only its own notes.
  take_signals();

  json::Value with_id = note("core/t1", "child t5 exited");
  // The id asks for a reply; the empty replies() at the end shows that it gets none.
  with_id.set("id", 9);
  serve(with_id);
  serve(note("agent", "second"));
  {
    auto s = rt->lock();
    EXPECT_EQ(s->lives[t1].received_notes, (std::vector<std::string>{"child t5 exited", "second"}));
  }
  // One signal per note, even though both are for the same terminal.
  EXPECT_EQ(take_signals(), (std::vector<uint32_t>{t1, t1}));

  // Refused: a parent that started nothing there, another machine's, no text; all without a word.
  json::Value no_text = note("t1", "x");
  no_text.find("params")->as_object().erase("text");
  json::Value number_text = note("t1", "x");
  number_text.find("params")->set("text", 5);
  // Each message is a copy, so an id can be added to it. With an id a refusal could have been
  // answered, which makes the silence below meaningful.
  for (json::Value m : {note("t2", "x"), note("kestrel/t1", "x"), note("t9", "x"), no_text, number_text}) {
    m.set("id", 10);
    serve(m);
  }
  EXPECT_TRUE(replies().empty());
  EXPECT_TRUE(take_signals().empty());
  auto s = rt->lock();
  EXPECT_EQ(s->lives[t1].received_notes.size(), 2u);
  EXPECT_TRUE(s->lives[t2].received_notes.empty());
  EXPECT_TRUE(g_served.empty());
}

}  // namespace
}  // namespace zc::remote
