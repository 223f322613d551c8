// Children waits: who holds a wait for all, whose news counts for a wait for any, the parent's
// messages, and what a satisfied wait does to the children it lists.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <thread>

#include "run/children.hpp"
#include "runtime/live.hpp"
#include "support/eventually.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::run {
namespace {

using namespace std::chrono_literals;
using api::Children;
using api::WaitReason;
using api::WaitResult;
using runtime::Terminal;

vt::Status word(std::string w) {
  vt::Status s;
  s.state = std::move(w);
  return s;
}

TEST(ChildRules, RunningAndWorking) {
  using Shape = std::function<void(Terminal&)>;
  struct Case {
    const char* what;
    Shape shape;
    bool running;
    bool working;
  };
  // A missing pid alone does not mean stopped: only the lost holder and the finished state do. A
  // pending first_task_turn keeps an idle child working, and the finished state wins over a status
  // that still says working.
  const Case cases[] = {
      {"never reported", [](Terminal& t) { t.pid = 1; }, true, true},
      {"reported idle", [](Terminal& t) { t.pid = 1; t.reported = true; t.status = word("idle"); }, true, false},
      {"working", [](Terminal& t) { t.pid = 1; t.reported = true; t.status = word("working"); }, true, true},
      {"idle, launch task pending", [](Terminal& t) { t.pid = 1; t.reported = true; t.status = word("idle"); t.first_task_turn = 1; }, true, true},
      {"reported, status cleared", [](Terminal& t) { t.pid = 1; t.reported = true; }, true, false},
      {"still starting", [](Terminal& t) { t.reason = runtime::EndReason::SpawnPending; }, true, true},
      {"no pid, no reason", [](Terminal&) {}, true, true},
      {"kept, program lost", [](Terminal& t) { t.reason = runtime::EndReason::HolderLost; }, false, false},
      {"finished", [](Terminal& t) { t.state = runtime::TerminalState::Finished; t.status = word("working"); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Terminal t;
    c.shape(t);
    EXPECT_EQ(child_running(t), c.running);
    EXPECT_EQ(child_working(t), c.working);
  }
}

TEST(ChildRules, WhoseNewsCounts) {
  // Child 1 had news 2 when the wait began; child 2 has no entry, so it counts as new and any news
  // above 0 is reportable.
  std::map<uint32_t, uint64_t> baseline{{1, 2}};
  // The parent's rule ignores the baseline and compares news with the record's seen and noted. In
  // the row with news 4, seen 3, noted 2, the news is above both, so it counts; with news 3,
  // either mark at 3 is enough to silence it.
  const NewsRule parent{true, &baseline};
  const NewsRule other{false, &baseline};
  struct Case {
    uint32_t id;
    uint64_t news, seen, noted;
    bool pending_task;
    bool for_parent, for_other;
  };
  const Case cases[] = {
      {1, 3, 3, 0, false, false, true},   // seen by the parent; new since the other's wait began
      {1, 3, 0, 3, false, false, true},   // told in a note
      {1, 4, 3, 2, false, true, true},
      {1, 2, 0, 0, false, true, false},   // old news for the other waiter
      {2, 1, 0, 0, false, true, true},    // appeared during the wait: any news counts
      {2, 0, 0, 0, false, false, false},
      {2, 5, 0, 0, true, false, false},   // its launch task's turn is not done: not news yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "child " << c.id << " news " << c.news);
    Child ch{c.id, {}};
    ch.record.pid = 1;
    ch.record.news = c.news;
    ch.record.seen = c.seen;
    ch.record.noted = c.noted;
    if (c.pending_task) ch.record.first_task_turn = 1;
    EXPECT_EQ(parent.reportable(ch), c.for_parent);
    EXPECT_EQ(other.reportable(ch), c.for_other);
  }
  // A finished child's pending task no longer holds its news back.
  Child done{2, {}};
  done.record.state = runtime::TerminalState::Finished;
  done.record.news = 1;
  done.record.first_task_turn = 1;
  EXPECT_TRUE(other.reportable(done));
}

// Builds one parent terminal with children in the fixture's registry and runs wait_children
// against it. Waits that finish by themselves go through run(); a wait that must be woken from
// outside goes on io and runner, so the test thread is free to change records meanwhile.
struct ChildWait : test::RuntimeFixture {
  uint32_t parent = 0;
  // A wait left running in the background; stopped and joined whatever the test's end.
  asio::io_context io;
  std::thread runner;

  // A failed ASSERT leaves the test before its own join, and destroying a joinable std::thread
  // terminates the process. Stopping io first makes io.run() return without sitting out the 60s
  // wait.
  void TearDown() override {
    if (runner.joinable()) {
      io.stop();
      runner.join();
    }
  }

  void SetUp() override {
    RuntimeFixture::SetUp();
    parent = add([](Terminal& t) { t.pid = 100; });
  }
  // Adds a running, idle child with no news. The shape runs last, so it can override any default,
  // as the finished children do when they reset the pid.
  uint32_t child(const std::function<void(Terminal&)>& shape) {
    return add([&](Terminal& t) {
      t.parent = base::format_address(parent);
      t.pid = 200;
      t.reported = true;
      t.status = word("idle");
      shape(t);
    });
  }
  // With a caller, terminal stays unset and the parent is found from the caller; without one,
  // terminal names it.
  api::WaitParams params(std::optional<std::string> caller) {
    api::WaitParams p;
    p.caller = std::move(caller);
    if (!p.caller) p.terminal = base::format_address(parent);
    return p;
  }
  // Blocks the test thread until the wait is over: own.run() returns once the coroutine has no
  // work left, so the future is ready by then. A timeout of 0ns gives the wait one look at the
  // present state.
  Result<WaitResult> run(api::WaitParams p, Children mode, std::chrono::nanoseconds timeout, bool several = false) {
    asio::io_context own;
    auto f = asio::co_spawn(own, wait_children(rt, std::move(p), mode, timeout, several), asio::use_future);
    own.run();
    return f.get();
  }
  std::string me() const { return base::format_address(parent); }
};

TEST_F(ChildWait, RefusesWithoutAParentThenAnOutput) {
  api::WaitParams p;
  // The output stays set through all three calls, so the first two also prove that a missing
  // parent is reported before the unwanted output.
  p.output = "x";
  auto r = run(p, Children::All, 0ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "needs_target");
  EXPECT_EQ(r.error().hint, "name the parent");
  p.caller = "box/t3";
  r = run(p, Children::All, 0ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().hint, "run it inside a terminal, or name the parent");
  p.caller = me();
  r = run(p, Children::All, 0ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "invalid_params");
  EXPECT_EQ(r.error().message, "children waits take no output; wait on one terminal for that");
}

TEST_F(ChildWait, NoChildrenAnswersAtOnceUnlessOtherMachinesTakePart) {
  // The 60s is never meant to pass: the reason must be Children, not Timeout, which shows that the
  // empty list was answered without waiting.
  for (Children mode : {Children::All, Children::Any}) {
    auto r = run(params(me()), mode, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, WaitReason::Children);
    EXPECT_TRUE(r->ended);
    EXPECT_EQ(r->terminal, me());
    EXPECT_TRUE(r->children.empty());
  }
  // The last argument, several, is what turns an empty child list from an immediate answer into a
  // wait, here ended by the 30ms timeout.
  auto r = run(params(me()), Children::Any, 30ms, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Timeout);
}

TEST_F(ChildWait, AllWaitsForTheWorkingChildAndListsEveryChild) {
  uint32_t busy = child([](Terminal& t) { t.status = word("working"); });
  uint32_t idle = child([](Terminal&) {});
  uint32_t gone = child([](Terminal& t) {
    t.state = runtime::TerminalState::Finished;
    t.pid.reset();
    t.exit_code = 0;
  });
  auto timed_out = run(params(me()), Children::All, 0ns);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->reason, WaitReason::Timeout);
  EXPECT_FALSE(timed_out->ended);
  ASSERT_EQ(timed_out->children.size(), 2u);  // finished children are left out
  EXPECT_EQ(timed_out->children[0].reason, WaitReason::Running);
  EXPECT_EQ(timed_out->children[1].reason, WaitReason::Status);

  auto f = asio::co_spawn(io, wait_children(rt, params(me()), Children::All, 60s, false), asio::use_future);
  runner = std::thread([&] { io.run(); });
  // The child must change only after the wait has registered its waiters; otherwise its first look
  // could already find the child done and the wake-up would go untested.
  ASSERT_TRUE(test::eventually([&] { return rt->lock()->waiters.size() == 3; }));
  {
    // The inner block releases the lock before notify() is called.
    auto s = rt->lock();
    s->registry.terminals.at(busy).status = word("done");
  }
  // The record was written directly, so the test has to announce the change itself.
  rt->changed.notify();
  // 20s is shorter than the wait's own 60s, so a missed wake-up fails here instead of coming back
  // as a timeout.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  runner.join();
  WaitResult r = *f.get();
  EXPECT_EQ(r.reason, WaitReason::Children);
  EXPECT_TRUE(r.ended);
  // Once satisfied, the list includes the finished child that the timed-out answer left out, in
  // the order the children were added.
  ASSERT_EQ(r.children.size(), 3u);
  EXPECT_EQ(r.children[0].terminal, base::format_address(busy));
  EXPECT_EQ(r.children[0].status, "done");
  EXPECT_EQ(r.children[1].terminal, base::format_address(idle));
  EXPECT_EQ(r.children[2].reason, WaitReason::Exit);
  EXPECT_EQ(r.children[2].exit_code, 0);
  // A wait that has ended leaves no waiter entries behind.
  EXPECT_TRUE(rt->lock()->waiters.empty());
  (void)gone;
}

TEST_F(ChildWait, AnyReportsNewsMarksItSeenAndReapsFinishedRmChildren) {
  // Of the four children only two are reportable: this one's news is already seen, and the last
  // one's news 3 is held back by its pending launch task.
  child([](Terminal& t) { t.news = 2; t.seen = 2; });
  uint32_t told = child([](Terminal& t) { t.news = 1; });
  uint32_t ended = child([](Terminal& t) {
    t.state = runtime::TerminalState::Finished;
    t.pid.reset();
    t.rm = true;
    t.news = 1;
  });
  child([](Terminal& t) { t.news = 3; t.first_task_turn = 2; t.status = word("working"); });
  auto r = run(params(me()), Children::Any, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Children);
  ASSERT_EQ(r->children.size(), 2u);
  EXPECT_EQ(r->children[0].terminal, base::format_address(told));
  EXPECT_EQ(r->children[0].reason, WaitReason::Status);
  EXPECT_EQ(r->children[1].terminal, base::format_address(ended));
  EXPECT_EQ(r->children[1].reason, WaitReason::Exit);
  // Reporting raised seen from 0 to the news value 1. The finished child with rm set is gone from
  // the registry, though its exit was still listed in the answer.
  EXPECT_EQ(record(told)->seen, 1u);
  EXPECT_FALSE(record(ended));

  // The same news is not reported twice: a second wait finds nothing new and checks in.
  auto again = run(params(me()), Children::Any, 0ns);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reason, WaitReason::Timeout);

  // Another waiter hears only what happens after its wait began, and moves nobody's `seen`.
  api::WaitParams other;
  // Here terminal names the parent while caller says who is waiting, and since the two differ the
  // baseline rule applies.
  other.terminal = me();
  other.caller = "t9z";
  auto f = asio::co_spawn(io, wait_children(rt, other, Children::Any, 60s, false), asio::use_future);
  runner = std::thread([&] { io.run(); });
  // The waiters show that the wait has begun with `told` at news 1, so raising it to 2 below
  // counts as new.
  ASSERT_TRUE(test::eventually([&] { return rt->lock()->waiters.size() == 3; }));
  rt->lock()->registry.terminals.at(told).news = 2;
  rt->changed.notify();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  runner.join();
  WaitResult later = *f.get();
  ASSERT_EQ(later.children.size(), 1u);
  EXPECT_EQ(later.children[0].terminal, base::format_address(told));
  // News is now 2, but seen stays at 1, so the parent can still be told about it.
  EXPECT_EQ(record(told)->seen, 1u);
}

TEST_F(ChildWait, TheParentsMessageMarks) {
  uint32_t busy = child([](Terminal& t) { t.status = word("working"); });
  // A mark left from before: taken at the first look. With a child working, "all" is not over.
  rt->lock()->lives[parent].message_mark = "t5";
  auto r = run(params(me()), Children::All, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Message);
  // For All, ended is false because the busy child still works; the Any wait below, ended by a
  // message too, gives true.
  EXPECT_FALSE(r->ended);
  EXPECT_EQ(r->from, "t5");
  ASSERT_EQ(r->children.size(), 1u);
  EXPECT_EQ(r->children[0].reason, WaitReason::Running);

  // "any" with nothing to report: the message alone ends it.
  rt->lock()->lives[parent].message_mark.emplace(std::nullopt);
  r = run(params(me()), Children::Any, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Message);
  EXPECT_TRUE(r->ended);
  EXPECT_FALSE(r->from);
  EXPECT_TRUE(r->children.empty());

  // With news at the same look: "children", with the sender.
  rt->lock()->registry.terminals.at(busy).news = 1;
  rt->lock()->lives[parent].message_mark = "t6";
  r = run(params(me()), Children::Any, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Children);
  EXPECT_EQ(r->from, "t6");
  EXPECT_EQ(r->children.size(), 1u);

  // Someone who is not the parent never takes the parent's marks.
  rt->lock()->lives[parent].message_mark = "t7";
  api::WaitParams p;
  p.terminal = me();
  p.caller = "t9z";
  r = run(p, Children::All, 0ns);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Timeout);
  // Tests the outer optional: the mark is still there for the parent's own next wait.
  EXPECT_TRUE(rt->lock()->lives[parent].message_mark.has_value());
}

}  // namespace
}  // namespace zc::run
