// A runtime in a temporary state folder with one fake holder link ("h1") whose queued frames the
// test reads back, and terminals with emulators as a launch would leave them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/address.hpp"
#include "holder/proto.hpp"
#include "json/json.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace zc::runtime::test_screen {

namespace proto = holder::proto;

// A frame taken apart, without its length, since decode has already checked that. Equality covers
// kind, id and payload, so tests can compare whole vectors of frames.
struct SentFrame {
  uint8_t kind = 0;
  uint32_t id = 0;
  std::string payload;
  friend bool operator==(const SentFrame&, const SentFrame&) = default;
};

// Expects one queued string to be exactly one frame: the header's length counts the payload only,
// so header and payload together must make up all the bytes. The string has to hold at least a
// full header, because that much is copied first.
inline SentFrame decode(const std::string& bytes) {
  unsigned char h[proto::kHeaderSize];
  std::memcpy(h, bytes.data(), proto::kHeaderSize);
  const proto::Header hdr = proto::decode_header(h);
  EXPECT_EQ(hdr.length + proto::kHeaderSize, bytes.size());
  return SentFrame{hdr.kind, hdr.id, bytes.substr(proto::kHeaderSize)};
}

// The emulator's answers as they go to a holder of this build.
inline SentFrame answer(uint32_t id, std::string bytes) {
  return SentFrame{static_cast<uint8_t>(proto::HolderFrameKind::Answer), id, std::move(bytes)};
}

// Members are destroyed in reverse order, so the folder, declared first, outlives the fixture's
// hold on the runtime that uses it.
struct ScreenFixture : ::testing::Test {
  zc::test::TempDir dir;
  std::shared_ptr<Runtime> rt;
  QueueReceiver<std::string> link_rx;
  uint64_t wall = 1'700'000'000'000;

  void SetUp() override {
    settings::paths::Paths p;
    p.state_dir = dir.path();
    p.config_file = dir / "config.toml";
    Hooks h;
    // Reads the member on each call, so a test moves the runtime's clock by assigning to wall.
    h.wall_ms = [this] { return wall; };
    auto r = make_runtime(p, "core-id", "core", h);
    ASSERT_TRUE(r) << r.error().message;
    rt = *r;
    link_rx = add_link("h1");
  }

  // The runtime gets the sending end and the caller the receiving end, so several links can be
  // told apart by their receivers.
  QueueReceiver<std::string> add_link(const std::string& instance) {
    auto [tx, rx] = queue<std::string>();
    HolderLink link;
    link.frames = std::move(tx);
    link.instance = instance;
    link.pid = 4242;
    link.current = true;
    rt->lock()->holders.push_back(std::move(link));
    // A structured binding is not moved implicitly on return, so the std::move is needed.
    return std::move(rx);
  }

  // A live terminal of holder `holder` with an emulator of the given size.
  uint32_t add(std::optional<std::string> holder = "h1", uint16_t cols = 80, uint16_t rows = 24,
               bool with_emulator = true) {
    // One lock covers the id, the record and the emulator, so nobody else sees a terminal that is
    // only half added.
    auto s = rt->lock();
    const uint32_t id = *s->registry.take_id();
    Terminal t;
    t.address = base::format_address(id);
    t.holder = std::move(holder);
    t.cols = cols;
    t.rows = rows;
    s->registry.terminals.emplace(id, std::move(t));
    if (with_emulator) s->lives[id].emulator.emplace(vt::Emulator::create(cols, rows));
    return id;
  }

  Terminal record(uint32_t id) { return rt->lock()->registry.terminals.at(id); }
  // Only for terminals added with an emulator.
  std::string text(uint32_t id) { return rt->lock()->lives[id].emulator.value().plain_text(); }

  // Takes the frames off the queue, so a second call returns just what was sent in between. It
  // doesn't wait for frames still to come.
  std::vector<SentFrame> frames() { return drain(link_rx); }
  static std::vector<SentFrame> drain(QueueReceiver<std::string>& rx) {
    std::vector<SentFrame> out;
    while (auto f = rx.try_receive()) out.push_back(decode(*f));
    return out;
  }

  QueueReceiver<json::Value> subscribe() {
    auto [tx, rx] = queue<json::Value>();
    // Events sent before this call are not seen, so subscribe before the step under test.
    rt->lock()->events.subscribers.push_back({events::Filter{}, events::InProcess{std::move(tx)}});
    return std::move(rx);
  }
  // The events delivered so far, as (type, data).
  static std::vector<std::pair<std::string, json::Value>> events_of(QueueReceiver<json::Value>& rx) {
    std::vector<std::pair<std::string, json::Value>> out;
    while (auto e = rx.try_receive()) {
      const json::Value* data = e->find("data");
      // An event without data is listed with a default Value, keeping one entry per event.
      out.emplace_back(e->find("type")->as_string(), data ? *data : json::Value());
    }
    return out;
  }
  static std::vector<std::string> types(const std::vector<std::pair<std::string, json::Value>>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.first);
    return out;
  }
};

}  // namespace zc::runtime::test_screen
