// Calls forwarded to another machine's core, against a fake line: the test reads what the core
// writes to the link and answers as the other core would, through complete_reply.
#include "remote/forward.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "api/response.hpp"
#include "runtime/read.hpp"
#include "wire/frame.hpp"
#include "server/dispatch.hpp"
#include "support/io_thread.hpp"
#include "support/json_path.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zc::remote {
namespace {

using namespace std::chrono_literals;

// ---- the fake other end -------------------------------------------------------------------------

struct FakeLine {
  // The link the code under test writes through. A test answers by passing this same object to
  // complete_reply, which looks up the waiting call in its pending map.
  std::shared_ptr<CoreLink> link;
  // Holds what the link has written but the test has not read yet. Destroying this receiver ends
  // the line, which one test does on purpose.
  runtime::QueueReceiver<std::string> frames;
};

// Builds a link as if the other core had just sent its hello with these features. The default list
// includes shell, so runs without an argv are not refused, and a test that wants an older core
// passes a shorter list. Each call makes a fresh link, whose request ids start again at 2.
FakeLine fake_line(std::vector<std::string> features = {"shell", "resize_notifications", "automatic_input"}) {
  auto [tx, rx] = runtime::queue<std::string>();
  json::Value hello = json::Value::object();
  json::Value& list = hello.set("features", json::Value::array());
  for (std::string& f : features) list.push(std::move(f));
  return {CoreLink::make(std::move(tx), hello), std::move(rx)};
}

// One frame taken apart, so that tests can check the header fields and the body separately.
struct Written {
  uint32_t channel = 0;
  uint8_t kind = 0;
  std::string payload;
  json::Value message;  // channel 0 DATA only
};

// Waits for one queue item and decodes it as one whole frame: the header is at the front, the
// payload is the rest, and the two must agree on the length. The limit keeps a missing frame from
// hanging the test; nullopt means that nothing came in time or that the queue was closed. Pass 0ms
// when the frame must already be there.
std::optional<Written> next_frame(runtime::QueueReceiver<std::string>& rx, std::chrono::milliseconds limit = 10s) {
  auto [got, bytes] = rx.receive_blocking(runtime::Clock::now() + limit);
  if (got != runtime::Got::Value) return std::nullopt;
  wire::FrameHeader h = wire::decode_header(*bytes);
  Written w{h.channel, h.kind, bytes->substr(wire::kHeaderBytes), {}};
  EXPECT_EQ(w.payload.size(), h.length);
  if (w.channel == 0 && w.kind == 0) {
    auto parsed = json::parse(w.payload);
    EXPECT_TRUE(parsed) << w.payload;
    if (parsed) w.message = std::move(*parsed);
  }
  return w;
}

// The next request on the line, which must come.
json::Value next_request(FakeLine& line) {
  // A missing frame is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. The caller then goes on with a null message, so later checks fail as well.
  auto w = next_frame(line.frames);
  EXPECT_TRUE(w);
  return w ? w->message : json::Value();
}

// Text that is not JSON fails the test and yields null, so a typing error in a test's literal
// shows up here with the text printed.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Copies the id out of the request, since complete_reply finds the waiting call by that id alone.
json::Value reply(const json::Value& request, json::Value result) {
  return api::response(zc::test::member_at(request, {"id"}), std::move(result));
}
json::Value error_reply(const json::Value& request, RpcError e) {
  return api::response(zc::test::member_at(request, {"id"}), fail(std::move(e)));
}

std::string method_of(const json::Value& request) { return zc::test::string_at(request, {"method"}); }
// The reference points into the request, so the request must outlive it; a temporary must not be
// passed if the result is kept. With no params it refers to a shared static null instead.
const json::Value& params_of(const json::Value& request) {
  static const json::Value none;
  const json::Value* p = zc::test::find_at(request, {"params"});
  return p ? *p : none;
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// ---- the fixture ------------------------------------------------------------------------------

struct Forward : test::RuntimeFixture {
  // Runs the coroutines under test on a thread of its own, which leaves the test thread free to
  // block on the fake line and on futures.
  test::IoThread io;
  api::Machine b;
  // The value ZC_READY_MS had before the test, or nullopt when it was not set. TearDown uses it to
  // put the variable back.
  std::optional<std::string> ready_before;

  void SetUp() override {
    test::RuntimeFixture::SetUp();
    // Deadlines depend on per-method facts, which the runtime reaches through this pointer, so it
    // must be set before a test asks for the facts of a method.
    rt->method_facts = &server::method_facts;
    // The variable changes the deadline of terminal.run: the table below expects 90 s, while a
    // value of 1500 gives 31.5 s. A value inherited from the shell would therefore break the
    // tests, so it is saved and removed.
    if (const char* r = std::getenv("ZC_READY_MS")) ready_before = r;
    ::unsetenv("ZC_READY_MS");
    b.name = "b";
    b.target = "b";
    b.id = "b-id";
    b.host = "b";
    b.version = "0.1.0";
    // A second known machine, there so that an address with the prefix other-id can be turned into
    // one with the name other. It differs from b in name and id alone.
    api::Machine other = b;
    other.name = "other";
    other.id = "other-id";
    auto s = rt->lock();
    s->machines = {b, other};
    io.start();
  }
  void TearDown() override {
    // The I/O thread is stopped before the environment is written, because setenv must not run
    // while another thread may be reading the environment.
    io.stop();
    if (ready_before) ::setenv("ZC_READY_MS", ready_before->c_str(), 1);
  }

  // Replaces the whole config file. The deadline functions are handed the file's path, so new text
  // counts from the next call without a restart.
  void settings(const std::string& toml) { test::write_file(rt->paths.config_file, toml); }

  void set_state(LinkState st) {
    {
      // The lock ends with this block, before the notify below, so a call woken by the change can
      // take it at once and read the new state.
      auto s = rt->lock();
      state(*s).links[b.id] = std::move(st);
    }
    rt->changed.notify();
  }
  void connect(const FakeLine& line) { set_state(Connected{line.link}); }

  // The line drops: the session forgets every pending request and the machine is dialled again.
  void lose(FakeLine& line) {
    // The state changes before the pending entries go. Clearing an entry destroys its sender,
    // which wakes the call with a lost-line error; a long call then looks at the link state, and
    // must not find the dead link still marked as connected.
    set_state(Connecting{});
    std::lock_guard lk(line.link->pending_mu);
    line.link->pending.clear();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    // With use_future the coroutine starts on the I/O thread and its result, or an exception it
    // throws, is kept in the future until the test asks.
    return asio::co_spawn(io.io, std::move(a), asio::use_future);
  }

  // The same, ended from outside at its current wait as a request task is when its caller goes.
  template <class T>
  std::future<T> start(asio::awaitable<T> a, asio::cancellation_signal& stop) {
    // The slot belongs to the signal, so the signal must stay alive until the coroutine has ended.
    return asio::co_spawn(io.io, std::move(a), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }
  void abort(asio::cancellation_signal& stop) {
    // Cancellation signals are not thread-safe, so the emit is posted to the thread that runs the
    // coroutine. The type is terminal because a coroutine started with co_spawn reacts to that
    // type alone by default. The lambda holds a reference, so the caller keeps the signal alive
    // until the call is done.
    asio::post(io.io, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  }

  // Takes the full path, in which a long call may outlast a lost line and pick up again on the
  // next link.
  std::future<Result<json::Value>> forward(std::string method, std::string params) {
    return start(forward_call(rt, b, std::move(method), parse(params)));
  }
  // Makes a single attempt, with no resuming after a lost line, for tests of how one request is
  // prepared and its answer treated.
  std::future<Result<json::Value>> once(std::string method, std::string params) {
    return start(call_once(rt, b, std::move(method), parse(params)));
  }

  // Waits up to 20 s and fails the test if the call is still running; get() then blocks until it
  // ends. It also empties the future, so use it once per call.
  static Result<json::Value> outcome(std::future<Result<json::Value>>& f) {
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }
};

// ---- deadlines ----------------------------------------------------------------------------------

TEST_F(Forward, CallDeadlinesFollowTheMethodTheParamsAndTheSettings) {
  // The wanted seconds are sums on top of the machine timeout, 30 by default. For machine.exec, 95
  // is 30 + 60 + 5 and the given timeout is held between 0 and 600: 1000 gives 30 + 600 + 5 = 635,
  // and -5 gives 35. A wait adds 180 by default and at most 86400. A run adds 60 for readiness,
  // plus the wait time when wait is the boolean true: 30 + 60 + 10 = 100.
  struct Case {
    const char* settings;
    const char* method;
    const char* params;
    double want;
  } cases[] = {
      {"", "terminal.get", "{}", 30},
      {"", "machine.exec", "{}", 95},
      {"", "machine.exec", R"({"timeout": 1000})", 635},
      {"", "machine.exec", R"({"timeout": -5})", 35},
      {"", "machine.exec", R"({"timeout": 1.5})", 36.5},
      {"", "machine.exec", R"({"timeout": "10"})", 95},
      {"", "terminal.wait", "{}", 210},
      {"", "terminal.wait", R"({"timeout": 300})", 330},
      {"", "terminal.wait", R"({"timeout": 100000})", 86430},
      {"", "terminal.run", "{}", 90},
      {"", "terminal.run", R"({"wait": true})", 270},
      {"", "terminal.run", R"({"wait": true, "timeout": 10})", 100},
      {"", "terminal.run", R"({"wait": "yes", "timeout": 10})", 90},
      {"", "terminal.attach", R"({"timeout": 10, "wait": true})", 30},
      {"", "terminal.send", R"({"timeout": 10})", 30},
      {"wait_timeout = 20\n", "terminal.send", R"({"wait": true})", 50},
      {"wait_timeout = 20\n", "terminal.send", R"({"wait": true, "timeout": 5})", 35},
      {"wait_timeout = 20\n", "terminal.send", "{}", 30},
      {"", "terminal.wait", "[1, 2]", 210},
      {"", "terminal.wait", "null", 210},
      {"machine_timeout = 2.5\n", "terminal.get", "{}", 2.5},
      {"machine_timeout = 2.5\n", "machine.exec", "{}", 67.5},
      {"machine_timeout = 0\n", "terminal.get", "{}", 30},
      {"machine_timeout = -4\n", "terminal.get", "{}", 30},
      {"machine_timeout = inf\n", "terminal.get", "{}", 30},
      {"machine_timeout = nan\n", "terminal.get", "{}", 30},
      {"machine_timeout = \"7\"\n", "terminal.get", "{}", 30},  // a file the reader refuses
      {"not toml at all [[[\n", "terminal.get", "{}", 30},
  };
  // The settings are written for every case, even when empty, so that no case runs with the file
  // of the one before it. A value of the wrong type or out of range counts as not given, as "10"
  // for machine.exec does.
  for (const Case& c : cases) {
    settings(c.settings);
    EXPECT_NEAR(seconds(call_deadline(rt->paths.config_file, facts_of(*rt, c.method), parse(c.params))), c.want, 1e-6)
        << c.settings << " " << c.method << " " << c.params;
  }
}

TEST_F(Forward, ARunsDeadlineCarriesTheReadinessBudget) {
  ::setenv("ZC_READY_MS", "1500", 1);
  // The budget is in milliseconds and replaces the default 60 s: 30 + 1.5 = 31.5. The plain wait
  // in the next check has no readiness part, so it stays at 30 + 180 = 210.
  EXPECT_NEAR(seconds(call_deadline(rt->paths.config_file, facts_of(*rt, "terminal.run"), parse("{}"))), 31.5, 1e-6);
  EXPECT_NEAR(seconds(call_deadline(rt->paths.config_file, facts_of(*rt, "terminal.wait"), parse("{}"))), 210, 1e-6);
}

TEST_F(Forward, AHugeMachineTimeoutStillGivesADeadlineTheClockCanHold) {
  // A 64-bit count of nanoseconds ends near 292 years, about 9.2e9 seconds, so 1e300 has to be
  // capped before it is converted.
  settings("machine_timeout = 1e300\n");
  auto d = call_deadline(rt->paths.config_file, facts_of(*rt, "terminal.wait"), parse("{}"));
  EXPECT_GT(d, std::chrono::hours(24 * 365));
  // The cap must leave room for the current time as well: a deadline that wrapped around would lie
  // in the past and end the call at once.
  EXPECT_GT(runtime::Clock::now() + d, runtime::Clock::now());
  EXPECT_GT(machine_timeout(rt->paths.config_file), std::chrono::hours(24 * 365));
  // The wait's own time is added to the capped value, and this sum must not overflow and come out
  // smaller than the machine timeout alone.
  EXPECT_LE(machine_timeout(rt->paths.config_file), d);
}

TEST(MachineTimeout, AFileThatCannotBeReadCountsAsNoSettings) {
  test::TempDir dir;
  // Opening or reading a folder as a file fails in another way than a missing path does, so both
  // are tried; each must give the default 30 s.
  EXPECT_EQ(machine_timeout(dir.path()), 30s);  // a folder, not a file
  EXPECT_EQ(machine_timeout(dir.path() + "/missing.toml"), 30s);
  test::write_file(dir.path() + "/config.toml", "machine_timeout = 4\n");
  EXPECT_EQ(machine_timeout(dir.path() + "/config.toml"), 4s);
}

// ---- addresses ----------------------------------------------------------------------------------

TEST_F(Forward, AnswersGetTheAddressRuleAtAnyDepth) {
  // Covers the cases one by one: a bare t7 belongs to b and gains its name, a prefix that means
  // this core is taken off, a known machine's id becomes its name, and an unknown prefix stays.
  // The title holds the same text as the address but is not an address key, so it is left alone,
  // as is a null.
  json::Value in = parse(R"({
    "address": "t7", "parent": "core/t1", "from": "core-id/t2", "removed": "alias/t3",
    "terminal": "other-id/t4", "title": "t7",
    "terminals": [{"address": "t9", "parent": "elsewhere/t1", "labels": {"terminal": "t5"}}],
    "wait": {"terminal": "t8", "status": 3, "address": null}
  })");
  json::Value want = parse(R"({
    "address": "b/t7", "parent": "t1", "from": "t2", "removed": "t3",
    "terminal": "other/t4", "title": "t7",
    "terminals": [{"address": "b/t9", "parent": "elsewhere/t1", "labels": {"terminal": "b/t5"}}],
    "wait": {"terminal": "b/t8", "status": 3, "address": null}
  })");
  // The set names further prefixes that mean this core. With alias in it, alias/t3 becomes t3,
  // just as core/t1 and core-id/t2 lose theirs.
  EXPECT_EQ(rewrite_value(*rt, "b", {"alias"}, in), want);
  json::Value without_alias = rewrite_value(*rt, "b", {}, in);
  // Without the alias the prefix is that of an unknown machine, so the address passes through
  // untouched.
  EXPECT_EQ(without_alias.find("removed")->as_string(), "alias/t3");
  EXPECT_EQ(rewrite_value(*rt, "b", {}, json::Value("t7")), json::Value("t7"));  // not under a key
}

// Each case edits the params in place. Only the boolean true is turned to false, and the other
// fields stay, as cols does; the string "true", a missing field and params that are not an object
// are left as they were.
TEST(StripResizeNotifications, OnlyATrueRequestOverALinkWithoutTheFeatureIsTurnedOff) {
  struct Case {
    std::vector<std::string> features;
    const char* params;
    const char* want;
  } cases[] = {
      {{}, R"({"resize_notifications": true, "cols": 80})", R"({"resize_notifications": false, "cols": 80})"},
      {{"shell"}, R"({"resize_notifications": true})", R"({"resize_notifications": false})"},
      {{"resize_notifications"}, R"({"resize_notifications": true})", R"({"resize_notifications": true})"},
      {{}, R"({"resize_notifications": false})", R"({"resize_notifications": false})"},
      {{}, R"({"resize_notifications": "true"})", R"({"resize_notifications": "true"})"},
      {{}, R"({"cols": 80})", R"({"cols": 80})"},
      {{}, "[true]", "[true]"},
  };
  for (const Case& c : cases) {
    FakeLine line = fake_line(c.features);
    json::Value params = parse(c.params);
    strip_resize_notifications(*line.link, params);
    EXPECT_EQ(params, parse(c.want)) << c.params;
  }
}

// ---- one request --------------------------------------------------------------------------------

TEST_F(Forward, ARequestGetsItsReplysResultOrItsErrorUnchanged) {
  FakeLine line = fake_line();
  // The request has to be running before the test waits for its frame, as next_request blocks this
  // thread.
  auto f = start(request(line.link, "b", "terminal.get", parse(R"({"terminal":"t1"})"), 10s));
  json::Value req = next_request(line);
  // The whole message is compared, so a field added to the envelope fails here too. The first id
  // on a fresh link is 2.
  EXPECT_EQ(req, parse(R"({"jsonrpc":"2.0","id":2,"method":"terminal.get","params":{"terminal":"t1"}})"));
  complete_reply(*line.link, reply(req, parse(R"({"address":"t1"})")));
  EXPECT_EQ(outcome(f), parse(R"({"address":"t1"})"));

  auto g = start(request(line.link, "b", "terminal.get", parse("{}"), 10s));
  req = next_request(line);
  EXPECT_EQ(*req.find("id"), json::Value(3));
  // A code and kind this core does not know must still come through with message and hint intact,
  // so the error is compared as a whole.
  RpcError theirs{-32099, "their_kind", "their message", "their hint"};
  complete_reply(*line.link, error_reply(req, theirs));
  auto e = outcome(g);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), theirs);

  auto h = start(request(line.link, "b", "terminal.get", parse("{}"), 10s));
  req = next_request(line);
  // Built by hand because the reply has neither a result nor an error. The call succeeds with
  // null.
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":)" + json::write(*req.find("id")) + "}"));
  EXPECT_EQ(outcome(h), json::Value());

  // complete_reply and the requests share this map across threads, so the tests look at it under
  // its mutex as well.
  std::lock_guard lk(line.link->pending_mu);
  EXPECT_TRUE(line.link->pending.empty());
  EXPECT_FALSE(line.frames.try_receive());  // nothing cancelled: every request was answered
}

TEST_F(Forward, ADeadlineThatPassesCancelsTheRequestThereAndALateReplyIsDropped) {
  FakeLine line = fake_line();
  // The short deadline is the one meant to pass; the fake core leaves the request unanswered until
  // then.
  auto f = start(request(line.link, "b", "terminal.wait", parse("{}"), 50ms));
  json::Value req = next_request(line);
  auto e = outcome(f);
  ASSERT_FALSE(e);
  // The message gives whole seconds, so 50 ms reads as 0 s.
  EXPECT_EQ(e.error(), RpcError::app("unavailable", "b didn't answer within 0 s",
                                     "it may be busy or stuck; zc machine ls shows its line"));
  json::Value cancel = next_request(line);
  // The cancel is a notification: it has no id of its own and names the request it ends, id 2, in
  // its params.
  EXPECT_EQ(cancel, parse(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":2}})"));
  complete_reply(*line.link, reply(req, parse("{}")));  // too late: nobody waits
  std::lock_guard lk(line.link->pending_mu);
  EXPECT_TRUE(line.link->pending.empty());
}

TEST_F(Forward, ACallerThatGoesAwayCancelsTheRequestThere) {
  FakeLine line = fake_line();
  asio::cancellation_signal stop;
  // With 600 s allowed, the call can end within the 20 s below only through the abort, not through
  // its deadline.
  auto f = start(request(line.link, "b", "terminal.wait", parse("{}"), 600s), stop);
  json::Value req = next_request(line);
  abort(stop);
  // Waits without calling get(), because a coroutine ended by cancellation may have stored an
  // exception instead of a result.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(next_request(line), parse(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":2}})"));
  std::lock_guard lk(line.link->pending_mu);
  EXPECT_TRUE(line.link->pending.empty());
}

TEST_F(Forward, ALongCallEndedWhileItWaitsForTheLineEndsThere) {
  FakeLine first = fake_line();
  connect(first);
  asio::cancellation_signal stop;
  // Without a timeout this wait may run for 30 + 180 = 210 s, so ending within 20 s shows that the
  // abort reached it.
  auto f = start(forward_call(rt, b, "terminal.wait", parse(R"({"terminal":"t3"})")), stop);
  (void)next_request(first);
  // The state is set first and the entries cleared after, in the order lose() uses, but here the
  // link stays down waiting for a login, so the call can only wait for it.
  set_state(NeedsLogin{1});
  {
    std::lock_guard lk(first.link->pending_mu);
    first.link->pending.clear();
  }
  abort(stop);
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
}

TEST_F(Forward, ALineLostDuringTheCallFailsItAtOnceWithoutACancel) {
  FakeLine line = fake_line();
  auto f = start(request(line.link, "b", "terminal.get", parse("{}"), 600s));
  (void)next_request(line);
  {
    // Dropping the entry destroys its sender. The request sees that as a lost line and ends at
    // once, long before its 600 s are over.
    std::lock_guard lk(line.link->pending_mu);
    line.link->pending.clear();
  }
  auto e = outcome(f);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RpcError::app("unavailable", "lost the line to b during the call",
                                     "it may have happened there; check, then retry"));
  // A cancel would have no line to travel on, so none may be written.
  EXPECT_FALSE(line.frames.try_receive());
}

TEST_F(Forward, ALinkWhoseLineHasEndedFailsTheCallAtOnce) {
  // Moving the receiver into a local destroys it at the closing brace. The request then has
  // nowhere to write, and must fail and take its pending entry out again.
  FakeLine line = fake_line();
  { auto gone = std::move(line.frames); }
  auto f = start(request(line.link, "b", "terminal.get", parse("{}"), 600s));
  auto e = outcome(f);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "lost the line to b during the call");
  std::lock_guard lk(line.link->pending_mu);
  EXPECT_TRUE(line.link->pending.empty());
}

TEST_F(Forward, ARequestOfSixteenMebibytesIsSentAndOneByteMoreIsRefused) {
  FakeLine line = fake_line();
  // The same message with empty params measures the envelope, and the rest of 16 * 1024 * 1024 =
  // 16777216 bytes is left for the string. The letter x needs no escape, so each one adds exactly
  // one byte.
  json::Value probe = parse(R"({"jsonrpc":"2.0","id":2,"method":"m","params":""})");
  const size_t room = 16777216 - json::write(probe).size();

  auto f = start(request(line.link, "b", "m", json::Value(std::string(room, 'x')), 10s));
  auto sent = next_frame(line.frames);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload.size(), 16777216u);
  complete_reply(*line.link, reply(sent->message, json::Value(true)));
  EXPECT_EQ(outcome(f), json::Value(true));

  // The next id (3) is as long as 2, so one more byte of params makes one byte too many.
  auto g = start(request(line.link, "b", "m", json::Value(std::string(room + 1, 'x')), 10s));
  auto e = outcome(g);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RpcError::invalid(kInvalidParamsCode, "invalid_params", "too big to send to b (16 MB at most)"));
  EXPECT_EQ(e.error().hint, "see `zc schema`");
  // The size is checked before anything goes on the line, so the refusal leaves neither a frame
  // nor a pending entry.
  EXPECT_FALSE(line.frames.try_receive());
  std::lock_guard lk(line.link->pending_mu);
  EXPECT_TRUE(line.link->pending.empty());
}

// ---- replies --------------------------------------------------------------------------------------

struct Replies : ::testing::Test {
  // complete_reply needs only the link, so these tests run without a runtime or an I/O thread and
  // feed it replies directly.
  FakeLine line = fake_line();

  // Registers a waiting call as a real request would, under an id the test picks. The target, for
  // attaches, tells which local connection and channel should get the stream. The receiver comes
  // from a structured binding, which is not moved implicitly, so the std::move in the return is
  // needed.
  runtime::OneshotReceiver<json::Value> expect(uint64_t id, PendingEntry::Kind kind, RelayTarget target = {}) {
    auto [tx, rx] = runtime::oneshot<json::Value>();
    std::lock_guard lk(line.link->pending_mu);
    line.link->pending[id] = PendingEntry{std::move(tx), kind, std::move(target)};
    return std::move(rx);
  }
  // The deadline is the present moment, so this takes a reply that is already there and does not
  // wait. That is enough, as complete_reply runs on this same thread.
  std::optional<json::Value> got(runtime::OneshotReceiver<json::Value>& rx) {
    auto [g, v] = rx.receive_blocking(runtime::Clock::now());
    return g == runtime::Got::Value ? v : std::nullopt;
  }
};

TEST_F(Replies, AReplyCompletesItsEntryOnceAndOthersAreDropped) {
  auto rx = expect(5, PendingEntry::Kind::Plain);
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":"5","result":1})"));   // not a number
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":-5,"result":1})"));
  // An id must be a non-negative whole number: 5.0 does not match entry 5, although the two are
  // numerically equal.
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":5.0,"result":1})"));
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":6,"result":1})"));     // nobody waits
  complete_reply(*line.link, parse(R"([1])"));
  // None of the replies above may use up the entry; the next one, with the right id, still has to
  // reach it.
  EXPECT_FALSE(got(rx));
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":5,"result":"first"})"));
  // The first reply took the entry out of the map, so this one finds nobody waiting.
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":5,"result":"second"})"));
  EXPECT_EQ(got(rx), parse(R"({"jsonrpc":"2.0","id":5,"result":"first"})"));
  std::lock_guard lk(line.link->streams_mu);
  EXPECT_TRUE(line.link->streams.empty());
}

TEST_F(Replies, AnAttachReplyMapsItsRemoteStreamToTheLocalViewer) {
  auto output = std::make_shared<wire::ConnectionOutput>();
  // Three entries tell apart what makes a stream: 7 is an attach that succeeds, 8 has a channel in
  // its result but is a plain call, and 9 is an attach that fails. Just the first may leave an
  // entry in streams.
  auto rx = expect(7, PendingEntry::Kind::Attach, RelayTarget{output, 12});
  auto plain = expect(8, PendingEntry::Kind::Plain);
  auto failed = expect(9, PendingEntry::Kind::Attach, RelayTarget{output, 13});
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":7,"result":{"channel":4,"resize_notifications":false}})"));
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":8,"result":{"channel":5}})"));
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"gone"}})"));
  EXPECT_EQ(got(rx), parse(R"({"jsonrpc":"2.0","id":7,"result":{"channel":4,"resize_notifications":false}})"));
  EXPECT_TRUE(got(plain));
  EXPECT_TRUE(got(failed));
  {
    std::lock_guard lk(line.link->streams_mu);
    ASSERT_EQ(line.link->streams.size(), 1u);
    // The key is the channel on the remote side, 4; the value is the local connection and its own
    // channel, 12. Output that arrives on 4 can then be passed on to that viewer.
    EXPECT_EQ(line.link->streams.at(4).connection, output);
    EXPECT_EQ(line.link->streams.at(4).channel, 12u);
  }
  // For an attach that did not need resize notifications, a false in the reply is fine, so no
  // CLOSE is sent.
  EXPECT_FALSE(line.frames.try_receive());
}

TEST_F(Replies, AnAttachThatLostResizeNotificationsIsClosedThereAndFailsHere) {
  auto output = std::make_shared<wire::ConnectionOutput>();
  // This kind marks an attach whose viewer depends on resize notifications, so the same reply that
  // was accepted for a plain attach must now fail.
  auto rx = expect(7, PendingEntry::Kind::AttachNeedsResize, RelayTarget{output, 12});
  auto kept = expect(8, PendingEntry::Kind::AttachNeedsResize, RelayTarget{output, 13});
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":7,"result":{"channel":4,"resize_notifications":false}})"));
  complete_reply(*line.link, parse(R"({"jsonrpc":"2.0","id":8,"result":{"channel":6,"resize_notifications":true}})"));

  auto answer = got(rx);
  ASSERT_TRUE(answer);
  // The caller gets an error under the original id in place of the other core's success.
  EXPECT_EQ(*answer, api::response(json::Value(7), fail(RpcError::app("unavailable", "resize notifications lost",
                                                                       "attach again"))));
  // complete_reply has already queued the CLOSE by the time it returns, so there is nothing to
  // wait for.
  auto close = next_frame(line.frames, 0ms);
  ASSERT_TRUE(close);
  // The CLOSE goes to the other core's channel number, 4, because the stream is open there; 12 has
  // a meaning on this side only.
  EXPECT_EQ(close->channel, 4u);
  EXPECT_EQ(close->kind, static_cast<uint8_t>(wire::FrameKind::CLOSE));
  EXPECT_EQ(close->payload, "");
  EXPECT_TRUE(got(kept));
  std::lock_guard lk(line.link->streams_mu);
  ASSERT_EQ(line.link->streams.size(), 1u);
  EXPECT_EQ(line.link->streams.at(6).channel, 13u);
}

// ---- the link ------------------------------------------------------------------------------------

TEST_F(Forward, TheLinkStateDecidesWhatACallMeets) {
  // A link that is still connecting is waited for, so a short timeout keeps those cases quick.
  settings("machine_timeout = 0.05\n");
  struct Case {
    // No value means the map has no entry for b at all, which must read the same as still
    // connecting.
    std::optional<LinkState> state;
    RpcError want;
  } cases[] = {
      {std::nullopt, RpcError::app("unavailable", "still connecting to b", "try again in a moment")},
      {Connecting{}, RpcError::app("unavailable", "still connecting to b", "try again in a moment")},
      {NeedsLogin{5}, RpcError::app("unavailable", "b needs a login typed by a person",
                                    "set up its SSH keys, then: zc machine login b")},
      {NeedsUpdate{5}, RpcError::app("needs_update", "b's zc speaks another protocol generation",
                                     "zc machine update b")},
      {Unreachable{"ssh: connect to host b port 22: Connection refused", 5},
       RpcError::app("unavailable", "b is unreachable: ssh: connect to host b port 22: Connection refused",
                     "zc machine ls shows when it comes back")},
  };
  for (const Case& c : cases) {
    {
      auto s = rt->lock();
      // Removes the previous case's state first, since a case without a state adds nothing of its
      // own.
      state(*s).links.erase(b.id);
      if (c.state) state(*s).links[b.id] = *c.state;
    }
    auto f = start(check_link(rt, b));
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST_F(Forward, ACallWaitsForALinkThatComesUpWithinTheMachineTimeout) {
  set_state(Connecting{});
  auto f = once("terminal.get", R"({"terminal":"t1"})");
  // Still waiting after 100 ms shows that a connecting link does not fail the call at once; the
  // default machine timeout is 30 s.
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  FakeLine line = fake_line();
  connect(line);
  json::Value req = next_request(line);
  EXPECT_EQ(method_of(req), "terminal.get");
  complete_reply(*line.link, reply(req, parse(R"({"address":"t1"})")));
  // The other core answers with t1, which means its own terminal; call_once hands it back as b/t1.
  EXPECT_EQ(outcome(f), parse(R"({"address":"b/t1"})"));
}

// ---- one attempt --------------------------------------------------------------------------------

TEST_F(Forward, ARunDiesWithItsParentUnlessItOutlivesIt) {
  FakeLine line = fake_line();
  connect(line);
  // The flag is set from outlive_parent alone: the boolean true gives false, and anything else
  // gives true. What the caller put in die_with_parent is overwritten, as the last case shows.
  struct Case {
    const char* params;
    bool want;
  } cases[] = {
      {R"({"argv":["ls"]})", true},
      {R"({"argv":["ls"],"die_with_parent":false})", true},
      {R"({"argv":["ls"],"outlive_parent":false})", true},
      {R"({"argv":["ls"],"outlive_parent":"true"})", true},
      {R"({"argv":["ls"],"outlive_parent":true,"die_with_parent":true})", false},
  };
  for (const Case& c : cases) {
    auto f = once("terminal.run", c.params);
    json::Value req = next_request(line);
    EXPECT_EQ(*params_of(req).find("die_with_parent"), json::Value(c.want)) << c.params;
    complete_reply(*line.link, reply(req, parse(R"({"address":"t1"})")));
    EXPECT_TRUE(outcome(f));
  }
}

TEST_F(Forward, ARunThatNeedsTheShellThereNeedsACoreThatOffersIt) {
  // A core without shell in its hello cannot choose a shell for a run, so a run is sent there only
  // with its own non-empty argv list and no line.
  FakeLine line = fake_line({"resize_notifications"});
  connect(line);
  const RpcError older = RpcError::app("needs_update", "b's zc is older and can't pick its own shell",
                                       "zc machine update b");
  for (const char* params : {R"({"line":"ls | wc"})", R"({"argv":[]})", R"({})", R"({"argv":"ls"})",
                             R"({"argv":["ls"],"line":"ls"})"}) {
    auto f = once("terminal.run", params);
    auto e = outcome(f);
    ASSERT_FALSE(e) << params;
    EXPECT_EQ(e.error(), older) << params;
    // The refusal happens on this side, before a frame is written.
    EXPECT_FALSE(line.frames.try_receive()) << params;
  }
  // A line of null counts as no line, so this run goes through even to the older core.
  auto f = once("terminal.run", R"({"argv":["ls"],"line":null})");
  json::Value req = next_request(line);
  EXPECT_EQ(method_of(req), "terminal.run");
  complete_reply(*line.link, reply(req, parse(R"({"address":"t1"})")));
  EXPECT_TRUE(outcome(f));
}

TEST_F(Forward, TheOtherCoresErrorsComeBackUnchangedButAnUnknownMethodAsksForAnUpdate) {
  FakeLine line = fake_line();
  connect(line);
  auto f = once("terminal.keys", R"({"terminal":"t1"})");
  json::Value req = next_request(line);
  complete_reply(*line.link, error_reply(req, RpcError::invalid(kUnknownMethodCode, "unknown_method", "no such method")));
  auto e = outcome(f);
  ASSERT_FALSE(e);
  // Only the unknown-method code is translated, because it means that the other zc lacks the
  // method and an update helps. The error below keeps its code, text and hint.
  EXPECT_EQ(e.error(), RpcError::app("needs_update", "b's zc is older and has no terminal.keys", "zc machine update b"));

  auto g = once("terminal.get", R"({"terminal":"t9"})");
  req = next_request(line);
  RpcError theirs = RpcError::app("not_found", "t9 was removed", "see `zc ls --all`");
  complete_reply(*line.link, error_reply(req, theirs));
  auto e2 = outcome(g);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error(), theirs);
}

TEST_F(Forward, DocAnswersKeepTheirAddressesAndOthersAreRewritten) {
  FakeLine line = fake_line();
  connect(line);
  // A doc answer can carry the caller's own data, where a key such as parent need not be an
  // address, so doc methods skip the rewriting. Other answers get it: t7 becomes b/t7, and
  // core-id/t7, which is on this core, becomes t7.
  struct Case {
    const char* method;
    const char* answer;
    const char* want;
  } cases[] = {
      {"doc.get", R"({"terminal":"t7","value":{"parent":"t1"}})", R"({"terminal":"t7","value":{"parent":"t1"}})"},
      {"doc.set", R"({"address":"t7"})", R"({"address":"t7"})"},
      {"terminal.get", R"({"address":"t3","parent":"t7"})", R"({"address":"b/t3","parent":"b/t7"})"},
      {"terminal.get", R"({"address":"t3","parent":"core-id/t7"})", R"({"address":"b/t3","parent":"t7"})"},
  };
  for (const Case& c : cases) {
    auto f = once(c.method, "{}");
    json::Value req = next_request(line);
    complete_reply(*line.link, reply(req, parse(c.answer)));
    EXPECT_EQ(outcome(f), parse(c.want)) << c.method << " " << c.answer;
  }
}

TEST_F(Forward, ARunStartedThereForALocalParentAddsTheMachineToItsAfarOnce) {
  // The two local terminals are t1 and t2, the ones the cases below name as core-id/t1 and
  // core-id/t2.
  uint32_t t1 = add();
  uint32_t t2 = add();
  FakeLine line = fake_line();
  connect(line);
  // The second argument is the other core's answer. A local terminal is marked only when the
  // parent it reports is the one the run was sent with.
  auto run = [&](const char* params, const char* answer) {
    auto f = once("terminal.run", params);
    json::Value req = next_request(line);
    complete_reply(*line.link, reply(req, parse(answer)));
    EXPECT_TRUE(outcome(f));
  };
  run(R"({"argv":["ls"],"caller":"core-id/t1"})", R"({"address":"t4","parent":"core-id/t1"})");
  // The set holds the machine's id rather than its name, and a second run on the same machine
  // leaves it with one entry.
  EXPECT_EQ(record(t1)->afar, std::set<std::string>{"b-id"});
  run(R"({"argv":["ls"],"caller":"core-id/t1"})", R"({"address":"t5","parent":"core-id/t1"})");
  EXPECT_EQ(record(t1)->afar, std::set<std::string>{"b-id"});

  // A parent the run did not send, one on that machine, and one this registry does not hold.
  run(R"({"argv":["ls"],"caller":"core-id/t1"})", R"({"address":"t6","parent":"core-id/t2"})");
  // A bare t2 as parent means b's own t2, so the local terminal with the same number must not be
  // marked.
  run(R"({"argv":["ls"],"parent":"t2","caller":"core-id/t2"})", R"({"address":"t7","parent":"t2"})");
  run(R"({"argv":["ls"],"caller":"core-id/t9"})", R"({"address":"t8","parent":"core-id/t9"})");
  EXPECT_TRUE(record(t2)->afar.empty());

  // `parent` wins over `caller`.
  run(R"({"argv":["ls"],"parent":"core/t2","caller":"core-id/t1"})", R"({"address":"t9","parent":"core-id/t2"})");
  // The run named the parent as core/t2 and the answer as core-id/t2. Both mean the same local
  // terminal, so the comparison has to look past the spelling of the prefix.
  EXPECT_EQ(record(t2)->afar, std::set<std::string>{"b-id"});
}

// ---- long calls ----------------------------------------------------------------------------------

TEST_F(Forward, AWaitedRunAcrossALostLineIsFoundByItsLabelAndAnsweredOnce) {
  uint32_t t1 = add();
  FakeLine first = fake_line();
  connect(first);
  auto f = forward("terminal.run", R"({"argv":["make"],"wait":true,"labels":{"team":"x"},"caller":"core-id/t1"})");
  json::Value run = next_request(first);
  ASSERT_EQ(method_of(run), "terminal.run");
  // A waited run gets an extra label with a random token before it is sent. Should the line drop
  // before the answer, this token is what finds the terminal again.
  const json::Value& labels = *params_of(run).find("labels");
  ASSERT_TRUE(labels.find("zc.run") && labels.find("zc.run")->is_string());
  const std::string token = labels.find("zc.run")->as_string();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The caller's own labels stay beside the added one.
  EXPECT_EQ(*labels.find("team"), json::Value("x"));

  lose(first);
  FakeLine second = fake_line();
  connect(second);

  // The first request on the new link is a search for the token, not a second run: the command may
  // already have started, and repeating it would run it twice.
  json::Value list = next_request(second);
  EXPECT_EQ(method_of(list), "terminal.list");
  EXPECT_EQ(params_of(list), parse(R"({"all":true,"labels":{"zc.run":")" + token + R"("}})"));
  // Two matches are given on purpose; the resumed call goes on with the first, t4.
  complete_reply(*second.link, reply(list, parse(R"({"terminals":[{"address":"t4"},{"address":"t5"}]})")));

  json::Value wait = next_request(second);
  EXPECT_EQ(method_of(wait), "terminal.wait");
  EXPECT_EQ(*params_of(wait).find("terminal"), json::Value("t4"));
  // The caller is carried over from the run to the wait that takes its place.
  EXPECT_EQ(*params_of(wait).find("caller"), json::Value("core-id/t1"));
  complete_reply(*second.link, reply(wait, parse(R"({"status":"exited","exit_code":0,"terminal":"t4"})")));

  // The run's own answer was lost, so its parts are gathered afresh: get gives the terminal, the
  // wait its end, and read the output.
  json::Value get = next_request(second);
  EXPECT_EQ(method_of(get), "terminal.get");
  EXPECT_EQ(params_of(get), parse(R"({"terminal":"t4"})"));
  complete_reply(*second.link, reply(get, parse(R"({"address":"t4","parent":"core-id/t1","state":"finished"})")));

  json::Value read = next_request(second);
  EXPECT_EQ(method_of(read), "terminal.read");
  EXPECT_EQ(params_of(read), parse(R"({"terminal":"t4","lines":1000})"));
  complete_reply(*second.link, reply(read, parse(R"({"text":"built\n"})")));

  // The gathered answer is rewritten like a direct one: t4 becomes b/t4, also inside wait, and
  // core-id/t1 becomes t1.
  EXPECT_EQ(outcome(f), parse(R"({"address":"b/t4","parent":"t1","state":"finished",
                                  "wait":{"status":"exited","exit_code":0,"terminal":"b/t4"},"output":"built\n"})"));
  EXPECT_FALSE(second.frames.try_receive());  // no second run
  // The parent is marked on the resumed path as well, although the answer to the run itself never
  // arrived.
  EXPECT_EQ(record(t1)->afar, std::set<std::string>{"b-id"});
}

// A run that comes labelled with a token (a client that resumes it across a restart of its own core
// labelled it) keeps that token, so either side finds the terminal by it; any other value of the
// label is replaced by a fresh token.
TEST_F(Forward, AWaitedRunKeepsTheTokenItComesWith) {
  FakeLine line = fake_line();
  connect(line);
  const std::string token = "0123456789abcdef0123456789abcdef";
  // A token is kept when it is exactly 32 lowercase hex digits. The upper-case one and the one
  // with 33 digits are replaced, and what goes out has the right form in every case.
  struct Case {
    std::string given;
    bool kept;
  } cases[] = {{token, true}, {"x", false}, {"0123456789ABCDEF0123456789ABCDEF", false}, {token + "0", false}};
  for (const Case& c : cases) {
    auto f = forward("terminal.run", R"({"argv":["make"],"wait":true,"labels":{"zc.run":")" + c.given + R"("}})");
    json::Value run = next_request(line);
    const json::Value* sent = params_of(run).find("labels")->find("zc.run");
    ASSERT_TRUE(sent && sent->is_string()) << c.given;
    EXPECT_EQ(sent->as_string() == c.given, c.kept) << c.given;
    EXPECT_EQ(sent->as_string().find_first_not_of("0123456789abcdef"), std::string::npos) << c.given;
    EXPECT_EQ(sent->as_string().size(), 32u) << c.given;
    complete_reply(*line.link, reply(run, parse(R"({"address":"t4"})")));
    EXPECT_TRUE(outcome(f)) << c.given;
  }
}

TEST_F(Forward, AResumedRunWhoseReadFailsHasEmptyOutputAndLongOutputIsCut) {
  for (bool read_fails : {true, false}) {
    FakeLine first = fake_line();
    connect(first);
    auto f = forward("terminal.run", R"({"argv":["make"],"wait":true})");
    (void)next_request(first);
    lose(first);
    FakeLine second = fake_line();
    connect(second);
    json::Value list = next_request(second);
    complete_reply(*second.link, reply(list, parse(R"({"terminals":[{"address":"t1z"}]})")));
    json::Value wait = next_request(second);
    complete_reply(*second.link, reply(wait, parse(R"({"status":"exited"})")));
    json::Value get = next_request(second);
    complete_reply(*second.link, reply(get, parse(R"({"address":"t1z"})")));
    json::Value read = next_request(second);
    // 11 + 60000 = 60011 bytes, more than the output limit, so that cutting has to take place.
    std::string text = "first line\n" + std::string(60000, 'y');
    if (read_fails)
      complete_reply(*second.link, error_reply(read, RpcError::app("not_found", "gone")));
    else
      complete_reply(*second.link, reply(read, json::Value(json::Object{{"text", text}})));
    auto answer = outcome(f);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer->find("wait"), parse(R"({"status":"exited"})"));
    // By this point the run has ended and its result is known, so a failed read costs only the
    // output, which becomes an empty string, and the call still succeeds.
    EXPECT_EQ(*answer->find("output"),
              json::Value(read_fails ? "" : runtime::cut_output(text, *base::parse_address("t1z"))));
    if (!read_fails) {
      EXPECT_TRUE(answer->find("output")->as_string().starts_with("[zc] earlier output cut: zc read t1z --lines 1000\n"));
    }
  }
}

TEST_F(Forward, AWaitedSendAcrossALostLineIsNotTypedAgain) {
  FakeLine first = fake_line();
  connect(first);
  auto f = forward("terminal.send", R"({"terminal":"b/t3","text":"yes","wait":true})");
  json::Value send = next_request(first);
  EXPECT_EQ(method_of(send), "terminal.send");
  lose(first);
  FakeLine second = fake_line();
  connect(second);
  // The text may have reached the terminal before the line went, so typing it again could answer a
  // later prompt. The call goes on with a wait on the same terminal instead.
  json::Value wait = next_request(second);
  EXPECT_EQ(method_of(wait), "terminal.wait");
  EXPECT_EQ(*params_of(wait).find("terminal"), json::Value("t3"));
  // The send came without a caller, and the wait then carries an explicit null.
  EXPECT_EQ(*params_of(wait).find("caller"), json::Value());
  complete_reply(*second.link, reply(wait, parse(R"({"status":"idle","turn":4,"terminal":"t3"})")));
  // The send's own answer never came: the status and turn the wait ended with, and no start told.
  EXPECT_EQ(outcome(f), parse(R"({"started":null,"status":"idle","turn":4,"wait":{"status":"idle","turn":4,"terminal":"b/t3"}})"));
  EXPECT_FALSE(second.frames.try_receive());
}

TEST_F(Forward, AResumedWaitAsksForWhatIsLeftOfTheWholeDeadline) {
  FakeLine first = fake_line();
  connect(first);
  // The deadline for the whole call is 300 + 30 = 330 s and runs on while the line is down. If a
  // tenth of a second has gone by when the link returns, the new wait asks for about 329.9.
  auto f = forward("terminal.wait", R"({"terminal":"t3","timeout":300,"caller":"core-id/t2"})");
  (void)next_request(first);
  lose(first);
  FakeLine second = fake_line();
  connect(second);
  json::Value wait = next_request(second);
  double asked = *params_of(wait).find("timeout")->get_f64();
  EXPECT_LE(asked, 330);
  EXPECT_GT(asked, 300);  // far more than the few moments this took, far less than a fresh 330 + 30
  EXPECT_EQ(*params_of(wait).find("caller"), json::Value("core-id/t2"));
  complete_reply(*second.link, reply(wait, parse(R"({"status":"exited","terminal":"t3"})")));
  EXPECT_EQ(outcome(f), parse(R"({"status":"exited","terminal":"b/t3"})"));
}

TEST_F(Forward, ALineLostAgainDuringTheResumedWaitIsWaitedOutToo) {
  FakeLine first = fake_line();
  connect(first);
  auto f = forward("terminal.wait", R"({"terminal":"t3"})");
  (void)next_request(first);
  lose(first);
  FakeLine second = fake_line();
  connect(second);
  (void)next_request(second);
  // This time the resumed wait is the call that is lost. It must be taken up again on the third
  // link, still under the one deadline set at the start.
  lose(second);
  FakeLine third = fake_line();
  connect(third);
  json::Value wait = next_request(third);
  complete_reply(*third.link, reply(wait, parse(R"({"status":"exited"})")));
  EXPECT_EQ(outcome(f), parse(R"({"status":"exited"})"));
}

TEST_F(Forward, ALongCallWhoseLineIsNotBackByItsDeadlineGetsTheFirstError) {
  settings("machine_timeout = 0.05\n");
  FakeLine first = fake_line();
  connect(first);
  // The whole deadline is 0.2 + 0.05 = 0.25 s, so the test ends soon even though the link stays
  // down.
  auto f = forward("terminal.wait", R"({"terminal":"t3","timeout":0.2})");
  (void)next_request(first);
  lose(first);
  auto e = outcome(f);
  ASSERT_FALSE(e);
  // The caller learns that the call was lost midway and may have taken effect, which matters more
  // than a later report that the link is still connecting.
  EXPECT_EQ(e.error(), RpcError::app("unavailable", "lost the line to b during the call",
                                     "it may have happened there; check, then retry"));
}

TEST_F(Forward, ALongCallRetriesAFailingLinkCheckUntilItsDeadline) {
  settings("machine_timeout = 0.05\n");
  FakeLine first = fake_line();
  connect(first);
  // Here the deadline is 0.3 + 0.05 = 0.35 s. Until then, a link check that fails because of the
  // login does not end the call.
  auto f = forward("terminal.send", R"({"terminal":"t3","text":"y","wait":true,"timeout":0.3})");
  (void)next_request(first);
  set_state(NeedsLogin{1});
  {
    std::lock_guard lk(first.link->pending_mu);
    first.link->pending.clear();
  }
  auto e = outcome(f);
  ASSERT_FALSE(e);
  // The login error met while retrying stays hidden; the call reports the loss that came first.
  EXPECT_EQ(e.error().message, "lost the line to b during the call");
}

TEST_F(Forward, ACallThatCannotBeResumedGetsTheFirstErrorOnceTheLinkIsBack) {
  // Neither call names a terminal, so after the loss there is nothing that a follow-up wait could
  // be pointed at.
  struct Case {
    const char* method;
    const char* params;
  } cases[] = {
      {"terminal.wait", R"({"children":"all"})"},
      {"terminal.send", R"({"text":"y","wait":true})"},
  };
  for (const Case& c : cases) {
    FakeLine first = fake_line();
    connect(first);
    auto f = forward(c.method, c.params);
    (void)next_request(first);
    lose(first);
    FakeLine second = fake_line();
    connect(second);
    auto e = outcome(f);
    ASSERT_FALSE(e) << c.params;
    EXPECT_EQ(e.error().message, "lost the line to b during the call");
    // The new link must stay silent: repeating the send could type its text twice.
    EXPECT_FALSE(second.frames.try_receive());
  }
}

TEST_F(Forward, SimpleCallsAndOtherErrorsOfLongCallsAreOneAttempt) {
  struct Case {
    const char* method;
    const char* params;
  } cases[] = {
      {"terminal.get", R"({"terminal":"t3"})"},
      {"terminal.run", R"({"argv":["ls"]})"},
      {"terminal.send", R"({"terminal":"t3","text":"y"})"},
  };
  for (const Case& c : cases) {
    FakeLine first = fake_line();
    connect(first);
    auto f = forward(c.method, c.params);
    json::Value req = next_request(first);
    if (std::string(c.method) == "terminal.run") {
      EXPECT_EQ(params_of(req).find("labels"), nullptr);  // no run label without a wait
    }
    lose(first);
    FakeLine second = fake_line();
    connect(second);
    auto e = outcome(f);
    ASSERT_FALSE(e) << c.method;
    EXPECT_EQ(e.error().message, "lost the line to b during the call");
    EXPECT_FALSE(second.frames.try_receive());
  }

  FakeLine line = fake_line();
  connect(line);
  auto f = forward("terminal.wait", R"({"terminal":"t3"})");
  json::Value req = next_request(line);
  // The other core did answer here, so even a long call ends with that error. Only the loss of the
  // line leads to another attempt.
  complete_reply(*line.link, error_reply(req, RpcError::app("not_found", "t3 was removed", "see `zc ls --all`")));
  auto e = outcome(f);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "t3 was removed");
}

}  // namespace
}  // namespace zc::remote
