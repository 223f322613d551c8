// Settling a holder's answer to a Spawn: first starts, kept restarts, terminals gone meanwhile,
// and failed restarts that wait longer.
#include <gtest/gtest.h>

#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::runtime {
namespace {

using namespace std::chrono_literals;
namespace proto = holder::proto;

// Plays both sides of a spawn without a real holder or program: wait_for stands in for the launch
// that waits, and settle hands settle_spawn the holder's answer directly.
struct Settle : test::RuntimeFixture {
  // Dropping the returned receiver is how a test says that the launch gave up.
  OneshotReceiver<SpawnReply> wait_for(uint32_t id) {
    auto [tx, rx] = oneshot<SpawnReply>();
    rt->lock()->lives[id].pending_spawn = std::move(tx);
    return std::move(rx);
  }
  // A number is the pid of a program that started, a string the reason it did not. The state stays
  // locked for the whole call, as settle_spawn works on the locked state it is given.
  void settle(uint32_t id, std::variant<uint32_t, std::string> outcome, const std::string& instance = "h1") {
    auto s = rt->lock();
    settle_spawn(*rt, *s, instance, id, std::move(outcome));
  }
  std::string saved() {
    // The file is written separately from the change in memory, so wait for it before reading.
    EXPECT_TRUE(await_persisted_blocking(*rt));
    return dir.read("terminals.json");
  }
};

TEST_F(Settle, FirstSpawnStartsTheProgramAndEmitsCreated) {
  auto frames = link("h1");
  uint32_t id = add([](Terminal& t) { t.holder = "h1"; });
  // Subscribed after the terminal was added, so what arrives comes from the settling alone.
  auto events = subscribe();
  auto reply = wait_for(id);
  settle(id, 4242u);

  auto t = record(id);
  EXPECT_EQ(t->pid, 4242u);
  EXPECT_EQ(t->program_started_ms, wall);
  auto [got, value] = reply.receive_blocking(Clock::now() + 1s);
  ASSERT_EQ(got, Got::Value);
  ASSERT_TRUE(value->has_value());
  EXPECT_EQ(**value, *t);
  auto e = events.try_receive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->find("type")->as_string(), "created");
  EXPECT_EQ(e->find("data")->find("pid")->get_u64(), 4242u);
  EXPECT_EQ(e->find("data")->find("restart_after_ms"), nullptr) << "the public view has no private fields";
  // Exactly one event: a first start must not be announced as a restart too.
  EXPECT_FALSE(events.try_receive());
  EXPECT_FALSE(rt->lock()->lives[id].pending_spawn.has_value());
  EXPECT_NE(saved().find("\"pid\":4242"), std::string::npos);
  EXPECT_EQ(frames.size(), 0u);
}

TEST_F(Settle, AStartAfterAReasonEmitsRestartedAndClearsTheEnd) {
  link("h1");
  // A live terminal that already has a reason is starting again, whichever of the two it is, so
  // the event is "restarted" and not "created". The old exit code and signal must go too, or the
  // running program would seem to have ended.
  for (EndReason reason : {EndReason::HolderLost, EndReason::SpawnPending}) {
    uint32_t id = add([&](Terminal& t) {
      t.keep = true;
      t.holder = "h1";
      t.reason = reason;
      t.exit_code = 3;
      t.signal = 9;
    });
    auto events = subscribe();
    settle(id, 7u);
    auto t = record(id);
    EXPECT_FALSE(t->reason);
    EXPECT_FALSE(t->exit_code);
    EXPECT_FALSE(t->signal);
    EXPECT_EQ(t->pid, 7u);
    auto e = events.try_receive();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->find("type")->as_string(), "restarted");
  }
}

TEST_F(Settle, AProgramForAGoneOrFinishedTerminalIsEndedOnItsHolder) {
  // Linked first and never the one that answers, so that sending to the first link instead of to
  // the answering instance would be noticed.
  auto other = link("h0");
  auto frames = link("h1");
  uint32_t finished = add([](Terminal& t) { t.state = TerminalState::Finished; });
  // Id 99 was never registered, while the other has a record that is finished. Both must be
  // treated alike.
  for (uint32_t id : {finished, 99u}) {
    auto reply = wait_for(id);
    settle(id, 5u);
    auto first = frames.try_receive(), second = frames.try_receive();
    ASSERT_TRUE(first && second);
    auto sig = test::split_frame(*first), close = test::split_frame(*second);
    // The order matters to the test: signal 9 ends the program first, then Close lets the holder
    // drop the terminal.
    EXPECT_EQ(sig.kind, static_cast<uint8_t>(proto::HolderFrameKind::Signal));
    EXPECT_EQ(sig.id, id);
    EXPECT_EQ(proto::read_payload<proto::Signal>(sig.payload)->signal, 9);
    EXPECT_EQ(close.kind, static_cast<uint8_t>(proto::HolderFrameKind::Close));
    EXPECT_EQ(close.id, id);
    auto [got, value] = reply.receive_blocking(Clock::now() + 1s);
    ASSERT_EQ(got, Got::Value);
    EXPECT_EQ(value->error().message, "removed while starting");
  }
  EXPECT_EQ(other.size(), 0u);
  EXPECT_EQ(record(finished)->pid, std::nullopt);
}

TEST_F(Settle, AFailedFirstSpawnIsLeftToTheWaitingLaunch) {
  uint32_t id = add([](Terminal& t) { t.holder = "h1"; });
  auto before = record(id);
  auto reply = wait_for(id);
  settle(id, std::string("prog: not found on PATH"));
  // With a launch still waiting, settling only passes the error on and leaves the record as it
  // was.
  EXPECT_EQ(record(id), before);
  auto [got, value] = reply.receive_blocking(Clock::now() + 1s);
  ASSERT_EQ(got, Got::Value);
  EXPECT_EQ(value->error().message, "prog: not found on PATH");
  EXPECT_FALSE(rt->lock()->lives[id].pending_spawn.has_value());
}

TEST_F(Settle, AFailedKeptRestartWaitsOneStepLonger) {
  // A launch that gave up waiting counts as nobody waiting.
  uint32_t id = add([&](Terminal& t) {
    t.keep = true;
    t.holder = "h1";
    t.reason = EndReason::HolderLost;
    t.restart_delay_ms = 3000;
    t.program_started_ms = wall - 2000;
  });
  { auto gone = wait_for(id); }
  // Taken before settling, so the later comparison shows that waiters on changed were woken.
  uint64_t seen = rt->changed.generation();
  settle(id, std::string("no such folder"));
  auto t = record(id);
  EXPECT_TRUE(t->live());
  EXPECT_FALSE(t->holder);
  EXPECT_FALSE(t->pid);
  EXPECT_FALSE(t->program_started_ms);
  EXPECT_EQ(t->reason, EndReason::HolderLost);
  // The delay doubles, 3000 to 6000 ms, and the next try is due that long after the current wall
  // time.
  EXPECT_EQ(t->restart_delay_ms, 6000u);
  EXPECT_EQ(t->restart_after_ms, wall + 6000);
  EXPECT_GT(rt->changed.generation(), seen);
  EXPECT_NE(saved().find("\"restart_delay_ms\":6000"), std::string::npos);
}

TEST_F(Settle, AFailedSpawnNobodyWaitsForEndsTheTerminal) {
  struct {
    const char* what;
    bool keep;
    std::optional<EndReason> reason;
    bool killing;
    TerminalState state;
    EndReason recorded;
  } cases[] = {
      {"a launch that gave up", false, std::nullopt, false, TerminalState::Finished, EndReason::HolderLost},
      {"a kept first spawn marked pending", true, EndReason::SpawnPending, false, TerminalState::Live,
       EndReason::HolderLost},
      {"a kept restart being killed", true, EndReason::HolderLost, true, TerminalState::Finished, EndReason::Killed},
      {"a restart of a terminal no longer kept", false, EndReason::ServerStop, false, TerminalState::Finished,
       EndReason::ServerStop},
  };
  // Being killed outweighs keep, so that terminal finishes as Killed. Otherwise keep decides
  // between staying live and finishing. A reason already recorded, such as ServerStop, survives,
  // while none at all or SpawnPending becomes HolderLost.
  for (const auto& c : cases) {
    uint32_t id = add([&](Terminal& t) {
      t.keep = c.keep;
      t.holder = "h1";
      // Holder and pid are set beforehand so that the checks below prove they are cleared in every
      // case.
      t.pid = 12;
      t.reason = c.reason;
    });
    if (c.killing) rt->lock()->lives[id].killing = true;
    settle(id, std::string("holder refused"));
    auto t = record(id);
    ASSERT_TRUE(t) << c.what;
    EXPECT_EQ(t->state, c.state) << c.what;
    EXPECT_EQ(t->reason, c.recorded) << c.what;
    EXPECT_FALSE(t->holder) << c.what;
    EXPECT_FALSE(t->pid) << c.what;
  }
}

}  // namespace
}  // namespace zc::runtime
