// A children wait whose parent started work on other machines: which machines take part, and what
// is answered when none of them can.
#include <gtest/gtest.h>

#include "remote/link.hpp"
#include "run/wait.hpp"
#include "support/run_awaitable.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::run {
namespace {

using api::Children;
using api::WaitReason;
using runtime::Terminal;

struct FanOut : test::RuntimeFixture {
  uint32_t parent = 0;

  void SetUp() override {
    test::RuntimeFixture::SetUp();
    parent = add([](Terminal& t) { t.pid = 5; });
    auto s = rt->lock();
    api::Machine box;
    box.name = "box";
    box.target = "box";
    box.id = "box-id";
    s->machines.push_back(box);
    // Its line is down: a call there fails at once.
    remote::state(*s).links["box-id"] = remote::Unreachable{"no route", 1};
  }
  uint32_t child(const std::function<void(Terminal&)>& shape = {}) {
    return add([&](Terminal& t) {
      t.parent = "t1";
      if (shape) shape(t);
    });
  }
  void afar(std::set<std::string> ids) { rt->lock()->registry.terminals.at(parent).afar = std::move(ids); }
  Result<api::WaitResult> wait(Children mode, double timeout, std::optional<std::string> output = {}) {
    api::WaitParams p;
    p.children = mode;
    p.caller = "t1";
    p.timeout = timeout;
    p.output = std::move(output);
    return test::run_awaitable(terminal_wait(rt, std::move(p)));
  }
};

TEST_F(FanOut, AnUnreachableMachineIsSkippedAndTheLocalAnswerStands) {
  afar({"box-id"});
  child([](Terminal& t) {
    t.state = runtime::TerminalState::Finished;
    t.exit_code = 0;
  });
  auto r = wait(Children::All, 5);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->terminal, "t1");
  EXPECT_TRUE(r->ended);
  EXPECT_EQ(r->reason, WaitReason::Children);
  ASSERT_EQ(r->children.size(), 1u);
  EXPECT_EQ(r->children[0].terminal, "t2");
}

TEST_F(FanOut, WithOtherMachinesNoLiveChildHereDoesNotEndAWaitForAny) {
  afar({"box-id"});
  auto r = wait(Children::Any, 0.05);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->ended);
  EXPECT_EQ(r->reason, WaitReason::Timeout);
  // Alone, the same wait ends at once: nothing here is live.
  afar({});
  r = wait(Children::Any, 5);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ended);
}

TEST_F(FanOut, MachinesNotInTheListAreIgnored) {
  afar({"gone-id"});
  auto r = wait(Children::Any, 5);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->ended);  // a direct wait: no live child, so over
}

TEST_F(FanOut, AnOutputIsRefusedWhetherOrNotMachinesTakePart) {
  for (bool spread : {true, false}) {
    afar(spread ? std::set<std::string>{"box-id"} : std::set<std::string>{});
    auto r = wait(Children::All, 5, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RpcError::invalid_params("children waits take no output; wait on one terminal for that"));
  }
}

}  // namespace
}  // namespace zc::run
