// The session over a line, run against a stand-in line: three pipes whose other ends the test
// holds, so it reads every frame the session writes and plays the other core frame by frame.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "remote/session.hpp"
#include "support/temp_dir.hpp"

namespace zc::remote {
namespace {

using namespace std::chrono_literals;

struct Pipe2 {
  int read = -1;
  int write = -1;
  Pipe2() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read = fds[0];
    write = fds[1];
  }
};

// Sets the descriptor to -1 so that a second call does nothing: tests close out.write to end the
// line and TearDown closes it again, when its number may already belong to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe may take fewer bytes than offered, so the rest is offered again. Once the session has
// closed its end, write fails and this returns false, but only because SetUp ignores SIGPIPE.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t k = ::write(fd, bytes.data(), bytes.size());
    if (k <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

// The timeout covers the whole read, not each poll. Timeout, end of file and a read error all give
// nullopt, and the bytes read until then are dropped.
std::optional<std::string> read_n(int fd, size_t n, std::chrono::milliseconds timeout = 10s) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buf[65536];
    // Asking for no more than is still missing leaves the bytes of the next frame in the pipe for
    // the next call.
    ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (k <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

struct Seen {
  wire::FrameHeader header;
  std::string payload;
};

std::optional<Seen> next_frame_of(int fd, std::chrono::milliseconds timeout = 10s) {
  auto h = read_n(fd, wire::kHeaderBytes, timeout);
  if (!h) return std::nullopt;
  Seen s{wire::decode_header(*h), {}};
  if (s.header.length) {
    auto p = read_n(fd, s.header.length, timeout);
    if (!p) return std::nullopt;
    s.payload = std::move(*p);
  }
  return s;
}

std::string message(const std::string& json) { return wire::encode_frame(0, wire::FrameKind::DATA, json); }

asio::awaitable<Result<json::Value>> refuse_call(std::shared_ptr<runtime::Runtime>, std::string, json::Value) {
  co_return fail(RpcError::app("denied", "not in this test", ""));
}

// Everything a local viewer's connection has queued, as frames.
std::vector<wire::Frame> drain_output(wire::ConnectionOutput& out) {
  std::vector<wire::Frame> frames;
  std::lock_guard lk(out.mu);
  while (auto f = wire::next_frame(out.state)) {
    auto h = wire::decode_header(*f);
    frames.push_back({h.channel, h.kind, f->substr(wire::kHeaderBytes)});
  }
  return frames;
}

struct SessionFixture : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<runtime::Runtime> rt;
  api::Machine machine;
  Pipe2 in, out, err;  // the line's stdin, stdout and stderr
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::thread runner;
  std::atomic<bool> ended{false};

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    settings::paths::Paths p;
    p.state_dir = dir.path();
    p.config_file = dir.path() + "/config.toml";
    auto r = runtime::make_runtime(p, "core-a", "a", {});
    ASSERT_TRUE(r) << r.error().message;
    rt = *r;
    rt->local_call = &refuse_call;
    machine.name = "b";
    machine.id = "core-b";
    machine.target = "sh -c";
    machine.via = true;
    rt->lock()->machines.push_back(machine);
  }

  // Call once per test, after preparing what the session must find at its start, such as the
  // outbox or the config file: assigning to a runner that is still joinable would terminate the
  // program.
  void start() {
    json::Value hello = *json::parse(R"({"core":{"id":"core-b","name":"bee"},"features":["resize_notifications"]})");
    machines::Line line{machines::LineProcess(),
                        machines::Pipe(*io, in.write),
                        machines::LineReader(machines::Pipe(*io, out.read)),
                        machines::Pipe(*io, err.read),
                        machines::Pipe(*io),
                        std::move(hello)};
    in.write = out.read = err.read = -1;  // the session owns them now
    // The handler ignores the exception pointer, so ended says that the session is over, not that
    // it returned normally.
    asio::co_spawn(*io, run_session(rt, machine, std::move(line)), [this](std::exception_ptr) { ended = true; });
    // run_for returns when the session has finished, or after 60 s, so a session that keeps
    // waiting cannot block the join in TearDown for ever.
    runner = std::thread([this] { io->run_for(60s); });
  }

  // The order matters. Closing out.write lets a session still running see the end of its input,
  // join waits for the thread, and only then may the io_context it runs be destroyed. in.read
  // stays open until last, so the session can still write during the shutdown.
  void TearDown() override {
    close_fd(out.write);
    close_fd(err.write);
    if (runner.joinable()) runner.join();
    io.reset();
    close_fd(in.read);
  }

  // Null both when the machine has no entry and when its entry is not Connected. The pointer is
  // copied under the lock and shares ownership, so tests go on using the link after the session
  // has ended.
  std::shared_ptr<CoreLink> link() {
    auto s = rt->lock();
    auto it = state(*s).links.find("core-b");
    if (it == state(*s).links.end()) return nullptr;
    auto* c = std::get_if<Connected>(&it->second);
    return c ? c->link : nullptr;
  }

  std::string link_word() {
    auto views = link_views(*rt->lock());
    auto it = views.find("core-b");
    if (it == views.end()) return "none";
    return it->second.kind == api::LinkKind::Connected ? "connected" : it->second.kind == api::LinkKind::Connecting ? "connecting" : "failed";
  }

  // The session's opening: the subscription request (id 2).
  void expect_subscribe() {
    auto f = next_frame_of(in.read);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.channel, 0u);
    EXPECT_EQ(f->payload, R"({"id":2,"jsonrpc":"2.0","method":"events.subscribe","params":{}})");
  }

  bool wait_end() {
    return test_eventually([&] { return ended.load(); });
  }

  template <class F>
  static bool test_eventually(F done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(SessionFixture, TheOutboxGoesFirstInOrderThenTheSubscriptionWithIdTwo) {
  {
    auto s = rt->lock();
    s->machine_outbox["core-b"].push_back(*json::parse(R"({"jsonrpc":"2.0","method":"$/orphaned","params":{"parent":"t1"}})"));
    s->machine_outbox["core-b"].push_back(*json::parse(R"({"jsonrpc":"2.0","method":"$/orphaned","params":{"parent":"t2"}})"));
  }
  start();
  auto first = next_frame_of(in.read);
  auto second = next_frame_of(in.read);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->payload.find("\"t1\""), std::string::npos);
  EXPECT_NE(second->payload.find("\"t2\""), std::string::npos);
  expect_subscribe();
  EXPECT_FALSE(rt->lock()->machine_outbox.contains("core-b"));
  EXPECT_EQ(link_word(), "connected");
  auto l = link();
  ASSERT_TRUE(l);
  // The subscription used id 2, so the next free one is 3; the outbox messages carry no id and use
  // none up.
  EXPECT_EQ(l->take_id(), 3u);
  EXPECT_TRUE(l->has_feature("resize_notifications"));

  // The line's end: back to connecting, nothing on stderr, the other side's input closed.
  testing::internal::CaptureStderr();
  close_fd(out.write);
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(link_word(), "connecting");
  EXPECT_FALSE(read_n(in.read, 1, 5s));
}

TEST_F(SessionFixture, RepliesReachTheirCallerAndACallIsNeverTakenForAReply) {
  start();
  expect_subscribe();
  auto l = link();
  ASSERT_TRUE(l);
  auto [tx3, rx3] = runtime::oneshot<json::Value>();
  auto [tx4, rx4] = runtime::oneshot<json::Value>();
  {
    std::lock_guard lk(l->pending_mu);
    l->pending[3] = PendingEntry{std::move(tx3)};
    l->pending[4] = PendingEntry{std::move(tx4)};
  }
  // Carries an id of a waiting request, but a method: the other core's call, answered over the line.
  ASSERT_TRUE(write_all(out.write, message(R"({"jsonrpc":"2.0","id":4,"method":"no.such.method","params":{}})")));
  auto answer = next_frame_of(in.read);
  ASSERT_TRUE(answer);
  auto parsed = json::parse(answer->payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::write(*parsed->find("id")), "4");
  EXPECT_TRUE(parsed->find("error"));
  // Noise on channel 0 and on unknown channels changes nothing.
  ASSERT_TRUE(write_all(out.write, message("not json")));
  ASSERT_TRUE(write_all(out.write, wire::encode_frame(0, wire::FrameKind::CLOSE, "")));
  ASSERT_TRUE(write_all(out.write, wire::encode_frame(77, wire::FrameKind::DATA, "stray")));
  ASSERT_TRUE(write_all(out.write, message(R"({"jsonrpc":"2.0","id":3,"result":{"x":1}})")));
  // This reply came after the noise on the same pipe, so receiving it also shows that the noise
  // did not end the line.
  auto [got, reply] = rx3.receive_blocking(std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(got, runtime::Got::Value);
  EXPECT_EQ(json::write(*reply->find("result")), R"({"x":1})");
  {
    std::lock_guard lk(l->pending_mu);
    EXPECT_TRUE(l->pending.contains(4));
  }
  // The line's end answers every caller still waiting at once.
  close_fd(out.write);
  ASSERT_TRUE(wait_end());
  auto [got4, none] = rx4.receive_blocking(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(got4, runtime::Got::Closed);
}

TEST_F(SessionFixture, RelayedStreamsReachTheLocalViewerAndTheLineLossIsShownThere) {
  auto viewer = std::make_shared<wire::ConnectionOutput>();
  auto closing = std::make_shared<wire::ConnectionOutput>();
  {
    std::lock_guard a(viewer->mu), b(closing->mu);
    wire::open_channel(viewer->state, 5, false);
    wire::open_channel(closing->state, 6, false);
  }
  start();
  expect_subscribe();
  auto l = link();
  ASSERT_TRUE(l);
  {
    std::lock_guard lk(l->streams_mu);
    // Stream numbers belong to the link and channel numbers to a local connection: frames on 7
    // come out on channel 5 of viewer, those on 8 on channel 6 of closing.
    l->streams[7] = RelayTarget{viewer, 5};
    l->streams[8] = RelayTarget{closing, 6};
  }
  {
    auto s = rt->lock();
    // Only closing gets an entry in the viewers table, to show that CLOSE removes it along with
    // the stream. Its remote channel 8 has to agree with the stream planted above.
    state(*s).viewers[ViewerKey{closing.get(), 6}] = RemoteViewer{"core-b", json::Value::object(), l, closing, 8, false};
  }
  ASSERT_TRUE(write_all(out.write, wire::encode_frame(7, wire::FrameKind::DATA, "hello ")));
  // RESIZE and FOCUS stand between two DATA frames; the checks at the end accept only DATA, so
  // either of them passed on to the viewer would fail the test.
  ASSERT_TRUE(write_all(out.write, wire::encode_frame(7, wire::FrameKind::RESIZE, std::string("\x01\x02\x03", 3))));
  ASSERT_TRUE(write_all(out.write, wire::encode_frame(7, wire::FrameKind::FOCUS, "x")));
  ASSERT_TRUE(write_all(out.write, wire::encode_frame(7, wire::FrameKind::DATA, "world")));
  ASSERT_TRUE(write_all(out.write, wire::encode_frame(8, wire::FrameKind::DATA, "bye")));
  ASSERT_TRUE(write_all(out.write, wire::encode_frame(8, wire::FrameKind::CLOSE, "done")));
  // A round trip through the other core's call path tells when everything before it was handled.
  ASSERT_TRUE(write_all(out.write, message(R"({"jsonrpc":"2.0","id":9,"method":"no.such.method"})")));
  ASSERT_TRUE(next_frame_of(in.read));

  {
    std::lock_guard lk(l->streams_mu);
    EXPECT_TRUE(l->streams.contains(7));
    EXPECT_FALSE(l->streams.contains(8));
  }
  EXPECT_FALSE(rt->lock()->remote->viewers.contains(ViewerKey{closing.get(), 6}));
  auto closed = drain_output(*closing);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].payload, "bye");
  EXPECT_EQ(closed[1].kind, uint8_t(wire::FrameKind::CLOSE));
  EXPECT_EQ(closed[1].payload, "done");

  close_fd(out.write);
  ASSERT_TRUE(wait_end());
  std::string shown;
  for (const auto& f : drain_output(*viewer)) {
    EXPECT_EQ(f.channel, 5u);
    EXPECT_EQ(f.kind, uint8_t(wire::FrameKind::DATA));
    shown += f.payload;
  }
  // Payloads are joined first, since the text may be split over frames in other ways than it was
  // sent. The notice names the machine by its name b, not its id.
  EXPECT_EQ(shown, "hello world\r\n[line to b lost; reconnecting...]\r\n");
  std::lock_guard lk(l->streams_mu);
  EXPECT_TRUE(l->streams.empty());
}

TEST_F(SessionFixture, ALineThatEndsInsideAFrameEndsTheSessionQuietly) {
  start();
  expect_subscribe();
  testing::internal::CaptureStderr();
  // Twelve bytes are the header's nine, five for channel and kind and four for the length, and the
  // first three of the payload, so the end comes in the middle of the payload.
  ASSERT_TRUE(write_all(out.write, message(R"({"jsonrpc":"2.0","id":3,"result":{}})").substr(0, 12)));
  close_fd(out.write);
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(link_word(), "connecting");
}

TEST_F(SessionFixture, AFrameOfSixteenMebibytesIsReadAndOneByteMoreEndsTheLine) {
  start();
  expect_subscribe();
  // A pipe holds far less than this frame, so the write blocks until the session has read most of
  // it. A second thread does it while this one waits for the answer.
  std::thread talker([fd = out.write] {
    (void)write_all(fd, wire::encode_frame(40, wire::FrameKind::DATA, std::string(wire::MAX_FRAME, 'z')));
    (void)write_all(fd, message(R"({"jsonrpc":"2.0","id":5,"method":"no.such.method"})"));
  });
  auto answer = next_frame_of(in.read, 30s);
  talker.join();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(ended.load());

  // The first five bytes, channel and kind, come from an ordinary frame, and the length is added
  // by hand, lowest byte first. With MAX_FRAME at 16 MiB the length is 0x01000001 and goes out as
  // 01 00 00 01.
  std::string header = wire::encode_frame(40, wire::FrameKind::DATA, "").substr(0, 5);
  const uint32_t over = wire::MAX_FRAME + 1;
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((over >> (8 * i)) & 0xff));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(write_all(out.write, header));
  // No payload was sent and out.write is still open, so the length in the header alone ended the
  // session.
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(link_word(), "connecting");
}

TEST_F(SessionFixture, AnyByteKeepsTheLineAndSilenceGivesItUp) {
  test::write_file(dir.path() + "/config.toml", "machine_timeout = 1\n");
  ::setenv("ZC_HEARTBEAT_MS", "1000", 1);
  start();
  expect_subscribe();
  // One byte at a time, never a whole frame, for well past the limit of two seconds.
  const std::string bytes = message(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  testing::internal::CaptureStderr();
  // Sixteen steps of 200 ms take 3.2 s, longer than the 2 s limit, so the session survives only if
  // single bytes restart the clock.
  for (size_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(write_all(out.write, bytes.substr(i, 1)));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(ended.load());
  EXPECT_EQ(link_word(), "connected");
  ASSERT_TRUE(wait_end());
  // The limit is read once the pumps run, after the subscription went out: the knob stays set
  // until the session is over.
  ::unsetenv("ZC_HEARTBEAT_MS");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "core: b sent nothing for 2 s: line given up\n");
  EXPECT_EQ(link_word(), "connecting");
}

TEST_F(SessionFixture, TheEndLeavesALinkItDoesNotOwnAlone) {
  start();
  expect_subscribe();
  auto [tx, rx] = runtime::queue<std::string>();
  auto newer = CoreLink::make(std::move(tx), json::Value());
  rt->lock()->remote->links["core-b"] = Connected{newer};
  close_fd(out.write);
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(link(), newer);
}

TEST_F(SessionFixture, TheEndDoesNotBringARemovedMachineBack) {
  start();
  expect_subscribe();
  rt->lock()->remote->links.erase("core-b");
  close_fd(out.write);
  ASSERT_TRUE(wait_end());
  EXPECT_FALSE(rt->lock()->remote->links.contains("core-b"));
}

TEST_F(SessionFixture, TheSubscriptionAnswerIsNeverAPendingReplyAndItsChannelGetsCredit) {
  start();
  expect_subscribe();
  auto l = link();
  ASSERT_TRUE(l);
  auto [tx, rx] = runtime::oneshot<json::Value>();
  {
    std::lock_guard lk(l->pending_mu);
    // A trap under the subscription's own id: if answers with id 2 were looked up among the
    // pending replies, this entry would be taken.
    l->pending[2] = PendingEntry{std::move(tx)};
  }
  ASSERT_TRUE(write_all(out.write, message(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"no"}})")));
  ASSERT_TRUE(write_all(out.write, message(R"({"jsonrpc":"2.0","id":2,"result":{"seq":1,"terminals":[],"channel":9}})")));
  const std::string heartbeat = R"({"jsonrpc":"2.0","method":"heartbeat","params":{}})"
                                "\n";
  ASSERT_TRUE(write_all(out.write, wire::encode_frame(9, wire::FrameKind::CLOSE, "")));
  ASSERT_TRUE(write_all(out.write, wire::encode_frame(9, wire::FrameKind::DATA, heartbeat)));
  auto credit = next_frame_of(in.read);
  ASSERT_TRUE(credit);
  EXPECT_EQ(credit->header.channel, 9u);
  EXPECT_EQ(credit->header.kind, uint8_t(wire::FrameKind::CREDIT));
  // Credit counts payload bytes without the header: the heartbeat with its newline is 51 bytes. It
  // is also the first frame after the subscription, so neither the two answers nor the CLOSE on
  // channel 9 caused one.
  EXPECT_EQ(credit->payload, wire::u32_payload(static_cast<uint32_t>(heartbeat.size())));
  {
    std::lock_guard lk(l->pending_mu);
    EXPECT_TRUE(l->pending.contains(2));
  }
  close_fd(out.write);
  ASSERT_TRUE(wait_end());
}

}  // namespace
}  // namespace zc::remote
