// A real Runtime in a private temporary state folder with a settable wall clock, and a fake holder
// link whose queued frames a test reads back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/address.hpp"
#include "holder/proto.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace zc::test {

struct RuntimeFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<runtime::Runtime> rt;
  uint64_t wall = 1'700'000'000'000;

  void SetUp() override {
    settings::paths::Paths p;
    p.state_dir = dir.path();
    p.socket = dir.path() + "/core.sock";
    p.config_file = dir.path() + "/config.toml";
    runtime::Hooks h;
    h.wall_ms = [this] { return wall; };
    auto r = runtime::make_runtime(p, "core-id", "core", h);
    ASSERT_TRUE(r) << r.error().message;
    rt = *r;
  }

  // A linked holder whose frames end up in the returned queue.
  runtime::QueueReceiver<std::string> link(const std::string& instance, bool current = true) {
    auto [tx, rx] = runtime::queue<std::string>();
    runtime::HolderLink l;
    l.frames = std::move(tx);
    l.instance = instance;
    l.current = current;
    rt->lock()->holders.push_back(std::move(l));
    return std::move(rx);
  }

  // A live terminal record under the next id.
  uint32_t add(const std::function<void(runtime::Terminal&)>& shape = {}) {
    auto s = rt->lock();
    uint32_t id = *s->registry.take_id();
    runtime::Terminal t;
    t.address = base::format_address(id);
    t.argv = {"prog"};
    t.cwd = "/";
    t.cols = 80;
    t.rows = 24;
    if (shape) shape(t);
    s->registry.terminals.emplace(id, std::move(t));
    return id;
  }

  runtime::QueueReceiver<json::Value> subscribe() {
    auto [tx, rx] = runtime::queue<json::Value>();
    rt->lock()->events.subscribers.push_back({{}, runtime::events::InProcess{std::move(tx)}});
    return std::move(rx);
  }

  std::optional<runtime::Terminal> record(uint32_t id) {
    auto s = rt->lock();
    auto it = s->registry.terminals.find(id);
    if (it == s->registry.terminals.end()) return std::nullopt;
    return it->second;
  }
};

// One frame taken apart: kind, terminal id and payload.
inline holder::proto::Frame split_frame(const std::string& bytes) {
  unsigned char hdr[holder::proto::kHeaderSize];
  std::memcpy(hdr, bytes.data(), sizeof hdr);
  auto h = holder::proto::decode_header(hdr);
  return {h.kind, h.id, bytes.substr(holder::proto::kHeaderSize)};
}

}  // namespace zc::test
