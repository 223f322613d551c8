// A runtime in a temporary state folder with an injected clock and shutdown predicate, one fake
// holder link whose frames the test reads back, and an io_context thread for the coroutines.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "support/io_thread.hpp"
#include "base/address.hpp"
#include "holder/proto.hpp"
#include "json/json.hpp"
#include "runtime/lifecycle.hpp"
#include "support/temp_dir.hpp"

namespace zc::runtime::test_life {

namespace hp = holder::proto;
using namespace std::chrono_literals;

// An owned copy of a decoded frame, so a test can keep it after the queued bytes are gone.
struct SentFrame {
  hp::HolderFrameKind kind;
  uint32_t id;
  std::string payload;
  // Empty both for a frame of another kind and for a Signal frame whose payload does not parse, so
  // comparing it with a number fails in either case.
  std::optional<int32_t> signal() const {
    if (kind != hp::HolderFrameKind::Signal) return std::nullopt;
    auto s = hp::read_payload<hp::Signal>(payload);
    return s ? std::optional<int32_t>(s->signal) : std::nullopt;
  }
};

inline SentFrame decode(const std::string& bytes) {
  // `bytes` must hold at least a whole header: the copy takes kHeaderSize bytes without looking at
  // the length. What follows the header is the payload, which may be empty.
  unsigned char h[hp::kHeaderSize];
  std::memcpy(h, bytes.data(), hp::kHeaderSize);
  auto hdr = hp::decode_header(h);
  return {static_cast<hp::HolderFrameKind>(hdr.kind), hdr.id, bytes.substr(hp::kHeaderSize)};
}

struct LifeFixture : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<Runtime> rt;
  std::atomic<uint64_t> wall{1'700'000'000'000};
  std::atomic<bool> shutting_down{false};
  std::optional<QueueReceiver<std::string>> frames;
  zc::test::IoThread loop;
  // A reference into `loop`, so it has to be declared after it.
  asio::io_context& io = loop.io;
  static constexpr const char* kHolder = "h-one";

  void SetUp() override {
    settings::paths::Paths p;
    p.state_dir = dir.path();
    Hooks h;
    // Both hooks read the atomics on each call, so a test can move the clock or begin a shutdown
    // while a coroutine runs on the loop's thread.
    h.wall_ms = [this] { return wall.load(); };
    h.host_shutdown = [this] { return shutting_down.load(); };
    auto r = make_runtime(p, "core-id", "core", h);
    ASSERT_TRUE(r) << r.error().message;
    rt = *r;
    auto [tx, rx] = queue<std::string>();
    // The test keeps the receiving end and no writer thread is started, so frames queued for the
    // holder stay here until sent() or next_frame() takes them.
    frames.emplace(std::move(rx));
    HolderLink link;
    link.frames = std::move(tx);
    link.instance = kHolder;
    link.current = true;
    rt->lock()->holders.push_back(std::move(link));
    loop.start();
  }
  void TearDown() override {
    loop.stop();
  }

  struct Seed {
    bool keep = false;
    bool held = true;  // runs in the fake holder
    std::optional<std::string> parent;
    bool notify = false;
    bool rm = false;
  };
  // Puts a record straight into the registry without starting anything. An unheld seed gets no
  // holder, pid or start time. The id is taken and used under one lock.
  uint32_t add(Seed seed) {
    auto s = rt->lock();
    uint32_t id = *s->registry.take_id();
    Terminal t;
    t.address = base::format_address(id);
    t.keep = seed.keep;
    t.parent = seed.parent;
    t.notify = seed.notify;
    t.rm = seed.rm;
    if (seed.held) {
      t.holder = kHolder;
      t.pid = 4242;
      t.program_started_ms = wall.load();
    }
    s->registry.terminals.emplace(id, std::move(t));
    return id;
  }
  uint32_t add() { return add(Seed{}); }
  // A copy made under the lock, so it does not follow later changes. at() throws for a record that
  // has been removed; ask exists() first where that can happen.
  Terminal record(uint32_t id) { return rt->lock()->registry.terminals.at(id); }
  bool exists(uint32_t id) { return rt->lock()->registry.terminals.contains(id); }

  // Stands in for the holder's exit report by calling end_program under the lock, on the test's
  // own thread.
  void end(uint32_t id, std::optional<int32_t> code, std::optional<int32_t> signal) {
    auto s = rt->lock();
    end_program(*rt, *s, id, hp::Exit{code, signal});
  }

  QueueReceiver<json::Value> subscribe() {
    auto [tx, rx] = queue<json::Value>();
    rt->lock()->events.subscribers.push_back({{}, events::InProcess{std::move(tx)}});
    return std::move(rx);
  }
  static std::vector<json::Value> drain(QueueReceiver<json::Value>& rx) {
    std::vector<json::Value> out;
    while (auto e = rx.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  static std::vector<std::string> types(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.find("type")->as_string());
    return out;
  }
  // Takes only what is queued at this moment and never waits. Wait for the kill's future first, or
  // frames still to come are missed; a second call returns just the newer ones.
  std::vector<SentFrame> sent() {
    std::vector<SentFrame> out;
    while (auto f = frames->try_receive()) out.push_back(decode(*f));
    return out;
  }
  // The next frame the code queues for the holder, waiting at most 10 s.
  std::optional<SentFrame> next_frame() {
    // The deadline runs on Clock, not on the injected `wall`, so a frozen test clock cannot
    // stretch it. A timeout and a closed queue both come back as nullopt.
    auto [got, f] = frames->receive_blocking(Clock::now() + 10s);
    if (got != Got::Value) return std::nullopt;
    return decode(*f);
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> a) {
    // The coroutine runs on the loop's thread, so the test may block on the future. An exception
    // thrown in it comes out of get().
    return asio::co_spawn(io, std::move(a), asio::use_future);
  }
};

}  // namespace zc::runtime::test_life
