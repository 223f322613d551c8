// A line connection end to end over a socket pair: the protocol errors the router answers itself,
// what gets no reply, order, the line limit, and the stop signal.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "server/connection.hpp"
#include "support/eventually.hpp"
#include "unit/server/server_fixture.hpp"

namespace zc::test {
namespace {

// Drives a served connection from the client's side of a socket and checks the lines that come
// back. The tests on Connection use it for requests and replies, including bad input and the stop
// signal. Those on Subscribed first send events.subscribe, after which the connection carries only
// notifications and leaves further requests unanswered. Both fixtures call serve() after the base
// set-up, so a test starts with a connection that is ready to use. The Heartbeat tests at the end
// need no connection.
struct Connection : ServerFixture {
  void SetUp() override {
    ServerFixture::SetUp();
    serve();
  }
};

// A line that doesn't parse is answered with a null id, even when an id can be seen in it, as in
// the case with a stray x. Once it parses, the id is found wherever it stands. The method is
// looked up before the params are checked: "Hello" with params 5 is an unknown method, not bad
// params. Method names must match exactly, in case and in blanks.
TEST_F(Connection, ProtocolErrorsAreAnsweredWithTheIdTheyCanFind) {
  struct Case {
    const char* line;
    const char* id;  // the reply's id as JSON
    int64_t code;
    const char* kind;
    const char* message;  // exact, or the prefix for parse errors
  };
  const Case cases[] = {
      {"{", "null", -32700, "parse_error", nullptr},
      {"not json", "null", -32700, "parse_error", nullptr},
      {R"({"id":1,"method":"hello"} x)", "null", -32700, "parse_error", nullptr},
      {"[1]", "null", -32600, "invalid_request", "missing method"},
      {"5", "null", -32600, "invalid_request", "missing method"},
      {R"({"id":7})", "7", -32600, "invalid_request", "missing method"},
      {R"({"method":5,"id":"a"})", "\"a\"", -32600, "invalid_request", "missing method"},
      {R"({"jsonrpc":"2.0","id":2,"method":"Hello","params":5})", "2", -32601, "unknown_method",
       "unknown method Hello"},
      {R"({"id":3,"method":"hello ","params":{}})", "3", -32601, "unknown_method", "unknown method hello "},
      {R"({"id":4,"method":"server.status","params":[1]})", "4", -32602, "invalid_params", nullptr},
      {R"({"id":5,"method":"server.status","params":"text"})", "5", -32602, "invalid_params", nullptr},
      {R"({"id":6,"method":"hello","params":{"generation":2}})", "6", -32000, "unsupported_generation",
       "protocol generation 2 not supported"},
      {R"({"id":9,"method":"$/orphaned","params":{"parent":"box/t1"}})", "9", -32000, "denied",
       "only a core that dialed in says its terminals finished"},
      {R"({"id":10,"method":"terminal.get","params":{"terminal":"box/t3"}})", "10", -32000, "machine_unknown",
       "unknown machine \"box\""},
      // This core's own name runs here, the address rewritten to its local part.
      {R"({"id":11,"method":"terminal.get","params":{"terminal":"core/t3","children":null}})", "11", -32000,
       "not_found", "no terminal \"t3\""},
      {R"({"id":12,"method":"terminal.run","params":{"on":"box"}})", "12", -32000, "machine_unknown",
       "unknown machine \"box\""},
      // A null `on` runs here: refused by the run itself, before any holder is asked for.
      {R"({"id":13,"method":"terminal.run","params":{"on":null,"argv":["a"],"line":"b"}})", "13", -32602,
       "invalid_params", "give argv or line, not both"},
  };
  for (const Case& c : cases) {
    json::Value r = call(c.line);
    ASSERT_TRUE(r.is_object()) << c.line;
    EXPECT_EQ(json::write(*r.find("id")), c.id) << c.line;
    EXPECT_EQ(text(r.find("jsonrpc")), "2.0");
    // A reply holds a result or an error, not both.
    EXPECT_EQ(r.find("result"), nullptr) << c.line;
    ReplyError e = error_of(r);
    EXPECT_EQ(e.code, c.code) << c.line;
    EXPECT_EQ(e.kind, c.kind) << c.line;
    // A null message in the table means that the exact wording is not checked. Parse errors still
    // have to name a position, which is tested below.
    if (c.message) {
      EXPECT_EQ(e.message, c.message) << c.line;
    }
    if (c.code == -32700) {
      EXPECT_NE(e.message.find(" at line 1 column "), std::string::npos) << e.message;
    }
    // Errors of the protocol itself share one hint. Those with code -32000 come from the
    // application and bring their own.
    if (c.code != -32000) {
      EXPECT_EQ(e.hint, "see `zc schema`") << c.line;
    }
    if (e.kind == "unsupported_generation") {
      EXPECT_EQ(e.hint, "this core speaks generation 1");
    }
    if (e.kind == "machine_unknown") {
      EXPECT_EQ(e.hint, "no machines yet: zc machine add <ssh-target>");
    }
  }
}

// A request without an id is a notification and stays silent even when it fails, as the unknown
// method and the wrong generation do here. An id that is null still counts as an id, so the last
// line gets a reply.
TEST_F(Connection, NotificationsAndBlankLinesGetNoReplyAndRepliesKeepTheirOrder) {
  // Everything in one write: the core reads it as it comes and answers in line order.
  send("\n   \n"
       R"({"method":"no.such"})" "\n"
       R"({"method":"hello","params":{"generation":9}})" "\n"
       R"({"id":"first","method":"server.status"})" "\n"
       "\t\r\n"
       R"({"id":"second","method":"hello"})" "\n"
       R"({"id":null,"method":"server.status","params":{"x":1}})" "\n");
  // The three replies must be the first three lines to arrive. An answer to a notification or a
  // blank line would take one of these places and fail the id checks.
  json::Value a = reply(), b = reply(), c = reply();
  EXPECT_EQ(text(a.find("id")), "first");
  ASSERT_NE(a.find("result"), nullptr) << json::write(a);
  EXPECT_EQ(text(b.find("id")), "second");
  ASSERT_NE(b.find("result"), nullptr) << json::write(b);
  ASSERT_NE(c.find("id"), nullptr);
  EXPECT_TRUE(c.find("id")->is_null());
  ASSERT_NE(c.find("result"), nullptr) << json::write(c);
}

// Without a method the line can't count as a notification, so it is answered under a null id.
TEST_F(Connection, AMissingMethodIsAnsweredEvenWithoutAnId) {
  json::Value r = call(R"({"params":{}})");
  EXPECT_TRUE(r.find("id")->is_null());
  EXPECT_EQ(error_of(r).message, "missing method");
}

TEST_F(Connection, ALastLineWithoutANewlineIsStillAnswered) {
  send(R"({"id":1,"method":"hello"})");
  // Closes only the sending side, so the core sees the end of input while the client can still
  // read the reply.
  client.shutdown(asio::socket_base::shutdown_send);
  json::Value r = reply();
  EXPECT_NE(r.find("result"), nullptr) << json::write(r);
  EXPECT_FALSE(line()) << "the core ends the connection at end of input";
}

TEST_F(Connection, ALineOverSixteenMebibytesEndsTheConnectionWithoutAReply) {
  EXPECT_EQ(call(R"({"id":1,"method":"hello"})").find("error"), nullptr);
  // The write runs on its own thread because it can block once the socket's buffers are full. This
  // thread meanwhile waits for the connection to end.
  std::thread writer([this] {
    // Has no newline and goes past the limit, so the core has to give up before the line is
    // complete.
    std::string big(server::kMaxLineBytes + 2, ' ');
    asio::error_code ec;
    asio::write(client, asio::buffer(big), ec);  // may fail once the core hangs up
  });
  EXPECT_FALSE(line());
  // Joined before the test returns, since destroying a thread that is still joinable ends the
  // process.
  writer.join();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

// The byte 0xff can't occur in UTF-8. Unlike text that is merely not JSON, it gets no parse error:
// the connection just ends.
TEST_F(Connection, InvalidUtf8EndsTheConnection) {
  send("{\"id\":1,\"method\":\"hel\xff\"}\n");
  EXPECT_FALSE(line());
}

TEST_F(Connection, RestartRepliesFirstThenFiresTheStopSignalOnce) {
  json::Value r = call(R"({"id":1,"method":"server.restart"})");
  EXPECT_EQ(json::write(*r.find("result")), R"({"stopped":true})");
  EXPECT_TRUE(rt->restarting.load());
  // Ten seconds is only an upper bound, as the wait returns when the signal arrives.
  EXPECT_TRUE(stop->wait_blocking(runtime::Clock::now() + std::chrono::seconds(10)));
  // The first wait used up the signal, so a second success would mean that it had fired twice.
  // This wait has to run its full 50 milliseconds to show that it didn't.
  EXPECT_FALSE(stop->wait_blocking(runtime::Clock::now() + std::chrono::milliseconds(50)));
  // The connection goes on serving.
  EXPECT_NE(call(R"({"id":2,"method":"hello"})").find("result"), nullptr);
}

TEST_F(Connection, AStopSentAsANotificationStillStopsWithoutAReply) {
  send(R"({"method":"server.stop"})" "\n");
  EXPECT_TRUE(stop->wait_blocking(runtime::Clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(rt->lock()->stopping);
  // If the stop had been answered, that line would be read here in place of the reply with id 1.
  json::Value r = call(R"({"id":1,"method":"hello"})");
  EXPECT_EQ(json::write(*r.find("id")), "1") << "the stop itself wrote no line";
}

// The params are refused before the stop takes effect, so the error reply must not be followed by
// the signal.
TEST_F(Connection, AFailedStopDoesNotFireTheStopSignal) {
  json::Value r = call(R"({"id":1,"method":"server.stop","params":[1]})");
  EXPECT_EQ(error_of(r).kind, "invalid_params");
  EXPECT_FALSE(stop->wait_blocking(runtime::Clock::now() + std::chrono::milliseconds(50)));
}

// ---- notifications-only mode ----------------------------------------------------------------

struct Subscribed : ServerFixture {
  void SetUp() override {
    ServerFixture::SetUp();
    // Set before serve(), so that the connection started there works with 40 milliseconds and a
    // test doesn't wait 15 seconds for a heartbeat.
    setenv("ZC_HEARTBEAT_MS", "40", 1);
    serve();
  }
  void TearDown() override {
    // The environment belongs to the whole process, and a value left behind would reach the tests
    // that run later.
    unsetenv("ZC_HEARTBEAT_MS");
    ServerFixture::TearDown();
  }
  json::Value subscribe() {
    json::Value r = call(R"({"id":"sub","method":"events.subscribe"})");
    EXPECT_NE(r.find("result"), nullptr) << json::write(r);
    return r;
  }
  // The state lock is held across the emit and released on return, so the caller must not already
  // hold it.
  void publish_title(uint32_t id) {
    auto s = rt->lock();
    runtime::emit_terminal_event(*rt, *s, "title", id, json::Value::object());
  }
  // The next notification's method, skipping heartbeats when asked.
  json::Value next(bool skip_heartbeats) {
    // Heartbeats come by the clock and can land between any two events. Tests that look for an
    // event skip them, and tests about the heartbeat itself pass false.
    for (;;) {
      json::Value n = reply();
      if (!skip_heartbeats || text(n.find("method")) != "heartbeat") return n;
    }
  }
};

TEST_F(Subscribed, HeartbeatsCarryTheEventSeqAndRequestsGoUnanswered) {
  subscribe();
  // This request has an id and would be answered on an ordinary connection. Here the next two
  // lines must be heartbeats without an id.
  send(R"({"id":5,"method":"hello"})" "\n");
  for (int i = 0; i < 2; ++i) {
    json::Value n = reply();
    EXPECT_EQ(text(n.find("method")), "heartbeat") << json::write(n);
    EXPECT_EQ(n.find("id"), nullptr) << "a request got an answer: " << json::write(n);
    EXPECT_EQ(json::write(*n.find("params")), R"({"seq":0})");
  }
  uint32_t id = add();
  publish_title(id);
  json::Value ev = next(true);
  EXPECT_EQ(text(ev.find("method")), "event") << json::write(ev);
  // The number is that of the latest event, so it moves from 0 to 1 with the one title event.
  // Adding the terminal did not raise it.
  EXPECT_EQ(json::write(*next(false).find("params")), R"({"seq":1})") << "the heartbeat after the event";
}

TEST_F(Subscribed, AMissedFlagReplacesWhatWaitsWithOneMissedNotice) {
  uint32_t id = add();
  subscribe();
  {
    auto s = rt->lock();
    // The newest subscriber is the one this test has just made. std::get throws if its sink is of
    // another kind.
    auto& sink = std::get<runtime::events::LineQueue>(s->events.subscribers.back().sink);
    // Raised by hand under the state lock before anything is published, so the event meets a
    // subscriber that is already marked.
    sink.missed->store(true);
  }
  publish_title(id);
  json::Value m = reply();
  EXPECT_EQ(text(m.find("method")), "missed") << json::write(m);
  ASSERT_NE(m.find("params"), nullptr);
  EXPECT_NE(m.find("params")->find("seq"), nullptr);
  ASSERT_NE(m.find("params")->find("terminals"), nullptr);
  // The notice lists the terminals, here the single one added, so a client can catch up without
  // the events it lost.
  EXPECT_EQ(m.find("params")->find("terminals")->as_array().size(), 1u);
  publish_title(id);
  EXPECT_EQ(text(next(true).find("method")), "event") << "after the notice, events flow again";
}

// On a request connection the end of input ends the conversation, but a subscriber needs only its
// reading side. Both an event and a heartbeat must still arrive after the half-close.
TEST_F(Subscribed, AClientThatOnlyStopsSendingStillGetsTheStream) {
  uint32_t id = add();
  subscribe();
  client.shutdown(asio::socket_base::shutdown_send);
  publish_title(id);
  EXPECT_EQ(text(next(true).find("method")), "event");
  EXPECT_EQ(text(next(false).find("method")), "heartbeat");
  EXPECT_FALSE(ended.load());
}

// Requests and events are made to arrive together from two threads, and the titles are then
// counted. Nothing is read until a batch is over, so the socket and the queue must hold 300 events
// between them. Keep that in mind before raising kRounds.
TEST_F(Subscribed, InputArrivingWithAnEventLosesNoEvent) {
  uint32_t id = add();
  subscribe();
  // The two meet by chance: a few rounds make a loss show.
  constexpr int kRounds = 300;
  for (int batch = 0; batch < 3; ++batch) {
    std::thread typist([&] {
      for (int i = 0; i < kRounds; ++i) send(R"({"id":1,"method":"hello"})" "\n");
    });
    for (int i = 0; i < kRounds; ++i) publish_title(id);
    // Joined before the first ASSERT, which could otherwise leave the test with the thread still
    // running.
    typist.join();
    {
      auto s = rt->lock();
      // An event of another type marks the end of the batch. It is published after the titles, so
      // counting up to it gives an exact number without a timeout.
      runtime::emit_terminal_event(*rt, *s, "labels", id, json::Value::object());
    }
    int titles = 0;
    for (;;) {
      json::Value n = next(true);
      // A "missed" notice fails here too, so an overfull queue can't pass for a correct count.
      ASSERT_EQ(text(n.find("method")), "event") << json::write(n);
      if (text(n.find("params")->find("type")) == "labels") break;
      ++titles;
    }
    EXPECT_EQ(titles, kRounds) << "batch " << batch;
  }
}

TEST_F(Subscribed, TheClientClosingEndsTheStream) {
  subscribe();
  asio::error_code ec;
  client.close(ec);
  // Seen at the latest by the next heartbeat's write.
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

// The whole value must be a number above zero, with an optional plus sign. Anything else falls
// back to 15000: "15s" is not cut down to 15, and the twenty nines, too large for 64 bits, are not
// clamped.
TEST(Heartbeat, IntervalFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    int64_t ms;
  };
  const Case cases[] = {{nullptr, 15000}, {"", 15000},     {"15s", 15000},  {"-5", 15000}, {"+", 15000},
                        {"0", 15000},     {"+2000", 2000}, {"2000", 2000}, {"99999999999999999999", 15000}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("ZC_HEARTBEAT_MS", c.value, 1);
    else
      unsetenv("ZC_HEARTBEAT_MS");
    EXPECT_EQ(server::heartbeat_interval().count(), c.ms) << (c.value ? c.value : "unset");
  }
  unsetenv("ZC_HEARTBEAT_MS");
}

// The newline is part of the returned text, so the line can be written to the connection as it is.
TEST(Heartbeat, NotificationLine) {
  EXPECT_EQ(server::heartbeat_notification(0), R"({"jsonrpc":"2.0","method":"heartbeat","params":{"seq":0}})" "\n");
  EXPECT_EQ(server::heartbeat_notification(42), R"({"jsonrpc":"2.0","method":"heartbeat","params":{"seq":42}})" "\n");
}

}  // namespace
}  // namespace zc::test
