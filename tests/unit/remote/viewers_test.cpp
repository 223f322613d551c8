// Local viewers of terminals on another machine: the first attach, the client's frames relayed to
// the other core, the end of the client's connection or of the machine, and the re-attachment over
// a new line. The other core is played by the test, reading the link's frames and answering them.
#include "remote/viewers.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remote/forward.hpp"
#include "wire/output.hpp"
#include "support/run_awaitable.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::remote::viewers {
namespace {

// Exercises the relaying of remote viewers through a CoreLink whose outgoing queue the test holds,
// without pipes or a session. make_line builds such a link, and store plants a viewer in the
// places that have to agree: the local channel, the link's streams and the runtime's viewers.
// Plain calls are checked by taking the sent frames from the line. The coroutines attach and
// resume_viewers run under serve, which answers their requests on the same io_context. Its answer
// callback runs after a request was sent and before the reply is delivered, so tests use it to
// change things in mid-request.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

wire::Frame split(const std::string& bytes) {
  const wire::FrameHeader h = wire::decode_header(bytes);
  return {h.channel, h.kind, bytes.substr(wire::kHeaderBytes, h.length)};
}

// The other end of a link: what this core sent over it.
struct Line {
  std::shared_ptr<CoreLink> link;
  runtime::QueueReceiver<std::string> rx;

  // Empties the queue, so a call returns only the frames sent since the last one. An item in the
  // queue is one complete frame.
  std::vector<wire::Frame> sent() {
    std::vector<wire::Frame> out;
    while (auto f = rx.try_receive()) out.push_back(split(*f));
    return out;
  }
};

Line make_line(std::string_view features = "[]") {
  auto [tx, rx] = runtime::queue<std::string>();
  json::Value hello = json::Value::object();
  hello.set("features", parse(features));
  return Line{CoreLink::make(std::move(tx), hello), std::move(rx)};
}

uint8_t kind_of(wire::FrameKind k) {
  return static_cast<uint8_t>(k);
}

struct ViewersTest : zc::test::RuntimeFixture {
  std::shared_ptr<wire::ConnectionOutput> conn = std::make_shared<wire::ConnectionOutput>();

  // The streams entry and the viewers entry point at each other, remote channel to local and back,
  // and have to be stored together. With open false the local channel is left out, for a viewer
  // whose channel is gone already. The locks are taken one after another, never nested.
  void store(const std::shared_ptr<wire::ConnectionOutput>& c, uint32_t local, RemoteViewer v,
             bool open = true) {
    if (open) {
      std::lock_guard lk(c->mu);
      wire::open_channel(c->state, local, false);
    }
    {
      std::lock_guard lk(v.link->streams_mu);
      v.link->streams[v.remote_channel] = RelayTarget{c, local};
    }
    auto s = rt->lock();
    state(*s).viewers.insert_or_assign(ViewerKey{c.get(), local}, std::move(v));
  }

  std::optional<RemoteViewer> viewer(const wire::ConnectionOutput* c, uint32_t local) {
    auto s = rt->lock();
    auto& v = state(*s).viewers;
    auto it = v.find(ViewerKey{c, local});
    if (it == v.end()) return std::nullopt;
    return it->second;
  }

  // Makes the link the machine's current one. A viewer whose own link is another counts as cut
  // off, which is how tests play a line that is down.
  void connect(const std::string& machine_id, std::shared_ptr<CoreLink> link) {
    auto s = rt->lock();
    state(*s).links[machine_id] = Connected{std::move(link)};
  }

  // Runs `task` while the other core answers each request on `line` with `answer` (null: no
  // answer); the frames that were no requests are returned.
  std::vector<wire::Frame> serve(asio::awaitable<void> task, Line& line,
                                 const std::function<json::Value(const json::Value&)>& answer,
                                 std::vector<json::Value>* requests = nullptr) {
    // Both coroutines share one io_context run on the calling thread, so the task and the
    // answering loop take turns and done needs no lock.
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      done = true;
      // Rethrowing from the completion handler carries an exception of the task out of io.run()
      // into the test.
      if (e) std::rethrow_exception(e);
    });
    std::vector<wire::Frame> other;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The wait of 20 ms only makes the loop look at done again; without a limit it would
          // wait for ever after the last request and io.run() would not return.
          while (!done) {
            auto [got, bytes] =
                co_await line.rx.receive(runtime::Clock::now() + std::chrono::milliseconds(20));
            if (got != runtime::Got::Value) continue;
            wire::Frame f = split(*bytes);
            auto msg = json::parse(f.payload);
            // A request is a message on channel 0 with a method. Anything else, such as a CLOSE or
            // RESIZE for a stream, is kept for the test to check.
            if (f.channel != 0 || !msg || !msg->find("method")) {
              other.push_back(std::move(f));
              continue;
            }
            if (requests) requests->push_back(*msg);
            json::Value reply = answer(*msg);
            if (reply.is_null()) continue;
            reply.set("jsonrpc", "2.0");
            // Copies the id into the reply, which ties it to the request it answers. For a message
            // that has no id, answer must return null, so that this line is not reached.
            reply.set("id", *msg->find("id"));
            complete_reply(*line.link, std::move(reply));
          }
        },
        asio::detached);
    io.run();
    // Picks up frames sent after the loop's last receive, for example in the final step of the
    // task.
    for (wire::Frame& f : line.sent()) other.push_back(std::move(f));
    return other;
  }

  // Three results are told apart: "gone" when the channel no longer exists, nullopt when it is
  // open and no close is waiting, and otherwise the payload the CLOSE will carry, which may be
  // empty.
  std::optional<std::string> close_note(uint32_t local) {
    std::lock_guard lk(conn->mu);
    auto it = conn->state.channels.find(local);
    if (it == conn->state.channels.end()) return "gone";
    return it->second.close_payload;
  }
};

RemoteViewer on(std::string machine_id, const Line& line, uint32_t remote, std::string_view params,
                const std::shared_ptr<wire::ConnectionOutput>& c, bool automatic = false) {
  return RemoteViewer{std::move(machine_id), parse(params), line.link, c, remote, automatic};
}

// The viewer joins local channel 5 to stream 9, so each frame has to go out on 9 with kind and
// payload unchanged. RESIZE and FACTS also update the stored params, which a later re-attachment
// sends. A payload that cannot be read, such as abc, is still passed on but leaves the params as
// they were.
TEST_F(ViewersTest, TheClientsFramesGoToTheOtherCoreAndKeepTheParamsCurrent) {
  Line line = make_line();
  store(conn, 5, on("m-id", line, 9, R"({"terminal":"t1","cols":80,"rows":24})", conn));

  struct Case {
    wire::FrameKind kind;
    std::string payload;
    std::string_view params_after;
  } cases[] = {
      {wire::FrameKind::RESIZE, wire::size_payload(100, 30), R"({"cols":100,"rows":30,"terminal":"t1"})"},
      {wire::FrameKind::RESIZE, "abc", R"({"cols":100,"rows":30,"terminal":"t1"})"},
      {wire::FrameKind::FACTS, R"({"fg":"#ffffff"})",
       R"({"cols":100,"display":{"fg":"#ffffff"},"rows":30,"terminal":"t1"})"},
      {wire::FrameKind::FACTS, "not json",
       R"({"cols":100,"display":{"fg":"#ffffff"},"rows":30,"terminal":"t1"})"},
      {wire::FrameKind::DATA, "keys", ""},
      {wire::FrameKind::AUTOMATIC_INPUT, "typed", ""},
      {wire::FrameKind::FOCUS, "\x01", ""},
      {static_cast<wire::FrameKind>(9), "later kinds too", ""},
  };
  for (const Case& c : cases) {
    wire::Frame f{5, kind_of(c.kind), c.payload};
    EXPECT_TRUE(relay_client_frame(*rt, *conn, f));
    auto sent = line.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 9u);
    EXPECT_EQ(sent[0].kind, kind_of(c.kind));
    EXPECT_EQ(sent[0].payload, c.payload);
    if (!c.params_after.empty()) {
      EXPECT_EQ(json::write(viewer(conn.get(), 5)->params), c.params_after);
    }
  }

  // Credit also opens the local channel for what the other core sends.
  EXPECT_TRUE(relay_client_frame(*rt, *conn,
                                 wire::Frame{5, kind_of(wire::FrameKind::CREDIT), wire::u32_payload(1000)}));
  // The credit adds to the initial amount rather than replacing it, and the frame is still sent
  // on.
  EXPECT_EQ(conn->state.channels.at(5).credit, wire::kInitialCredit + 1000);
  EXPECT_EQ(line.sent().size(), 1u);

  // Channels of no relayed viewer, here or on another connection, are the local viewers'.
  auto other = std::make_shared<wire::ConnectionOutput>();
  // False tells the caller that the frame is not for a relayed viewer, and nothing may be sent
  // then. Channel 5 on other shows that the key is the connection and the number together.
  EXPECT_FALSE(relay_client_frame(*rt, *conn, wire::Frame{6, kind_of(wire::FrameKind::DATA), "x"}));
  EXPECT_FALSE(relay_client_frame(*rt, *other, wire::Frame{5, kind_of(wire::FrameKind::DATA), "x"}));
  EXPECT_TRUE(line.sent().empty());
}

// The viewer's link is the one connected for its machine, so the CLOSE is passed on, and viewer
// and channel stay until the other core closes its side.
TEST_F(ViewersTest, ACloseWhileTheLineIsUpIsTheOtherCoresToAnswer) {
  Line line = make_line();
  connect("m-id", line.link);
  store(conn, 5, on("m-id", line, 9, R"({"terminal":"t1"})", conn));
  EXPECT_TRUE(relay_client_frame(*rt, *conn, wire::Frame{5, kind_of(wire::FrameKind::CLOSE), ""}));
  auto sent = line.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, kind_of(wire::FrameKind::CLOSE));
  EXPECT_TRUE(viewer(conn.get(), 5));
  EXPECT_TRUE(conn->state.channels.contains(5));
}

// The machine is connected again, but the viewer still hangs on the old link. Nobody answers a
// CLOSE there, so viewer, channel and stream are dropped here and the CLOSE for the client is
// queued at once.
TEST_F(ViewersTest, ACloseWhileTheLineIsDownEndsTheViewerHere) {
  Line old_line = make_line();
  Line new_line = make_line();
  connect("m-id", new_line.link);
  store(conn, 5, on("m-id", old_line, 9, R"({"terminal":"t1"})", conn));
  EXPECT_TRUE(relay_client_frame(*rt, *conn, wire::Frame{5, kind_of(wire::FrameKind::CLOSE), ""}));
  EXPECT_FALSE(viewer(conn.get(), 5));
  EXPECT_FALSE(conn->state.channels.contains(5));
  ASSERT_EQ(conn->state.frames.size(), 1u);
  EXPECT_EQ(split(conn->state.frames.front()).kind, kind_of(wire::FrameKind::CLOSE));
  EXPECT_FALSE(old_line.link->streams.contains(9));
}

TEST_F(ViewersTest, TheEndOfAConnectionClosesEachOfItsRemoteStreams) {
  Line line = make_line();
  auto other = std::make_shared<wire::ConnectionOutput>();
  store(conn, 5, on("m-id", line, 9, "{}", conn));
  store(conn, 6, on("m-id", line, 10, "{}", conn));
  // Uses the same local number 5 on another connection: the cleanup has to go by connection, so
  // this viewer and its stream 11 stay.
  store(other, 5, on("m-id", line, 11, "{}", other));

  connection_ended(*rt, *conn);
  EXPECT_FALSE(viewer(conn.get(), 5));
  EXPECT_FALSE(viewer(conn.get(), 6));
  EXPECT_TRUE(viewer(other.get(), 5));
  EXPECT_EQ(line.link->streams.size(), 1u);
  EXPECT_TRUE(line.link->streams.contains(11));
  auto sent = line.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].channel, 9u);
  EXPECT_EQ(sent[1].channel, 10u);
  for (const wire::Frame& f : sent) {
    EXPECT_EQ(f.kind, kind_of(wire::FrameKind::CLOSE));
    EXPECT_EQ(f.payload, "");
  }
}

TEST_F(ViewersTest, ARemovedMachinesViewersEndSayingSo) {
  Line line = make_line();
  store(conn, 5, on("m1", line, 9, "{}", conn));
  store(conn, 6, on("m1", line, 10, "{}", conn), false);  // its channel already gone here
  store(conn, 7, on("m2", line, 11, "{}", conn));
  {
    std::lock_guard lk(conn->mu);
    wire::queue_channel_output(conn->state, 5, "still to show");
  }
  {
    auto s = rt->lock();
    end_machine_viewers(*s, "m1");
  }
  EXPECT_FALSE(viewer(conn.get(), 5));
  EXPECT_FALSE(viewer(conn.get(), 6));
  EXPECT_TRUE(viewer(conn.get(), 7));
  // What was queued still goes out before the CLOSE, which says why the viewer ends.
  const std::string removed = R"({"reason":"machine removed"})";
  // Channel 5 keeps its CLOSE as a note behind the pending output. Viewer 6 has no local channel
  // left to hold one, so its CLOSE is queued directly and is the only frame here.
  EXPECT_EQ(close_note(5), removed);
  EXPECT_EQ(conn->state.channels.at(5).pending.view(), "still to show");
  ASSERT_EQ(conn->state.frames.size(), 1u);
  EXPECT_EQ(split(conn->state.frames.front()).channel, 6u);
  EXPECT_EQ(split(conn->state.frames.front()).payload, removed);
  auto sent = line.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].channel, 9u);
  EXPECT_EQ(sent[1].channel, 10u);
}

// ---- the first attach ---------------------------------------------------------------------------

api::Machine machine_b() {
  // Name and id differ, so the tests can tell where each is used: addresses shown to the client
  // begin with the name, as in b/t1, while links and viewers are found by b-id.
  api::Machine m;
  m.name = "b";
  m.id = "b-id";
  return m;
}

TEST_F(ViewersTest, AnAttachAnswersWithTheLocalChannelAndKeepsOnlyThePromisesThePathKeeps) {
  Line line = make_line(R"(["resize_notifications"])");
  connect("b-id", line.link);
  Result<json::Value> got = json::Value();
  std::vector<json::Value> requests;
  auto task = [&]() -> asio::awaitable<void> {
    api::Machine b = machine_b();
    json::Value params =
        parse(R"({"terminal":"t1","cols":80,"rows":24,"observe":true,"resize_notifications":true})");
    got = co_await attach(rt, b, conn, params);
  };
  serve(
      task(), line,
      [](const json::Value&) {
        return parse(
            R"({"result":{"channel":7,"terminal":{"address":"t1","parent":"t3"},"resize_notifications":true,
                   "automatic_input":true}})");
      },
      &requests);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("method")->as_string(), "terminal.attach");
  const uint32_t local = static_cast<uint32_t>(*got->find("channel")->get_u64());
  // The client gets a number of its own connection, 1 as the first, and not the other core's 7;
  // the viewer entry joins the two.
  EXPECT_EQ(local, 1u);
  EXPECT_TRUE(got->find("resize_notifications")->as_bool());
  // The line has no "automatic_input": that promise is not made.
  EXPECT_FALSE(got->find("automatic_input")->as_bool());
  EXPECT_EQ(got->find("terminal")->find("address")->as_string(), "b/t1");
  EXPECT_EQ(got->find("terminal")->find("parent")->as_string(), "b/t3");
  // Held until the request task queues the reply.
  ASSERT_TRUE(conn->state.channels.contains(local));
  EXPECT_TRUE(conn->state.channels.at(local).held);
  auto v = viewer(conn.get(), local);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->remote_channel, 7u);
  EXPECT_EQ(v->machine_id, "b-id");
  EXPECT_FALSE(v->automatic_input);
  EXPECT_TRUE(v->params.find("resize_notifications")->as_bool());
  ASSERT_TRUE(line.link->streams.contains(7));
  EXPECT_EQ(line.link->streams.at(7).channel, local);
}

TEST_F(ViewersTest, AnAttachWithoutTheFeatureAsksForNoResizeNotifications) {
  Line line = make_line();
  connect("b-id", line.link);
  Result<json::Value> got = json::Value();
  std::vector<json::Value> requests;
  auto task = [&]() -> asio::awaitable<void> {
    api::Machine b = machine_b();
    json::Value params =
        parse(R"({"terminal":"t1","cols":80,"rows":24,"observe":true,"resize_notifications":true})");
    got = co_await attach(rt, b, conn, params);
  };
  serve(
      task(), line,
      [](const json::Value&) {
        return parse(R"({"result":{"channel":7,"terminal":{},"resize_notifications":true}})");
      },
      &requests);
  ASSERT_TRUE(got);
  // The client asked for true, but the request already says false, because the line lacks the
  // feature. The answer's true is not taken over either, so the client is told false.
  EXPECT_FALSE(requests.at(0).find("params")->find("resize_notifications")->as_bool());
  EXPECT_FALSE(got->find("resize_notifications")->as_bool());
}

// The local channel is opened before the other core is asked, so a refusal has to close it again:
// the client gets a CLOSE frame, no viewer stays, and kind and message of the error arrive
// unchanged.
TEST_F(ViewersTest, AFailedAttachClosesItsLocalChannelAndPassesTheErrorOn) {
  Line line = make_line();
  connect("b-id", line.link);
  Result<json::Value> got = json::Value();
  auto task = [&]() -> asio::awaitable<void> {
    api::Machine b = machine_b();
    json::Value params = parse(R"({"terminal":"t9","cols":80,"rows":24})");
    got = co_await attach(rt, b, conn, params);
  };
  serve(task(), line, [](const json::Value&) {
    return parse(
        R"({"error":{"code":-32000,"message":"t9 was removed","data":{"kind":"not_found","hint":"h"}}})");
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "not_found");
  EXPECT_EQ(got.error().message, "t9 was removed");
  EXPECT_TRUE(conn->state.channels.empty());
  ASSERT_EQ(conn->state.frames.size(), 1u);
  EXPECT_EQ(split(conn->state.frames.front()).kind, kind_of(wire::FrameKind::CLOSE));
  EXPECT_TRUE(rt->lock()->remote->viewers.empty());
}

TEST_F(ViewersTest, AnAttachWhoseClientLeftMeanwhileKeepsNothing) {
  Line line = make_line();
  connect("b-id", line.link);
  Result<json::Value> got = json::Value();
  auto task = [&]() -> asio::awaitable<void> {
    api::Machine b = machine_b();
    json::Value params = parse(R"({"terminal":"t1","cols":80,"rows":24})");
    got = co_await attach(rt, b, conn, params);
  };
  auto other = serve(task(), line, [&](const json::Value&) {
    // The client leaves while the request is under way. The reply then names stream 7, open at the
    // other core with no viewer here, so it has to be closed over the link or it would stay open
    // there.
    connection_ended(*rt, *conn);
    return parse(R"({"result":{"channel":7,"terminal":{}}})");
  });
  EXPECT_TRUE(rt->lock()->remote->viewers.empty());
  EXPECT_TRUE(line.link->streams.empty());
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].channel, 7u);
  EXPECT_EQ(other[0].kind, kind_of(wire::FrameKind::CLOSE));
}

TEST_F(ViewersTest, AnAttachToAnUnreachableMachineOpensNothing) {
  {
    auto s = rt->lock();
    state(*s).links["b-id"] = Unreachable{"no route", 5};
  }
  // The Unreachable entry makes attach fail before it sends a request, so nobody has to play the
  // other core. No channel was opened either, which is why no CLOSE is queued, unlike after a
  // refused attach.
  auto got = zc::test::run_awaitable(
      attach(rt, machine_b(), conn, parse(R"({"terminal":"t1","cols":80,"rows":24})")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "b is unreachable: no route");
  EXPECT_TRUE(conn->state.channels.empty());
  EXPECT_TRUE(conn->state.frames.empty());
}

// ---- re-attachment over a new line --------------------------------------------------------------

TEST_F(ViewersTest, ResumedViewersCarryOnOverTheNewLineWithTheirLatestSize) {
  Line old_line = make_line();
  Line line = make_line();
  store(
      conn, 5,
      on("b-id", old_line, 9,
         R"({"terminal":"t1","cols":80,"rows":24,"history":500,"observe":false,"resize_notifications":false})",
         conn));
  // Other machines' viewers and those already on this line are not touched.
  store(conn, 6, on("c-id", old_line, 10, R"({"terminal":"t2"})", conn));
  store(conn, 7, on("b-id", line, 11, R"({"terminal":"t3"})", conn));
  // The person resizes while the line is down.
  relay_client_frame(*rt, *conn,
                     wire::Frame{5, kind_of(wire::FrameKind::RESIZE), wire::size_payload(120, 40)});
  (void)old_line.sent();

  std::vector<json::Value> requests;
  auto other = serve(
      resume_viewers(rt, machine_b(), line.link), line,
      [](const json::Value&) { return parse(R"({"result":{"channel":12,"terminal":{}}})"); }, &requests);
  // Of the three viewers only the one on channel 5 qualifies: it belongs to b-id and its link is
  // not the new one.
  ASSERT_EQ(requests.size(), 1u);
  // The stored params go out again: size 120 by 40 from the late RESIZE, history 0 in place of
  // 500, and resumed added.
  const json::Value& params = *requests[0].find("params");
  EXPECT_EQ(
      json::write(params),
      R"({"cols":120,"history":0,"observe":false,"resize_notifications":false,"resumed":true,"rows":40,)"
      R"("terminal":"t1"})");
  auto v = viewer(conn.get(), 5);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->link, line.link);
  EXPECT_EQ(v->remote_channel, 12u);
  EXPECT_EQ(line.link->streams.at(12).channel, 5u);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(close_note(5), std::nullopt);
  EXPECT_EQ(viewer(conn.get(), 6)->link, old_line.link);
}

TEST_F(ViewersTest, AResizeSentWhileTheReattachIsOnItsWayFollowsIt) {
  Line old_line = make_line();
  Line line = make_line();
  store(conn, 5, on("b-id", old_line, 9, R"({"terminal":"t1","cols":80,"rows":24})", conn));
  auto other = serve(resume_viewers(rt, machine_b(), line.link), line, [&](const json::Value&) {
    // The request has left with 80 by 24 and the viewer is still on the old link, so this frame
    // goes there. The new stream therefore needs a RESIZE of its own to 100 by 30, sent on channel
    // 12 after the answer.
    relay_client_frame(*rt, *conn,
                       wire::Frame{5, kind_of(wire::FrameKind::RESIZE), wire::size_payload(100, 30)});
    return parse(R"({"result":{"channel":12}})");
  });
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].channel, 12u);
  EXPECT_EQ(other[0].kind, kind_of(wire::FrameKind::RESIZE));
  EXPECT_EQ(other[0].payload, wire::size_payload(100, 30));
}

// A viewer may go on only with what its client was promised. In the first case the line has the
// feature but the answer refuses it; in the second the answer agrees but the line lacks the
// feature, so both are needed. The last two cases give no stream at all.
TEST_F(ViewersTest, AReattachThatCannotKeepAPromiseEndsTheViewer) {
  struct Case {
    std::string_view name;
    std::string_view features;
    std::string_view params;
    bool automatic;
    std::string_view answer;
    // True where the answer names channel 12: that stream is open at the other core and has to be
    // closed there. The other cases open none.
    bool new_stream_closed;
  } cases[] = {
      {"resize notifications lost", R"(["resize_notifications"])",
       R"({"terminal":"t1","observe":true,"resize_notifications":true})", false,
       R"({"result":{"channel":12,"resize_notifications":false}})", true},
      {"automatic input lost", "[]", R"({"terminal":"t1"})", true,
       R"({"result":{"channel":12,"automatic_input":true}})", true},
      {"an error there", "[]", R"({"terminal":"t1"})", false,
       R"({"error":{"code":-32000,"message":"t1 is lost, waiting for its new shell","data":{"kind":"unavailable","hint":""}}})",
       false},
      {"no channel in the answer", "[]", R"({"terminal":"t1"})", false, R"({"result":{}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn = std::make_shared<wire::ConnectionOutput>();
    Line old_line = make_line();
    Line line = make_line(c.features);
    store(conn, 5, on("b-id", old_line, 9, c.params, conn, c.automatic));
    auto other = serve(resume_viewers(rt, machine_b(), line.link), line,
                       [&](const json::Value&) { return parse(c.answer); });
    EXPECT_FALSE(viewer(conn.get(), 5));
    EXPECT_TRUE(line.link->streams.empty());
    if (c.new_stream_closed) {
      ASSERT_EQ(other.size(), 1u);
      EXPECT_EQ(other[0].channel, 12u);
      EXPECT_EQ(other[0].kind, kind_of(wire::FrameKind::CLOSE));
    } else {
      EXPECT_TRUE(other.empty());
    }
    // The client is told like every other failed re-attachment.
    EXPECT_EQ(close_note(5), "");
  }
}

// A terminal that ended while the line was down: the viewer's CLOSE carries the end data the other
// core's record gives (as a local viewer's does), each member null when the record is gone too.
TEST_F(ViewersTest, AReattachRefusedForATerminalThatIsGoneEndsWithItsEndData) {
  struct Case {
    std::string_view name;
    std::string_view attach_error;
    std::string_view record;  // the answer to terminal.get
    std::string_view note;
  } cases[] = {
      {"finished there", R"({"code":-32000,"message":"t1 has finished","data":{"kind":"finished","hint":""}})",
       R"({"result":{"address":"t1","state":"finished","exit_code":3,"finished_ms":1700,"reason":"exited",)"
       R"("signal":null}})",
       R"({"exit_code":3,"finished_ms":1700,"reason":"exited","signal":null})"},
      {"removed there", R"({"code":-32000,"message":"t1 was removed","data":{"kind":"not_found","hint":""}})",
       R"({"error":{"code":-32000,"message":"t1 was removed","data":{"kind":"not_found","hint":""}}})",
       R"({"exit_code":null,"finished_ms":null,"reason":null,"signal":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn = std::make_shared<wire::ConnectionOutput>();
    Line old_line = make_line();
    Line line = make_line();
    store(conn, 5, on("b-id", old_line, 9, R"({"terminal":"t1","cols":80,"rows":24})", conn));
    std::vector<json::Value> requests;
    auto other = serve(
        resume_viewers(rt, machine_b(), line.link), line,
        [&](const json::Value& request) {
          // The attach is refused first, then terminal.get asks for the record, so the callback
          // has to answer by method.
          const json::Value* method = request.find("method");
          if (method && method->as_string() == "terminal.get") return parse(c.record);
          json::Value reply = json::Value::object();
          reply.set("error", parse(c.attach_error));
          return reply;
        },
        &requests);
    EXPECT_FALSE(viewer(conn.get(), 5));
    EXPECT_TRUE(other.empty());
    ASSERT_EQ(requests.size(), 2u);
    const json::Value* asked = requests[1].find("params");
    ASSERT_TRUE(asked);
    EXPECT_EQ(json::write(*asked), R"({"terminal":"t1"})");
    // From the record exit_code 3, finished_ms 1700, reason and signal are taken, and address and
    // state are left out. When terminal.get fails as well, the same four keys are sent with null.
    EXPECT_EQ(close_note(5), std::string(c.note));
  }
}

TEST_F(ViewersTest, AViewerThatWentWhileTheReattachWasOnItsWayStaysGone) {
  Line old_line = make_line();
  Line line = make_line();
  store(conn, 5, on("b-id", old_line, 9, R"({"terminal":"t1"})", conn));
  auto other = serve(resume_viewers(rt, machine_b(), line.link), line, [&](const json::Value&) {
    // This removes viewer and channel before the answer opens stream 12. The re-attachment has to
    // look the viewer up again when the answer arrives; storing it regardless would bring back a
    // client that has left.
    connection_ended(*rt, *conn);
    return parse(R"({"result":{"channel":12}})");
  });
  EXPECT_FALSE(viewer(conn.get(), 5));
  // Nothing more is queued for the client that left.
  EXPECT_TRUE(conn->state.channels.empty());
  EXPECT_TRUE(conn->state.frames.empty());
  // The stream just opened there has nobody to go to.
  EXPECT_TRUE(line.link->streams.empty());
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].channel, 12u);
  EXPECT_EQ(other[0].kind, kind_of(wire::FrameKind::CLOSE));
}

}  // namespace
}  // namespace zc::remote::viewers
