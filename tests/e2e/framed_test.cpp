// Framed connections against the real core: the switch behind `hello`, requests on channel 0, the
// frames a core ignores or answers on its own, the frame size bound, a client that stops reading,
// cancelling a one-off command, a stop, and an event channel's heartbeats.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>

#include "e2e/core_harness.hpp"
#include "e2e/framed_client.hpp"

namespace zc::test {
namespace {

// What came on `fd` until it holds `needle` or the deadline passes.
std::string read_fd_until(int fd, std::string_view needle, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

struct FramedE2e : ::testing::Test {
  Env env;
  std::optional<Core> core;
  void SetUp() override {
    // Event channels beat often enough for a test to see several.
    env.set("ZC_HEARTBEAT_MS", "300");
    core.emplace(env);
  }

  std::filesystem::path markers() const { return env.state_dir() / "execs"; }
  // A line a command wrote to `file` (without its newline), once it is there.
  std::string written(const std::string& file) {
    std::string text;
    eventually(
        [&] {
          auto t = read_file(env.root() / file);
          if (!t || t->size() < 2 || t->back() != '\n') return false;
          text = t->substr(0, t->size() - 1);
          return true;
        },
        std::chrono::seconds(20));
    return text;
  }
};

TEST_F(FramedE2e, FramesRightBehindTheHelloLineAreRead) {
  // The request frame goes out in the same write as the hello line.
  const std::string status =
      wire::encode_frame(0, wire::FrameKind::DATA, R"({"jsonrpc":"2.0","id":"behind","method":"server.status"})");
  FramedClient c(*core, {.behind = status});
  EXPECT_EQ(at(c.hello_reply, {"result", "framed"}), "true");
  auto r = c.reply("\"behind\"");
  ASSERT_TRUE(r);
  EXPECT_NE(at(*r, {"result", "pid"}), "<absent>") << json::write(*r);
  // A hello on a framed connection is answered like any request and changes nothing.
  json::Value again = c.call("hello", R"({"framed":false})");
  EXPECT_EQ(at(again, {"result", "framed"}), "false");
  EXPECT_NE(at(c.call("server.status"), {"result", "pid"}), "<absent>");
}

TEST_F(FramedE2e, ChannelZeroMessagesTheRouterAnswersItself) {
  FramedClient c(*core);
  struct Case {
    std::string message;
    std::string id;  // the reply's id; empty: no reply at all
    std::string code;
  };
  const Case cases[] = {
      {"not json", "null", "-32700"},
      {R"({"id":5})", "5", "-32600"},
      {R"([1,2])", "null", "-32600"},
      {R"({"method":"no.such"})", "", ""},  // a notification: nothing comes back
      {R"({"id":"u","method":"no.such"})", "\"u\"", "-32601"},
  };
  for (const Case& k : cases) c.send_message(k.message);
  // A last request answers after every one before it has been read.
  json::Value last = c.call("server.status");
  EXPECT_NE(at(last, {"result", "pid"}), "<absent>");
  for (const Case& k : cases) {
    if (k.id.empty()) continue;
    auto r = c.reply(k.id);
    ASSERT_TRUE(r) << k.message;
    EXPECT_EQ(at(*r, {"error", "code"}), k.code) << k.message;
  }
  EXPECT_TRUE(c.messages().empty()) << json::write(c.messages().front());
}

TEST_F(FramedE2e, IgnoredFramesAndTheAnswerToAClose) {
  FramedClient c(*core);
  c.send(0, wire::FrameKind::RESIZE, wire::size_payload(80, 24));  // channel 0 takes only DATA
  c.send(0, wire::FrameKind::CLOSE, "");
  c.send(3, wire::FrameKind::CREDIT, std::string(3, '\x01'));  // not 4 bytes
  c.send(3, wire::FrameKind::CREDIT, wire::u32_payload(100));  // a channel nobody opened
  c.send(3, uint8_t{9}, "whatever");
  c.send(3, uint8_t{255}, "");
  c.send(4, wire::FrameKind::FACTS, "not json");
  c.send(4, wire::FrameKind::FOCUS, "");
  c.send(4, wire::FrameKind::RESIZE, "abc");
  // A CLOSE of a channel that was never opened is still answered, with an empty CLOSE of its own.
  c.send(5, wire::FrameKind::CLOSE, "bye");
  auto closed = c.next_frame(5);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, uint8_t(wire::FrameKind::CLOSE));
  EXPECT_EQ(closed->payload, "");
  EXPECT_NE(at(c.call("server.status"), {"result", "pid"}), "<absent>");
  for (uint32_t ch : {3u, 4u}) EXPECT_FALSE(c.next_frame(ch, 0ms)) << ch;
  EXPECT_TRUE(c.messages().empty());
}

TEST_F(FramedE2e, APayloadOfSixteenMebibytesIsReadAndOneByteMoreEndsTheConnection) {
  FramedClient c(*core);
  // Exactly the limit, on a channel no viewer uses: read whole and dropped.
  c.send(7, wire::FrameKind::DATA, std::string(wire::MAX_FRAME, 'x'));
  EXPECT_NE(at(c.call("server.status", "{}", 60s), {"result", "pid"}), "<absent>");
  // Only the header of the next one: the core stops reading and ends the connection.
  std::string header = wire::encode_frame(7, wire::FrameKind::DATA, "");
  header.replace(5, 4, wire::u32_payload(static_cast<uint32_t>(wire::MAX_FRAME + 1)));
  c.send_raw(header);
  EXPECT_TRUE(c.ended());
  // The core itself goes on.
  EXPECT_NE(at(core->call("server.status"), {"result", "pid"}), "<absent>");
}

TEST_F(FramedE2e, AClientThatStopsReadingIsDisconnectedWithALine) {
  // A document near the 1 MiB limit; each doc.get reply carries all of it.
  const std::string value = "\"" + std::string(1000000, 'd') + "\"";
  ASSERT_EQ(at(core->call("doc.set", R"({"name":"big","version":0,"value":)" + value + "}"), {"error"}), "<absent>");
  platform::Socket s = core->connect();
  ASSERT_TRUE(platform::pipe_write_all(s, R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true}})"
                                          "\n"));
  ASSERT_TRUE(next_line(s));
  // Asked for far more than 64 MiB of replies and never read: the queue of whole frames overflows.
  std::string requests;
  for (int i = 1; i <= 100; ++i)
    requests += wire::encode_frame(0, wire::FrameKind::DATA,
                                   R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                       R"(,"method":"doc.get","params":{"name":"big"}})");
  ASSERT_TRUE(platform::pipe_write_all(s, requests));
  const std::string line = "core: a client stopped reading its replies: disconnected\n";
  EXPECT_NE(read_fd_until(core->child().err, line, 60s).find(line), std::string::npos);
  // Its connection is gone; everyone else is served.
  EXPECT_NE(at(core->call("server.status"), {"result", "pid"}), "<absent>");
  bool ended = eventually(
      [&] {
        char buf[65536];
        pollfd p{s.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) return false;
        auto n = platform::pipe_read(s, buf, sizeof buf);
        return !n || *n == 0;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(ended);
}

TEST_F(FramedE2e, CancelRequestEndsARunningExecWithoutAReply) {
  FramedClient c(*core);
  // Two commands that run until ended: one with the number 7 for id, one with the text "8".
  c.send_message(R"({"jsonrpc":"2.0","id":7,"method":"machine.exec","params":{"line":"echo $ZC_SCOPE > seven; exec sleep 60"}})");
  c.send_message(R"({"jsonrpc":"2.0","id":"8","method":"machine.exec","params":{"line":"echo $ZC_SCOPE > eight; sleep 3; echo done"}})");
  const std::string seven = written("seven");
  const std::string eight = written("eight");
  ASSERT_FALSE(seven.empty());
  ASSERT_FALSE(eight.empty());
  ASSERT_TRUE(std::filesystem::exists(markers() / seven));

  // Ids are compared as JSON texts: the text "7" and the number 8 cancel nothing.
  c.send_message(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":"7"}})");
  c.send_message(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":8}})");
  auto eight_reply = c.reply("\"8\"", 30s);
  ASSERT_TRUE(eight_reply);
  EXPECT_EQ(at(*eight_reply, {"result", "code"}), "0") << json::write(*eight_reply);
  EXPECT_FALSE(pids_with_env("ZC_SCOPE=" + seven).empty());

  c.send_message(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":7}})");
  EXPECT_TRUE(eventually(
      [&] { return pids_with_env("ZC_SCOPE=" + seven).empty() && !std::filesystem::exists(markers() / seven); },
      std::chrono::seconds(20)));
  // No reply for the cancelled request, and none for the cancels; the connection goes on.
  EXPECT_NE(at(c.call("server.status"), {"result", "pid"}), "<absent>");
  EXPECT_FALSE(c.reply("7", 0ms));
  EXPECT_TRUE(c.messages().empty());
}

// An input or a run and its cancel read together (the core was busy, or stopped, while both came):
// the call is dropped unstarted and not answered; a cancel naming another id leaves a call alone.
TEST_F(FramedE2e, AnInputOrRunWithItsCancelInOneWriteIsNeverCarriedOut) {
  const auto typed = env.root() / "typed";
  const std::string reader = "while read -r l; do echo \"[$l]\" >> '" + typed.string() + "'; done";
  ASSERT_EQ(core->run_terminal(R"({"argv":["sh","-c",)" + json::write(json::Value(reader)) + "]}"), "t1");
  FramedClient c(*core);
  auto frame = [](std::string_view json_text) { return wire::encode_frame(0, wire::FrameKind::DATA, json_text); };
  const std::string run_late = R"({"argv":["sh","-c","echo RAN >> ')" + typed.string() + R"('"]})";
  c.send_raw(frame(R"({"jsonrpc":"2.0","id":7,"method":"terminal.send","params":{"terminal":"t1","text":"LATE"}})") +
             frame(R"({"jsonrpc":"2.0","id":8,"method":"terminal.keys","params":{"terminal":"t1","keys":["q","z","enter"]}})") +
             frame(R"({"jsonrpc":"2.0","id":9,"method":"terminal.run","params":)" + run_late + "}") +
             frame(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":9}})") +
             frame(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":8}})") +
             frame(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":7}})") +
             frame(R"({"jsonrpc":"2.0","id":10,"method":"terminal.send","params":{"terminal":"t1","text":"KEPT"}})") +
             frame(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":"10"}})"));
  auto kept = c.reply(10, 30s);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("result"), nullptr) << json::write(*kept);
  ASSERT_TRUE(eventually([&] { return read_file(typed).value_or("").find("[KEPT]") != std::string::npos; }));
  EXPECT_EQ(read_file(typed).value_or(""), "[KEPT]\n");
  // Nothing else was started, and the withdrawn calls have no answer.
  const json::Value list = c.call("terminal.list", R"({"all":true})");
  EXPECT_EQ(at(list, {"result", "terminals"}).find("\"t2\""), std::string::npos) << json::write(list);
  for (int id : {7, 8, 9}) EXPECT_FALSE(c.reply(id, 0ms)) << id;
}

TEST_F(FramedE2e, AClientGoneEndsItsRunningExecs) {
  auto c = std::make_unique<FramedClient>(*core);
  c->send_message(R"({"jsonrpc":"2.0","method":"machine.exec","params":{"line":"echo $ZC_SCOPE > token; exec sleep 60"}})");
  const std::string token = written("token");
  ASSERT_FALSE(token.empty());
  c.reset();
  EXPECT_TRUE(eventually(
      [&] { return pids_with_env("ZC_SCOPE=" + token).empty() && !std::filesystem::exists(markers() / token); },
      std::chrono::seconds(20)));
}

TEST_F(FramedE2e, ServerStopAnswersThenTheCoreEnds) {
  FramedClient c(*core);
  json::Value r = c.call("server.stop", "{}", 60s);
  EXPECT_EQ(at(r, {"result", "stopped"}), "true") << json::write(r);
  EXPECT_EQ(core->wait_exit(), 0);
  EXPECT_TRUE(c.ended());
}

TEST_F(FramedE2e, EventChannelCarriesEventsAndHeartbeats) {
  FramedClient c(*core);
  json::Value sub = c.call("events.subscribe");
  ASSERT_EQ(at(sub, {"result", "channel"}), "1") << json::write(sub);
  EXPECT_EQ(at(sub, {"result", "seq"}), "0");
  // Channels count up per connection: the next subscription gets the next number.
  json::Value second = c.call("events.subscribe", R"({"labels":{"team":"none"}})");
  EXPECT_EQ(at(second, {"result", "channel"}), "2");

  auto beat = c.data_until(1, "\n");
  ASSERT_TRUE(beat);
  EXPECT_EQ(*beat, "{\"jsonrpc\":\"2.0\",\"method\":\"heartbeat\",\"params\":{\"seq\":0}}\n");

  ASSERT_EQ(at(core->call("doc.set", R"({"name":"n","version":0,"value":1})"), {"error"}), "<absent>");
  auto lines = c.data_until(1, "\"doc\"");
  ASSERT_TRUE(lines);
  EXPECT_NE(lines->find(R"("method":"event","params":{"data":{"name":"n","version":1},"seq":1,"type":"doc"})"),
            std::string::npos)
      << *lines;
  // The filtered channel gets no doc event, only its heartbeats, each with the current seq.
  auto other = c.data_until(2, "\"seq\":1}}\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->find("\"event\""), std::string::npos) << *other;

  // Closed by the client: the core answers with an empty CLOSE, and the channel hears no more.
  c.send(2, wire::FrameKind::CLOSE, "");
  std::vector<wire::Frame> rest;
  while (auto f = c.next_frame(2)) {
    rest.push_back(*f);
    if (f->kind == uint8_t(wire::FrameKind::CLOSE)) break;
  }
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().kind, uint8_t(wire::FrameKind::CLOSE));
  EXPECT_TRUE(c.data_until(1, "\"seq\":1}}\n"));  // channel 1 beats on, at least one more time
  EXPECT_FALSE(c.next_frame(2, 1s));
}

TEST_F(FramedE2e, AnAttachChannelSpeaksOnlyAfterItsReplyAndTakesInputUntilClosed) {
  json::Value run = core->call("terminal.run", R"({"argv":["cat"]})");
  ASSERT_EQ(at(run, {"result", "address"}), "\"t1\"") << json::write(run);
  FramedClient c(*core);
  auto id = c.request("terminal.attach", R"({"terminal":"t1","cols":80,"rows":24})");
  auto r = c.reply(id);
  ASSERT_TRUE(r);
  const std::string channel_text = at(*r, {"result", "channel"});
  ASSERT_EQ(channel_text, "1") << json::write(*r);
  const uint32_t channel = 1;
  ASSERT_TRUE(c.next_frame(channel)) << "the first paint";
  // The paint was queued before the reply, yet the reply frame went out first.
  auto order = c.arrival();
  auto first_stream = std::find_if(order.begin(), order.end(), [&](auto& f) { return f.first == channel; });
  auto reply_frame = std::find_if(order.begin(), order.end(), [](auto& f) { return f.first == 0; });
  ASSERT_NE(first_stream, order.end());
  EXPECT_LT(reply_frame - order.begin(), first_stream - order.begin());

  // DATA on the channel is typed into the terminal; cat's echo comes back on the stream.
  c.send(channel, wire::FrameKind::DATA, "typed-by-viewer\r");
  EXPECT_TRUE(c.data_until(channel, "typed-by-viewer"));

  // Closed by the client: answered with an empty CLOSE; the channel takes no more input.
  c.send(channel, wire::FrameKind::CLOSE, "");
  std::optional<wire::Frame> f;
  while ((f = c.next_frame(channel)) && f->kind != uint8_t(wire::FrameKind::CLOSE)) {
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "");
  c.send(channel, wire::FrameKind::DATA, "after-close\r");
  EXPECT_NE(at(c.call("server.status"), {"result", "pid"}), "<absent>");
  const std::string text = at(core->call("terminal.read", R"({"terminal":"t1","lines":100})"), {"result", "text"});
  EXPECT_NE(text.find("typed-by-viewer"), std::string::npos) << text;
  EXPECT_EQ(text.find("after-close"), std::string::npos) << text;
}

// A burst of frames in one write is taken a frame at a time, with the other clients' turns in
// between: resizes to the largest screen and back, each a long job, hold no one up until the last.
// (Sizes in a row count for the last of them, so a focus report parts each from the next.)
TEST_F(FramedE2e, ABurstOfFramesHoldsUpNoOtherClient) {
  json::Value run = core->call("terminal.run", R"({"argv":["cat"]})");
  ASSERT_EQ(at(run, {"result", "address"}), "\"t1\"") << json::write(run);
  FramedClient c(*core);
  ASSERT_EQ(at(c.call("terminal.attach", R"({"terminal":"t1","cols":80,"rows":24})"), {"result", "channel"}), "1");
  std::string burst;
  for (int i = 0; i < 16; ++i) {
    burst += wire::encode_frame(1, wire::FrameKind::RESIZE,
                                i % 2 ? wire::size_payload(80, 24) : wire::size_payload(65535, 64));
    burst += wire::encode_frame(1, wire::FrameKind::FOCUS, std::string(1, '\1'));
  }
  // Handled only after every resize before it.
  burst += wire::encode_frame(0, wire::FrameKind::DATA, R"({"jsonrpc":"2.0","id":"after","method":"terminal.list"})");
  c.send_raw(burst);
  auto burst_done = [&] {
    for (const json::Value& m : c.messages())
      if (at(m, {"id"}) == "\"after\"") return true;
    return false;
  };

  platform::Socket other = core->connect();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(at(ask_json(other, R"({"jsonrpc":"2.0","id":1,"method":"hello"})"), {"result", "generation"}), "1");
  EXPECT_FALSE(burst_done()) << "another client was answered only after the whole burst";
  EXPECT_TRUE(c.reply("\"after\"", 180s));
}

}  // namespace
}  // namespace zc::test
