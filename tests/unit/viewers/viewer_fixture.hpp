// A runtime with live terminals on a fake holder link, and framed connections whose queued output a
// test reads back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wire/output.hpp"
#include "runtime/live.hpp"
#include "support/typing_fixture.hpp"
#include "runtime/viewers/viewers.hpp"

namespace zc::test {

// Attaches viewers to live terminals through `conn`, then reads or alters the channel state kept
// there. Terminals and viewers are reached under `rt->lock()`, channels under the connection's own
// `mu`; no method here takes both itself. Channel and viewer reads return copies, so a test must
// call again to see later changes.
struct ViewerFixture : TypingFixture {
  std::shared_ptr<wire::ConnectionOutput> conn = std::make_shared<wire::ConnectionOutput>();

  static viewers::ViewerParams params(uint16_t cols, uint16_t rows) {
    viewers::ViewerParams p;
    p.cols = cols;
    p.rows = rows;
    return p;
  }
  Result<uint32_t> attach(uint32_t id, const viewers::ViewerParams& p,
                          const std::shared_ptr<wire::ConnectionOutput>& c = nullptr) {
    auto s = rt->lock();
    return viewers::register_viewer(*rt, *s, c ? c : conn, id, p);
  }
  uint32_t attached(uint32_t id, const viewers::ViewerParams& p) {
    auto ch = attach(id, p);
    // The message is evaluated only on failure, so `error()` is never asked of a success; the test
    // then runs on with channel 0.
    EXPECT_TRUE(ch) << ch.error().message;
    return ch ? *ch : 0;
  }
  // A copy of a channel's state; a default one when the channel is not in the table.
  wire::ChannelState channel(uint32_t ch, const std::shared_ptr<wire::ConnectionOutput>& c = nullptr) {
    auto& o = c ? *c : *conn;
    std::lock_guard lk(o.mu);
    auto it = o.state.channels.find(ch);
    return it == o.state.channels.end() ? wire::ChannelState{} : it->second;
  }
  // Empty for an absent channel too; `has_channel` tells the two apart.
  std::string pending(uint32_t ch) { return std::string(channel(ch).pending.view()); }
  bool has_channel(uint32_t ch) {
    std::lock_guard lk(conn->mu);
    return conn->state.channels.contains(ch);
  }
  void set_pending(uint32_t ch, std::string bytes) {
    std::lock_guard lk(conn->mu);
    conn->state.channels.at(ch).pending = std::move(bytes);
  }
  void set_credit(uint32_t ch, uint64_t credit) {
    std::lock_guard lk(conn->mu);
    conn->state.channels.at(ch).credit = credit;
  }
  std::pair<int, int> size_of(uint32_t id) {
    auto s = rt->lock();
    const auto& t = s->registry.terminals.at(id);
    // Registry and emulator each keep a size, and a resize must reach both.
    const auto& e = s->lives[id].emulator.value();
    EXPECT_EQ(e.cols(), t.cols);
    EXPECT_EQ(e.rows(), t.rows);
    return {t.cols, t.rows};
  }
  bool no_viewers() {
    auto s = rt->lock();
    return std::ranges::all_of(s->lives, [](const auto& e) { return e.second->viewers.empty(); });
  }
  // The temporary lock lasts until the return expression ends, so the copy is made under it.
  runtime::Viewer viewer(uint32_t id, size_t index) { return *rt->lock()->lives[id].viewers.at(index); }

  // The holder frames queued so far, of one kind, without waiting.
  std::vector<std::string> frames_of(holder::proto::HolderFrameKind kind) {
    // Frames of other kinds are taken off the queue and dropped: asking for one kind and then
    // another finds only what was queued in between.
    std::vector<std::string> out;
    while (auto bytes = frames->try_receive()) {
      auto f = split_frame(*bytes);
      if (f.kind == static_cast<uint8_t>(kind)) out.push_back(f.payload);
    }
    return out;
  }
  void config(const std::string& text) {
    FILE* f = std::fopen(rt->paths.config_file.c_str(), "w");
    // A failed assertion leaves only this function, not the calling test.
    ASSERT_TRUE(f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
};

}  // namespace zc::test
