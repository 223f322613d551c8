// The core's links to its holders: handshakes with holders that misbehave (a fake holder on a raw
// socket), the reader's frame table and the end of a link, stops, the retry of unlinked holders,
// and real `zc hold` processes started, lost and stopped by an in-process runtime.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "e2e/holder_fake_core.hpp"
#include "e2e/runtime_harness.hpp"
#include "holder/proto.hpp"
#include "json/json.hpp"
#include "platform/socket.hpp"
#include "run/launch.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;
namespace hp = zc::holder::proto;
using holder::frame_bytes;
using runtime::HolderLink;

// Short enough for the waits the tests sit through, long enough for a fake holder that answers at
// once on a loaded machine.
void short_waits(runtime::Hooks& h) {
  h.handshake_limit = std::chrono::milliseconds(1500);
  h.stop_wait = std::chrono::milliseconds(1000);
  h.reconnect_gap = std::chrono::seconds(5);
}

// Reads one frame from a raw fd: kind, id, payload; nothing at the end of the connection.
std::optional<holder::Frame> read_raw_frame(int fd) {
  auto exact = [&](char* p, size_t n) {
    while (n) {
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  char h[9];
  if (!exact(h, 9)) return std::nullopt;
  holder::Frame f;
  f.kind = static_cast<uint8_t>(h[0]);
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) f.id = (f.id << 8) | static_cast<unsigned char>(h[1 + i]);
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(h[5 + i]);
  f.payload.resize(n);
  if (n && !exact(f.payload.data(), n)) return std::nullopt;
  return f;
}

void write_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A holder played by the test: it serves a socket and runs `script` on each connection it
// accepts, recording the frames the core sent it.
class FakeHolder {
 public:
  using Script = std::function<void(int fd, FakeHolder& self)>;

  FakeHolder(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0)
      throw std::runtime_error("fake holder cannot listen on " + path_);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted;
        script_(fd, *this);
        ::close(fd);
      }
    });
  }
  ~FakeHolder() { stop(); }

  // Stops serving and removes the socket file.
  void stop() {
    if (listen_fd_ < 0) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }

  // Reads a frame from the core and keeps it.
  std::optional<holder::Frame> take(int fd) {
    auto f = read_raw_frame(fd);
    if (f) {
      std::lock_guard lk(mu_);
      got_.push_back(*f);
    }
    return f;
  }
  std::vector<holder::Frame> frames() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // A holder that reads what the core says and never answers.
  static void listen_only(int fd, FakeHolder& self) {
    while (self.take(fd)) {
    }
  }
  // Waits until the core closes the connection (or 10 s pass).
  static void drain(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }

  const std::string& path() const { return path_; }
  std::atomic<int> accepted{0};

 private:
  std::string path_;
  Script script_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<holder::Frame> got_;
};

std::string welcome_json(const std::string& build, std::vector<uint32_t> ids = {},
                         const std::string& instance = std::string(32, 'a')) {
  std::string terms;
  for (uint32_t id : ids) {
    if (!terms.empty()) terms += ",";
    terms += R"({"id":)" + std::to_string(id) + R"(,"pid":1,"cols":80,"rows":24,"exit":null})";
  }
  return R"({"version":1,"instance":")" + instance + R"(","pid":4242,"build":")" + build + R"(","previous":"","terminals":[)" +
         terms + "]}";
}

std::string fake_path(const RuntimeHarness& h, const std::string& name) {
  return (h.env.runtime_dir() / name).string();
}

std::expected<std::vector<uint32_t>, std::string> handshake_with(RuntimeHarness& h, const std::string& path,
                                                                 bool fresh) {
  auto pipe = platform::open_pipe(path);
  if (!pipe) return std::unexpected("open: " + pipe.error().message());
  return runtime::holder_handshake(h.rt, std::move(*pipe), fresh, path, std::nullopt);
}

// ---- handshakes that fail ------------------------------------------------------------------

TEST(RuntimeLinkHandshake, MisbehavingHoldersFailWithTheirText) {
  RuntimeHarness h(short_waits);
  const std::string own = hp::build_text();
  struct Case {
    std::string name;
    bool fresh;
    std::function<void(int)> reply;  // after the Hello was read; then the fake reads until the core lets go
    std::string error;
  } cases[] = {
      {"closes at once", true, [](int fd) { ::shutdown(fd, SHUT_WR); }, "holder sent no welcome"},
      {"silent", true, [](int) {}, "holder sent no welcome"},
      {"output first", false, [](int fd) { write_raw(fd, frame_bytes(103, 1, "x")); }, "holder sent no welcome"},
      {"oversize", false,
       [](int fd) {
         std::string hdr = frame_bytes(101, 0, "");
         hdr[5] = 1, hdr[6] = 0, hdr[7] = 0, hdr[8] = 1;  // 16 MiB + 1
         write_raw(fd, hdr);
       },
       "holder frame of 16777217 bytes"},
      {"tail missing before output", false,
       [own](int fd) {
         write_raw(fd, frame_bytes(101, 0, welcome_json(own, {1, 2})));
         write_raw(fd, frame_bytes(102, 2, "two"));
         write_raw(fd, frame_bytes(103, 1, "out"));
       },
       "holder sent no tail"},
      {"tail never comes", false,
       [own](int fd) {
         write_raw(fd, frame_bytes(101, 0, welcome_json(own, {7})));
       },
       "holder sent no tail"},
      {"other build, fresh", true,
       [](int fd) {
         write_raw(fd, frame_bytes(101, 0, welcome_json("1:2:3")));
       },
       "holder build 1:2:3 differs from core build " + own},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHolder fake(fake_path(h, "fake.sock"), [&](int fd, FakeHolder& self) {
      if (self.take(fd)) c.reply(fd);
      // Whatever else the core writes before it lets go.
      while (self.take(fd)) {
      }
    });
    auto r = handshake_with(h, fake.path(), c.fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    fake.stop();
    auto frames = fake.frames();
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, 1);
    EXPECT_EQ(frames[0].payload, R"({"version":1})");
    if (c.name == "other build, fresh") {
      ASSERT_EQ(frames.size(), 2u) << "Hello, then ExitWhenEmpty";
      EXPECT_EQ(frames[1].kind, 9);
      EXPECT_EQ(frames[1].payload, "");
    } else {
      EXPECT_EQ(frames.size(), 1u) << "nothing after the Hello";
    }
    auto s = h.rt->lock();
    EXPECT_TRUE(s->holders.empty());
    EXPECT_TRUE(s->unlinked_holders.empty());
  }
}

TEST(RuntimeLinkHandshake, UnreadableWelcomeFailsWithTheReadersText) {
  RuntimeHarness h(short_waits);
  FakeHolder fake(fake_path(h, "fake.sock"), [](int fd, FakeHolder& self) {
    if (!self.take(fd)) return;
    write_raw(fd, frame_bytes(101, 0, R"({"version":1,"instance":"x"})"));
    FakeHolder::drain(fd);
  });
  auto r = handshake_with(h, fake.path(), false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("pid"), std::string::npos) << r.error();
}

// A holder that greets properly, then reads until told to stop, which it acknowledges.
void well_behaved(int fd, FakeHolder& self, const std::string& build, const std::string& instance) {
  if (!self.take(fd)) return;
  write_raw(fd, frame_bytes(101, 0, welcome_json(build, {}, instance)));
  while (auto f = self.take(fd)) {
    if (f->kind == 7) {
      write_raw(fd, frame_bytes(107, 0, ""));
      return;
    }
  }
}

TEST(RuntimeLinkHandshake, AHolderOfAnotherBuildFoundLaterIsLinkedToDrain) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, 'o');
  FakeHolder fake(fake_path(h, "old.sock"), [&](int fd, FakeHolder& self) { well_behaved(fd, self, "1:2:3", inst); });
  h.rt->lock()->unlinked_holders[inst] = fake.path();
  auto r = handshake_with(h, fake.path(), false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  {
    auto s = h.rt->lock();
    ASSERT_EQ(s->holders.size(), 1u);
    EXPECT_FALSE(s->holders[0].current);
    EXPECT_EQ(s->holders[0].instance, inst);
    EXPECT_EQ(s->holders[0].pid, 4242u);
    EXPECT_TRUE(s->unlinked_holders.empty()) << "linked again";
  }
  h.shut_down();
  fake.stop();
  auto frames = fake.frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, 1);
  EXPECT_EQ(frames[1].kind, 9) << "told to drain before anything else";
  EXPECT_EQ(frames.back().kind, 7);
}

// ---- holder starts ---------------------------------------------------------------------------

TEST(RuntimeLinkStart, RefusedWhileStoppingOrRestarting) {
  RuntimeHarness h;
  h.rt->restarting = true;
  auto r = runtime::start_holder_process(h.rt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the core is stopping or restarting");
  h.rt->restarting = false;
  h.rt->lock()->stopping = true;
  auto async = h.run(runtime::start_holder(h.rt));
  ASSERT_TRUE(async);
  ASSERT_FALSE(*async);
  EXPECT_EQ(async->error().message, "the core is stopping or restarting");
  EXPECT_TRUE(h.holder_pids().empty());
}

TEST(RuntimeLinkStart, ACurrentLinkIsEnough) {
  RuntimeHarness h;
  auto [tx, rx] = runtime::queue<std::string>();
  {
    auto s = h.rt->lock();
    HolderLink l;
    l.frames = std::move(tx);
    l.instance = std::string(32, 'b');
    l.current = true;
    s->holders.push_back(std::move(l));
  }
  EXPECT_TRUE(runtime::start_holder_process(h.rt));
  EXPECT_TRUE(h.holder_pids().empty());
  h.rt->lock()->holders.clear();
}

TEST(RuntimeLinkStart, ConnectWaitsForALateSocketAndGivesUpAfterFiveSeconds) {
  RuntimeHarness h;
  const std::string path = fake_path(h, "late.sock");
  std::optional<FakeHolder> late;
  std::thread starter([&] {
    std::this_thread::sleep_for(300ms);
    late.emplace(path, [](int fd, FakeHolder&) { FakeHolder::drain(fd); });
  });
  auto pipe = runtime::connect_holder_pipe(path, "holder");
  starter.join();
  EXPECT_TRUE(pipe) << (pipe ? "" : pipe.error());
  pipe = runtime::connect_holder_pipe(fake_path(h, "never.sock"), "holder");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "holder did not start within 5 s");
}

TEST(RuntimeLinkStart, TerminalExists) {
  RuntimeHarness h;
  EXPECT_FALSE(runtime::terminal_exists(std::nullopt, *h.rt));
  EXPECT_FALSE(runtime::terminal_exists(3, *h.rt));
  {
    auto s = h.rt->lock();
    runtime::Terminal t;
    t.address = "t3";
    t.state = runtime::TerminalState::Finished;
    s->registry.terminals[3] = t;
  }
  EXPECT_TRUE(runtime::terminal_exists(3, *h.rt));
}

// ---- the reader ------------------------------------------------------------------------------

// A link in the state whose pipe is one end of a socket pair; the test plays the holder on the other.
struct FakeLink {
  platform::Socket core;
  int holder = -1;
  runtime::QueueReceiver<std::string> frames;
  std::optional<runtime::QueueReceiver<std::monostate>> closed_wait;

  FakeLink(runtime::Runtime& rt, const std::string& instance, bool current) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    core = platform::Socket(platform::Fd(sv[0]));
    holder = sv[1];
    auto [tx, rx] = runtime::queue<std::string>();
    auto [ctx, crx] = runtime::queue<std::monostate>();
    frames = std::move(rx);
    HolderLink l;
    l.frames = std::move(tx);
    l.instance = instance;
    l.current = current;
    l.closed = std::move(ctx);
    l.closed_wait = std::move(crx);
    rt.lock()->holders.push_back(std::move(l));
  }
  ~FakeLink() {
    if (holder >= 0) ::close(holder);
  }
  void close_holder() {
    ::close(holder);
    holder = -1;
  }
  // A header announcing 32 MiB: the reader's read fails.
  void send_oversize() {
    std::string hdr = frame_bytes(103, 1, "");
    hdr[8] = 2;
    write_raw(holder, hdr);
  }
};

// A launch that waits for the holder's answer about terminal `id`.
runtime::OneshotReceiver<runtime::SpawnReply> waiting_launch(runtime::Runtime& rt, uint32_t id) {
  auto [tx, rx] = runtime::oneshot<runtime::SpawnReply>();
  rt.lock()->pending_spawns.emplace(id, std::move(tx));
  return std::move(rx);
}

bool linked(runtime::Runtime& rt, const std::string& instance) {
  auto s = rt.lock();
  for (const auto& l : s->holders)
    if (l.instance == instance) return true;
  return false;
}

TEST(RuntimeLinkReader, ForegroundAnswersEveryWaiterOnce) {
  RuntimeHarness h;
  const std::string inst(32, 'c');
  FakeLink link(*h.rt, inst, true);
  std::vector<runtime::OneshotReceiver<int32_t>> waiting;
  runtime::OneshotReceiver<int32_t> bad;
  {
    auto s = h.rt->lock();
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = runtime::oneshot<int32_t>();
      s->holder_replies[5].push_back(std::move(tx));
      waiting.push_back(std::move(rx));
    }
    s->holder_replies[5].push_back(std::nullopt);  // a waiter that gave up
    auto [tx, rx] = runtime::oneshot<int32_t>();
    s->holder_replies[6].push_back(std::move(tx));
    bad = std::move(rx);
  }
  write_raw(link.holder, frame_bytes(108, 5, R"({"pgid":77})"));
  write_raw(link.holder, frame_bytes(108, 5, R"({"pgid":78})"));  // nobody waits any more
  write_raw(link.holder, frame_bytes(108, 6, R"({"pgid":"x"})"));
  for (uint8_t kind : {101, 102, 9, 250}) write_raw(link.holder, frame_bytes(kind, 5, "{}"));
  link.close_holder();
  EXPECT_EQ(runtime::dispatch_holder_frames(*h.rt, link.core, inst), runtime::FrameLoopEnd::PipeEnded);
  for (auto& w : waiting) {
    auto [got, v] = w.receive_blocking(runtime::Clock::now());
    ASSERT_EQ(got, runtime::Got::Value);
    EXPECT_EQ(*v, 77);
  }
  auto [got, v] = bad.receive_blocking(runtime::Clock::now());
  ASSERT_EQ(got, runtime::Got::Value);
  EXPECT_EQ(*v, -1);
  EXPECT_TRUE(h.rt->lock()->holder_replies.empty());
  EXPECT_TRUE(linked(*h.rt, inst)) << "the loop alone never removes a link at the pipe's end";
  h.rt->lock()->holders.clear();
}

TEST(RuntimeLinkReader, StopAckTakesTheLinkOutAndTellsTheStop) {
  RuntimeHarness h;
  const std::string inst(32, 'd');
  FakeLink link(*h.rt, inst, true);
  FakeLink other(*h.rt, std::string(32, 'e'), true);
  auto notice = std::move(*h.rt->lock()->holders[0].closed_wait);
  write_raw(link.holder, frame_bytes(107, 0, ""));
  EXPECT_EQ(runtime::dispatch_holder_frames(*h.rt, link.core, inst), runtime::FrameLoopEnd::Stopped);
  auto [got, v] = notice.receive_blocking(runtime::Clock::now());
  EXPECT_EQ(got, runtime::Got::Value);
  EXPECT_FALSE(linked(*h.rt, inst));
  EXPECT_TRUE(linked(*h.rt, std::string(32, 'e')));
  // Already taken out: the loop still ends, nothing else changes.
  write_raw(link.holder, frame_bytes(107, 0, ""));
  EXPECT_EQ(runtime::dispatch_holder_frames(*h.rt, link.core, inst), runtime::FrameLoopEnd::Stopped);
  EXPECT_EQ(h.rt->lock()->holders.size(), 1u);
  h.rt->lock()->holders.clear();
}

TEST(RuntimeLinkReader, AnOversizeFrameEndsTheLoopAsAReadFailure) {
  RuntimeHarness h;
  const std::string inst(32, 'f');
  FakeLink link(*h.rt, inst, true);
  link.send_oversize();
  EXPECT_EQ(runtime::dispatch_holder_frames(*h.rt, link.core, inst), runtime::FrameLoopEnd::ReadFailed);
  h.rt->lock()->holders.clear();
}

TEST(RuntimeLinkReader, AClosedPipeLosesTheHolderAndAnswersLaunches) {
  RuntimeHarness h;
  const std::string inst(32, '1');
  FakeLink link(*h.rt, inst, true);
  auto launch = waiting_launch(*h.rt, 9);
  const uint64_t seen = h.rt->changed.generation();
  link.close_holder();
  runtime::holder_reader_thread(inst, "/nonexistent.sock", h.rt, link.core);
  EXPECT_FALSE(linked(*h.rt, inst));
  EXPECT_GT(h.rt->changed.generation(), seen);
  auto [got, reply] = launch.receive_blocking(runtime::Clock::now());
  ASSERT_EQ(got, runtime::Got::Value);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error(), "the holder exited");
  EXPECT_TRUE(h.rt->lock()->unlinked_holders.empty());
}

TEST(RuntimeLinkReader, ALinkOfAnotherBuildLeavesLaunchesWaiting) {
  RuntimeHarness h;
  const std::string inst(32, '2');
  FakeLink link(*h.rt, inst, false);
  auto launch = waiting_launch(*h.rt, 9);
  link.close_holder();
  runtime::holder_reader_thread(inst, "/nonexistent.sock", h.rt, link.core);
  EXPECT_FALSE(linked(*h.rt, inst));
  EXPECT_EQ(launch.receive_blocking(runtime::Clock::now()).first, runtime::Got::TimedOut);
  h.rt->lock()->pending_spawns.clear();
}

// A read failure re-reaches the holder; one that does not answer in time is given up for good.
TEST(RuntimeLinkReader, ReReachingASilentHolderGivesItUp) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, '3');
  FakeHolder fake(fake_path(h, "silent.sock"), FakeHolder::listen_only);
  FakeLink link(*h.rt, inst, true);
  link.send_oversize();
  testing::internal::CaptureStderr();
  runtime::holder_reader_thread(inst, fake.path(), h.rt, link.core);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("core: lost the link to holder " + inst +
                     " for good; its terminals wait for the next core start\n"),
            std::string::npos)
      << err;
  fake.stop();
  ASSERT_EQ(fake.frames().size(), 1u);
  EXPECT_EQ(fake.frames()[0].kind, 1) << "a Hello, then silence";
  auto s = h.rt->lock();
  EXPECT_TRUE(s->holders.empty());
  ASSERT_TRUE(s->unlinked_holders.contains(inst));
  EXPECT_EQ(s->unlinked_holders[inst], fake.path());
  EXPECT_TRUE(s->holder_losses.contains(inst));
}

TEST(RuntimeLinkReader, ASecondBreakWithinTheGapIsGivenUpWithoutAHandshake) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, '4');
  FakeHolder fake(fake_path(h, "again.sock"), FakeHolder::listen_only);
  h.rt->lock()->holder_losses[inst] = runtime::Clock::now() - 3s;
  FakeLink link(*h.rt, inst, true);
  link.send_oversize();
  runtime::holder_reader_thread(inst, fake.path(), h.rt, link.core);
  EXPECT_TRUE(eventually([&] { return fake.accepted.load() == 1; }));
  fake.stop();
  EXPECT_TRUE(fake.frames().empty()) << "reopened, but no Hello";
  EXPECT_TRUE(h.rt->lock()->unlinked_holders.contains(inst));
}

TEST(RuntimeLinkReader, AReadFailureReReachesAHolderThatAnswers) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, 'r');
  FakeHolder fake(fake_path(h, "back.sock"),
                  [&](int fd, FakeHolder& self) { well_behaved(fd, self, hp::build_text(), inst); });
  FakeLink link(*h.rt, inst, true);
  link.send_oversize();
  testing::internal::CaptureStderr();
  runtime::holder_reader_thread(inst, fake.path(), h.rt, link.core);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("core: lost the link to holder " + inst + ", reconnected\n"), std::string::npos) << err;
  {
    auto s = h.rt->lock();
    ASSERT_EQ(s->holders.size(), 1u);
    EXPECT_EQ(s->holders[0].instance, inst);
    EXPECT_TRUE(s->holders[0].current);
    EXPECT_TRUE(s->holder_losses.contains(inst));
  }
  h.shut_down();
  fake.stop();
  EXPECT_EQ(fake.accepted.load(), 1);
}

TEST(RuntimeLinkReader, AReadFailureWhileRestartingLosesTheHolder) {
  RuntimeHarness h(short_waits);
  const std::string inst(32, '5');
  FakeHolder fake(fake_path(h, "unused.sock"), [](int fd, FakeHolder&) { FakeHolder::drain(fd); });
  FakeLink link(*h.rt, inst, true);
  h.rt->restarting = true;
  link.send_oversize();
  runtime::holder_reader_thread(inst, fake.path(), h.rt, link.core);
  EXPECT_EQ(fake.accepted.load(), 0) << "no reconnection while restarting";
  EXPECT_FALSE(linked(*h.rt, inst));
  EXPECT_TRUE(h.rt->lock()->unlinked_holders.empty());
  h.rt->restarting = false;
}

// ---- unlinked holders and stops ----------------------------------------------------------------

TEST(RuntimeLinkUnlinked, AGoneSocketIsLostASilentOneStays) {
  RuntimeHarness h(short_waits);
  FakeHolder silent(fake_path(h, "silent.sock"), FakeHolder::listen_only);
  const std::string gone(32, '6'), quiet(32, '7');
  {
    auto s = h.rt->lock();
    s->unlinked_holders[gone] = fake_path(h, "gone.sock");
    s->unlinked_holders[quiet] = silent.path();
  }
  runtime::retry_unlinked_holders(h.rt);
  {
    auto s = h.rt->lock();
    EXPECT_FALSE(s->unlinked_holders.contains(gone));
    EXPECT_TRUE(s->unlinked_holders.contains(quiet));
    EXPECT_TRUE(s->holders.empty());
  }
  silent.stop();
  ASSERT_EQ(silent.frames().size(), 1u);
  EXPECT_EQ(silent.frames()[0].kind, 1);
}

TEST(RuntimeLinkUnlinked, TheTaskRetriesOnItsPeriodAndEndsTheTerminalsOfAGoneHolder) {
  RuntimeHarness h([](runtime::Hooks& hooks) {
    short_waits(hooks);
    hooks.unlinked_retry = std::chrono::milliseconds(50);
  });
  const std::string gone(32, '6');
  {
    auto s = h.rt->lock();
    s->unlinked_holders[gone] = fake_path(h, "gone.sock");
    runtime::Terminal t;
    t.address = "t4";
    t.holder = gone;
    t.pid = 1;
    s->registry.terminals[4] = t;
    runtime::Terminal other = t;
    other.address = "t5";
    other.holder = std::string(32, '7');
    s->registry.terminals[5] = other;
  }
  asio::co_spawn(h.io, runtime::unlinked_holders_task(h.rt), asio::detached);
  EXPECT_TRUE(eventually([&] { return h.rt->lock()->unlinked_holders.empty(); }));
  auto s = h.rt->lock();
  const auto& lost = s->registry.terminals.at(4);
  EXPECT_FALSE(lost.live());
  ASSERT_TRUE(lost.reason);
  EXPECT_EQ(*lost.reason, runtime::EndReason::HolderLost);
  EXPECT_TRUE(s->registry.terminals.at(5).live()) << "another holder's terminal";
}

TEST(RuntimeLinkStop, ShutdownTellsUnlinkedHoldersHandoverLeavesThem) {
  RuntimeHarness h(short_waits);
  FakeHolder polite(fake_path(h, "polite.sock"), [](int fd, FakeHolder& self) {
    self.take(fd);
    write_raw(fd, frame_bytes(101, 0, welcome_json("x")));
    self.take(fd);
    write_raw(fd, frame_bytes(107, 0, ""));
  });
  const std::string inst(32, '8');
  h.rt->lock()->unlinked_holders[inst] = polite.path();
  h.rt->lock()->unlinked_holders[std::string(32, '9')] = fake_path(h, "gone.sock");

  runtime::stop_holders(h.rt, false);
  EXPECT_EQ(polite.accepted.load(), 0);
  EXPECT_EQ(h.rt->lock()->unlinked_holders.size(), 2u);

  runtime::stop_holders(h.rt, true);
  EXPECT_TRUE(h.rt->lock()->unlinked_holders.empty());
  polite.stop();
  auto frames = polite.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, 1);
  EXPECT_EQ(frames[1].kind, 7);
  EXPECT_EQ(frames[1].payload, R"("shutdown")");
}

TEST(RuntimeLinkStop, LinksGetTheWordAndEachWaitEndsByNoticeOrTime) {
  RuntimeHarness h(short_waits);
  FakeLink answers(*h.rt, std::string(32, 'a'), true);
  FakeLink silent(*h.rt, std::string(32, 'b'), true);
  // The first link's holder acknowledges: its reader drops the link.
  std::thread ack([&] {
    auto f = answers.frames.receive_blocking(runtime::Clock::now() + 10s);
    auto s = h.rt->lock();
    s->holders.erase(s->holders.begin());
  });
  runtime::stop_holders(h.rt, false);
  ack.join();
  auto word = silent.frames.try_receive();
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, hp::encode_stop(false));
  auto s = h.rt->lock();
  ASSERT_EQ(s->holders.size(), 1u);
  EXPECT_FALSE(s->holders[0].closed_wait) << "each notice is awaited once";
  s->holders.clear();
}

}  // namespace
}  // namespace zc::test

// ---- real holders ------------------------------------------------------------------------------

namespace zc::test {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

std::optional<runtime::Terminal> launch_sleep(RuntimeHarness& h) {
  api::RunParams p;
  p.argv = {"sleep", "100"};
  p.no_parent = true;
  auto r = h.run(run::launch(h.rt, p));
  if (!r || !*r) {
    ADD_FAILURE() << "launch: " << (r ? (*r).error().message : "timed out");
    return std::nullopt;
  }
  return **r;
}

runtime::HolderLink* only_link(runtime::RuntimeState& s) { return s.holders.size() == 1 ? &s.holders[0] : nullptr; }

TEST(RuntimeLinkHolders, ConcurrentStartsStartOneHolder) {
  RuntimeHarness h;
  auto a = asio::co_spawn(h.io, runtime::start_holder(h.rt), asio::use_future);
  auto b = asio::co_spawn(h.io, runtime::start_holder(h.rt), asio::use_future);
  auto c = std::async(std::launch::async, [&] { return runtime::start_holder_process(h.rt); });
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    auto r = f->get();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
  ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
  auto rc = c.get();
  EXPECT_TRUE(rc) << (rc ? "" : rc.error());
  auto pids = h.holder_pids();
  ASSERT_EQ(pids.size(), 1u);
  auto s = h.rt->lock();
  auto* link = only_link(*s);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->current);
  EXPECT_EQ(link->pid, static_cast<uint32_t>(pids[0]));
  EXPECT_EQ(link->instance.size(), 32u);
  // Started as a background process of ours: marked, without a scope, in its own session.
  auto environ_text = read_file("/proc/" + std::to_string(pids[0]) + "/environ").value_or("");
  EXPECT_NE(environ_text.find(std::string("\0ZC_RUNTIME=1\0", 14)), std::string::npos);
  EXPECT_EQ(environ_text.find("ZC_SCOPE="), std::string::npos);
  EXPECT_NE(::getsid(pids[0]), ::getsid(0));
  // It begins in HOME and appends its error output to holder.log in the state folder.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pids[0]) + "/cwd", ec), h.env.home());
  EXPECT_TRUE(std::filesystem::exists(h.env.state_dir() / "holder.log"));
}

TEST(RuntimeLinkHolders, AKilledHolderIsLostWithItsTerminals) {
  RuntimeHarness h;
  auto t = launch_sleep(h);
  ASSERT_TRUE(t);
  const uint32_t id = static_cast<uint32_t>(std::stoul(t->address.substr(1)));
  auto pids = h.holder_pids();
  ASSERT_EQ(pids.size(), 1u);
  const uint64_t seen = h.rt->changed.generation();
  ::kill(pids[0], SIGKILL);
  EXPECT_TRUE(eventually([&] { return h.rt->lock()->holders.empty(); }));
  EXPECT_TRUE(eventually([&] {
    auto s = h.rt->lock();
    auto it = s->registry.terminals.find(id);
    return it != s->registry.terminals.end() && !it->second.live();
  }));
  auto s = h.rt->lock();
  const auto& rec = s->registry.terminals.at(id);
  ASSERT_TRUE(rec.reason);
  EXPECT_EQ(*rec.reason, runtime::EndReason::HolderLost);
  EXPECT_GT(h.rt->changed.generation(), seen);
  EXPECT_TRUE(s->unlinked_holders.empty());
}

// "shutdown" ends the holder and its programs; "handover" leaves both for the next core.
TEST(RuntimeLinkHolders, ShutdownEndsHoldersHandoverLeavesThemRunning) {
  for (bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "handover");
    RuntimeHarness h;
    auto t = launch_sleep(h);
    ASSERT_TRUE(t && t->pid);
    auto pids = h.holder_pids();
    ASSERT_EQ(pids.size(), 1u);
    const auto program = static_cast<pid_t>(*t->pid);
    runtime::stop_holders(h.rt, shutdown);
    EXPECT_TRUE(eventually([&] { return h.rt->lock()->holders.empty(); })) << "the StopAck took the link out";
    if (shutdown) {
      EXPECT_TRUE(eventually([&] { return !alive(pids[0]) && !alive(program); }));
      continue;
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(alive(pids[0]));
    EXPECT_TRUE(alive(program));
    EXPECT_TRUE(h.rt->lock()->registry.terminals.begin()->second.live()) << "a handover ends nothing";
  }
}

}  // namespace
}  // namespace zc::test
