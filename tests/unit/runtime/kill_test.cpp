// The kill ladder against a fake holder: which frames go out in which order, when the kill stops
// waiting, and the ends of terminals no holder runs.
#include <future>

#include "runtime/live.hpp"
#include "unit/runtime/life_fixture.hpp"

namespace zc::runtime::test_life {
namespace {

struct Kill : LifeFixture {};

std::future<void> kill(Kill& f, std::vector<uint32_t> ids) { return f.spawn(kill_terminal(f.rt, std::move(ids))); }

TEST_F(Kill, KillEndsAsSoonAsTheExitIsRecorded) {
  const uint32_t id = add();
  const uint32_t other = add();
  rt->lock()->lives[id].killing = true;
  auto done = kill(*this, {id});
  auto f = next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, id);
  EXPECT_EQ(f->signal(), 1);
  end(id, {}, 1);  // the holder's answer to the first signal
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  Terminal t = record(id);
  EXPECT_EQ(t.reason, EndReason::Killed);
  EXPECT_EQ(t.signal, 1);
  EXPECT_FALSE(t.exit_code);
  EXPECT_FALSE(rt->lock()->lives[id].killing);
  // The end closed the terminal on the holder; nothing reached the terminal that was not named.
  auto rest = sent();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().kind, hp::HolderFrameKind::Close);
  for (const auto& r : rest) EXPECT_EQ(r.id, id);
  EXPECT_TRUE(record(other).live());
}

TEST_F(Kill, AProgramThatIgnoresSignalsGetsTheWholeLadderAndStaysKilling) {
  const uint32_t id = add();
  rt->lock()->lives[id].killing = true;
  auto done = kill(*this, {id});
  std::vector<int32_t> signals;
  for (int i = 0; i < 3; ++i) {
    auto f = next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, id);
    signals.push_back(f->signal().value_or(-1));
  }
  EXPECT_EQ(signals, (std::vector<int32_t>{1, 15, 9}));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(record(id).live());
  EXPECT_TRUE(rt->lock()->lives[id].killing);
  // When it does end later, the end still reads as a kill.
  end(id, 0, {});
  EXPECT_EQ(record(id).reason, EndReason::Killed);
  EXPECT_FALSE(record(id).live());
}

TEST_F(Kill, UnheldTerminalsEndAtOnce) {
  struct Case {
    const char* name;
    bool keep;
    bool killing;
    bool pending_start;  // a holder, a reason, no pid
    const char* reason;
    bool live_after;
    std::vector<hp::HolderFrameKind> frames;
  };
  using K = hp::HolderFrameKind;
  const Case cases[] = {
      {"kept, waiting for its shell, killed", true, true, false, "killed", false, {}},
      {"kept, waiting, server stop", true, false, false, "server_stop", true, {}},
      {"plain, no holder, server stop", false, false, false, "server_stop", false, {}},
      {"start pending, killed", false, true, true, "killed", false, {K::Signal, K::Close}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t id = add({.keep = c.keep, .held = false});
    {
      auto s = rt->lock();
      Terminal& t = s->registry.terminals.at(id);
      if (c.pending_start) {
        t.holder = kHolder;
        t.reason = EndReason::SpawnPending;
      } else if (c.keep) {
        t.reason = EndReason::HolderLost;
      }
      if (c.killing) s->lives[id].killing = true;
    }
    auto done = kill(*this, {id});
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    Terminal t = record(id);
    EXPECT_EQ(t.reason ? std::string(json::enum_word(*t.reason)) : "", c.reason);
    EXPECT_EQ(t.live(), c.live_after);
    EXPECT_FALSE(t.exit_code);
    EXPECT_FALSE(t.signal);
    std::vector<K> kinds;
    for (const auto& f : sent())
      if (f.kind != K::Signal || f.signal() == 9) kinds.push_back(f.kind);
    EXPECT_EQ(kinds, c.frames);
  }
}

TEST_F(Kill, FinishedAndUnknownIdsDoNotDelayTheKill) {
  const uint32_t finished = add();
  end(finished, 0, {});
  (void)sent();
  auto done = kill(*this, {finished, 12345});
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // The finished one's last holder still hears the first step; it no longer knows the id.
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].signal(), 1);
  EXPECT_EQ(f[0].id, finished);
}

}  // namespace
}  // namespace zc::runtime::test_life
