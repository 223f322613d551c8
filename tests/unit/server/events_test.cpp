// events.subscribe on a line connection: the reply, the slot it fills, what reaches the queue, and
// the refusals that leave the slot alone. On a framed connection: the channel it opens, what reaches
// that channel, the `missed` that replaces a backlog past the cap, and the channel's heartbeats.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>

#include "wire/output.hpp"
#include "runtime/live.hpp"

#include "remote/link.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/subscription.hpp"
#include "server/methods/events.hpp"
#include "unit/server/handler_fixture.hpp"

namespace zc::server::methods {
namespace {

using runtime::Terminal;

struct Subscribe : test::HandlerFixture {
  runtime::SubscriptionSlot slot;
  void SetUp() override {
    HandlerFixture::SetUp();
    ctx.subscription_slot = &slot;
  }
  Result<api::SubscribeResult> subscribe_with(api::SubscribeParams p) { return call(events_subscribe(ctx, std::move(p))); }
  void emit(uint32_t id, std::string_view type) {
    auto s = rt->lock();
    runtime::emit_terminal_event(*rt, *s, type, id, json::Value::object());
  }
};

TEST_F(Subscribe, ReplyThenMatchingEventsOnTheSlotsQueue) {
  uint32_t a = add([](Terminal& t) { t.labels = {{"role", "x"}}; });
  uint32_t b = add();
  emit(b, "title");  // seq 1, before the subscription
  auto r = subscribe_with({.labels = {{"role", "x"}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::write(json::record_value(*r)),
            R"({"channel":null,"seq":1,"terminals":[)" + json::write(json::public_value(*record(a))) + "]}");

  auto sub = slot.take();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->filter.labels, (api::TextMap{{"role", "x"}}));
  emit(b, "title");
  emit(a, "title");
  auto line = sub->lines.try_receive();
  ASSERT_TRUE(line);
  auto event = json::parse(*line);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->find("method")->as_string(), "event");
  EXPECT_EQ(event->find("params")->find("seq")->get_u64(), 3u);
  EXPECT_EQ(event->find("params")->find("terminal")->as_string(), "t1");
  EXPECT_FALSE(sub->lines.try_receive());
  EXPECT_FALSE(sub->missed->load());
}

TEST_F(Subscribe, TargetsResolveToAddresses) {
  add([](Terminal& t) { t.name = "web"; });
  {
    auto s = rt->lock();
    api::Machine m;
    m.name = "box";
    s->machines.push_back(m);
  }
  struct Case {
    api::SubscribeParams params;
    std::optional<std::string> terminal;
    std::optional<std::string> children_of;
  };
  const Case cases[] = {
      {{.terminal = "web"}, "t1", std::nullopt},
      {{.terminal = "core/t1"}, "t1", std::nullopt},
      {{.children_of = "web"}, std::nullopt, "t1"},
      {{.terminal = "box/t7", .children_of = "box/anything"}, "box/t7", "box/anything"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(subscribe_with(c.params));
    auto sub = slot.take();
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->filter.terminal, c.terminal);
    EXPECT_EQ(sub->filter.children_of, c.children_of);
  }
}

TEST_F(Subscribe, RefusalsRegisterNothing) {
  const size_t before = rt->lock()->events.subscribers.size();
  auto unknown = subscribe_with({.terminal = "t9"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, "not_found");
  EXPECT_FALSE(slot.take());

  ctx.subscription_slot = nullptr;
  auto nowhere = subscribe_with({});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), RpcError::internal("no connection to deliver events on"));
  EXPECT_EQ(rt->lock()->events.subscribers.size(), before);
}

TEST_F(Subscribe, ANewSubscriptionReplacesTheOldOne) {
  uint32_t id = add();
  ASSERT_TRUE(subscribe_with({}));
  auto old = slot.take();
  ASSERT_TRUE(subscribe_with({}));
  // What the connection holds is the newer one; the older queue's receiver is dropped here.
  old.reset();
  emit(id, "title");
  EXPECT_EQ(rt->lock()->events.subscribers.size(), 1u);
  auto sub = slot.take();
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->lines.try_receive());
}

// A framed connection's output with nobody writing it: what the subscription queues stays there.
struct FramedSubscribe : test::HandlerFixture {
  std::shared_ptr<wire::ConnectionOutput> output = std::make_shared<wire::ConnectionOutput>();
  // Kept running between calls, so the channel's heartbeat task lives on in it.
  asio::io_context io;

  void SetUp() override {
    HandlerFixture::SetUp();
    ctx.output = output;
  }
  void TearDown() override { ::unsetenv("ZC_HEARTBEAT_MS"); }

  Result<api::SubscribeResult> subscribe_with(api::SubscribeParams p) {
    auto done = asio::co_spawn(io, events_subscribe(ctx, std::move(p)), asio::use_future);
    // Never blocks in the io_context: the heartbeat task's timer may be all it has left.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      io.run_one_for(std::chrono::milliseconds(10));
    return done.get();
  }
  void emit(uint32_t id, std::string_view type, json::Value data = json::Value::object()) {
    auto s = rt->lock();
    runtime::emit_terminal_event(*rt, *s, type, id, std::move(data));
  }
  std::string pending(uint32_t channel) {
    std::lock_guard lk(output->mu);
    auto it = output->state.channels.find(channel);
    return it == output->state.channels.end() ? "<no channel>" : std::string(it->second.pending.view());
  }
};

TEST_F(FramedSubscribe, OpensAnUnheldChannelAndEventLinesGoThere) {
  uint32_t a = add([](Terminal& t) { t.labels = {{"role", "x"}}; });
  uint32_t b = add();
  auto first = subscribe_with({.labels = {{"role", "x"}}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->channel, 1u);
  EXPECT_EQ(json::write(json::record_value(*first)),
            R"({"channel":1,"seq":0,"terminals":[)" + json::write(json::public_value(*record(a))) + "]}");
  auto second = subscribe_with({});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->channel, 2u);
  {
    std::lock_guard lk(output->mu);
    EXPECT_TRUE(wire::channel_can_send(output->state, 1)) << "an event channel is never held";
  }
  EXPECT_TRUE(output->writer_wake.wait_blocking(runtime::Clock::now()));

  emit(b, "title", json::parse(R"({"title":"b"})").value());
  emit(a, "title", json::parse(R"({"title":"a"})").value());
  EXPECT_EQ(pending(1),
            R"({"jsonrpc":"2.0","method":"event","params":{"data":{"title":"a"},"seq":2,"terminal":"t1","type":"title"}})"
            "\n");
  const std::string everything = pending(2);
  EXPECT_EQ(std::count(everything.begin(), everything.end(), '\n'), 2);
  EXPECT_TRUE(output->writer_wake.wait_blocking(runtime::Clock::now()));
  // A channel the client closed no longer takes lines, and its subscriber costs nothing.
  {
    std::lock_guard lk(output->mu);
    wire::close_channel_now(output->state, 2);
  }
  emit(b, "title");
  EXPECT_EQ(pending(2), "<no channel>");
}

TEST_F(FramedSubscribe, ABacklogPastTheCapIsCutAndFollowedByMissed) {
  uint32_t id = add();
  auto sub = subscribe_with({});
  ASSERT_TRUE(sub);
  // Events whose lines are a little over 1 MiB each, until the 4 MiB channel refuses one.
  const std::string title(1 << 20, 't');
  json::Value data = json::Value::object();
  data.set("title", title);
  uint64_t seq = 0;
  for (int i = 0; i < 100 && pending(1).find("\"missed\"") == std::string::npos; ++i) {
    emit(id, "title", data);
    seq = rt->lock()->events.event_seq;
  }
  const std::string p = pending(1);
  const size_t first_nl = p.find('\n');
  ASSERT_NE(first_nl, std::string::npos);
  // The head line (maybe partly sent) stays whole; then one `missed` with the snapshot of the event
  // that did not fit.
  EXPECT_NE(p.substr(0, first_nl).find("\"seq\":" + std::to_string(sub->seq + 1) + ","), std::string::npos);
  EXPECT_EQ(seq, sub->seq + 4) << "three lines fit, the fourth does not";
  auto missed = json::parse(std::string_view(p).substr(first_nl + 1));
  ASSERT_TRUE(missed) << p.substr(first_nl + 1, 200);
  EXPECT_EQ(missed->find("method")->as_string(), "missed");
  EXPECT_EQ(missed->find("params")->find("seq")->get_u64(), seq);
  EXPECT_EQ(missed->find("params")->find("terminals")->as_array().size(), 1u);
  // The next event that fits goes out as usual, behind it.
  emit(id, "keep");
  EXPECT_NE(pending(1).find("\"type\":\"keep\""), std::string::npos);
}

TEST_F(FramedSubscribe, HeartbeatsWhileTheChannelIsDrainedAndStopWithTheSubscriber) {
  ::setenv("ZC_HEARTBEAT_MS", "20", 1);
  ASSERT_TRUE(subscribe_with({}));
  const std::string beat = R"({"jsonrpc":"2.0","method":"heartbeat","params":{"seq":0}})" "\n";
  auto run_until = [&](auto done) {
    const auto deadline = runtime::Clock::now() + std::chrono::seconds(20);
    while (!done() && runtime::Clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
    return done();
  };
  ASSERT_TRUE(run_until([&] { return pending(1) == beat; }));
  // Unsent bytes on the channel: no heartbeat is added at the ticks that come meanwhile.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pending(1), beat);
  {
    std::lock_guard lk(output->mu);
    output->state.channels[1].pending.clear();
  }
  ASSERT_TRUE(run_until([&] { return pending(1) == beat; }));
  // With its subscriber gone, the task ends at its next tick and leaves the io_context idle.
  rt->lock()->events.subscribers.clear();
  EXPECT_TRUE(run_until([&] {
    io.run_one_for(std::chrono::milliseconds(50));
    return io.stopped();
  }));
}


// A core that dialled in on this connection mirrors this core: it gets this core's own terminals
// only, in the answer and afterwards, so two cores that add each other never echo.
TEST_F(FramedSubscribe, ACoreThatDialledInSeesNoMirroredTerminals) {
  uint32_t own = add();
  json::Value mirrored = json::Value::object();
  mirrored.set("address", "box/t1");
  {
    auto s = rt->lock();
    s->remote_terminals["box-id"]["box/t1"] = mirrored;
  }
  auto everyone = subscribe_with({});
  ASSERT_TRUE(everyone);
  EXPECT_EQ(everyone->terminals.size(), 2u) << "a client sees both";

  remote::state(*rt->lock()).live_peers["peer-id"] = remote::LivePeer{output, nullptr};
  auto peer = subscribe_with({});
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->terminals.size(), 1u);
  EXPECT_EQ(peer->terminals[0].value, json::public_value(*record(own)));
  {
    auto s = rt->lock();
    runtime::events::publish_terminal_event(*rt, *s, "title", "box/t1", json::Value::object(), mirrored, &mirrored);
    runtime::events::build_event(*rt, *s, json::Value::object(), std::string("box"));
  }
  emit(own, "title");
  const std::string lines = pending(*peer->channel);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("\"terminal\":\"t1\""), std::string::npos) << lines;
  const std::string all = pending(*everyone->channel);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;
}

}  // namespace
}  // namespace zc::server::methods
