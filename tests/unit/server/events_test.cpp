// events.subscribe on a line connection: the reply, the slot it fills, what reaches the queue, and
// the refusals that leave the slot alone.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zc::server::methods
