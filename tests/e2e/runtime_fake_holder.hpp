// A holder played by a test for the core's side of the link: a fake holder serving a socket, a
// link whose pipe is one end of a socket pair, and the raw frame reads and writes both need.
#pragma once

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
#include "runtime/live.hpp"

// Each test file uses some of these.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"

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
  auto linked = runtime::holder_handshake(h.rt, std::move(*pipe), fresh, path, std::nullopt);
  if (!linked) return std::unexpected(std::move(linked.error().message));
  return std::move(*linked);
}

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
  rt.lock()->lives[id].pending_spawn = std::move(tx);
  return std::move(rx);
}

bool linked(runtime::Runtime& rt, const std::string& instance) {
  auto s = rt.lock();
  for (const auto& l : s->holders)
    if (l.instance == instance) return true;
  return false;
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

}  // namespace
}  // namespace zc::test

#pragma GCC diagnostic pop
