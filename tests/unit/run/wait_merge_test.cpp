// A children wait spread over machines: what another machine is asked, and how the answers that
// come in, one at a time, make the one answer.
#include <gtest/gtest.h>

#include <vector>

#include "json/json.hpp"
#include "run/wait_merge.hpp"

namespace zc::run {
namespace {

using namespace std::chrono_literals;
using api::Children;
using api::WaitReason;
using api::WaitResult;

WaitResult child(const std::string& address) {
  WaitResult c;
  c.terminal = address;
  c.ended = true;
  c.reason = WaitReason::Exit;
  return c;
}

// Each listed child comes back as ended by Exit, whatever the parent's own ended and reason say.
WaitResult answer(const std::string& parent, bool ended, WaitReason reason, std::vector<std::string> children) {
  WaitResult r;
  r.terminal = parent;
  r.ended = ended;
  r.reason = reason;
  for (const std::string& c : children) r.children.push_back(child(c));
  return r;
}

std::vector<std::string> addresses(const WaitResult& r) {
  std::vector<std::string> out;
  for (const WaitResult& c : r.children) out.push_back(c.terminal);
  return out;
}

TEST(WaitMerge, TheForwardedWaitNamesParentAndCallerByThisCoresId) {
  // The local address t3 becomes cid/t3 for both parent and caller, and the duration becomes
  // seconds: 2500ms is written as 2.5.
  json::Value v = forwarded_children_params("cid", "t3", Children::All, 2500ms, std::string("t3"));
  EXPECT_EQ(json::write(v), R"({"caller":"cid/t3","children":"all","terminal":"cid/t3","timeout":2.5})");
  v = forwarded_children_params("cid", "t3", Children::Any, 180s, std::nullopt);
  // A missing caller is written as null, not left out, and whole seconds stay a floating-point
  // number, 180.0.
  EXPECT_EQ(json::write(v), R"({"caller":null,"children":"any","terminal":"cid/t3","timeout":180.0})");
  // Even one nanosecond survives as 1e-9; rounding it to 0 would turn a short wait into none.
  EXPECT_EQ(*forwarded_children_params("c", "t1", Children::Any, 1ns, std::nullopt).find("timeout")->get_f64(), 1e-9);
  EXPECT_EQ(v.find("output"), nullptr);
}

TEST(WaitMerge, AllFoldsEveryAnswerAndATimeOutWins) {
  WaitMerge m(Children::All, "t3");
  // An empty return from take means the wait goes on; the answer is stored and comes out of
  // finish.
  EXPECT_FALSE(m.take(answer("t3", true, WaitReason::Children, {"t4", "t5"})));
  EXPECT_FALSE(m.take(answer("box/t3", false, WaitReason::Timeout, {"box/t1"})));
  auto r = m.finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->terminal, "t3");
  EXPECT_FALSE(r->ended);
  EXPECT_EQ(r->reason, WaitReason::Timeout);
  EXPECT_EQ(addresses(*r), (std::vector<std::string>{"t4", "t5", "box/t1"}));  // finishing order
}

TEST(WaitMerge, TheFirstAnswerKeepsItsFieldsAndAnEndedOneLaterChangesNoReason) {
  // The remote answer arrives first here, so its from (t9) and turn (0) stay, and the later
  // t9-for-t8 and 0-for-7 differences are dropped. Only the children of the second answer are
  // added, and b/t3 is still renamed to the local t3.
  WaitMerge m(Children::All, "t3");
  WaitResult first = answer("b/t3", false, WaitReason::Timeout, {"b/t1"});
  first.from = "t9";
  EXPECT_FALSE(m.take(first));
  WaitResult second = answer("t3", true, WaitReason::Children, {"t4"});
  second.from = "t8";
  second.turn = 7;
  EXPECT_FALSE(m.take(second));
  auto r = m.finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, WaitReason::Timeout);
  EXPECT_FALSE(r->ended);
  EXPECT_EQ(r->from, "t9");
  EXPECT_EQ(r->turn, 0u);
  EXPECT_EQ(r->terminal, "t3");
  EXPECT_EQ(addresses(*r), (std::vector<std::string>{"b/t1", "t4"}));
}

// In mode any, an ended answer without children only says that nothing is live on that machine;
// another may still have a live child, so it must not end the wait.
TEST(WaitMerge, WhatEndsTheWaitAtOnce) {
  struct Case {
    const char* what;
    Children mode;
    WaitResult in;
    bool at_once;
  } cases[] = {
      {"a message, mode all", Children::All, answer("x/t3", false, WaitReason::Message, {"t4"}), true},
      {"a message, mode any", Children::Any, answer("x/t3", true, WaitReason::Message, {}), true},
      {"any: ended with a child", Children::Any, answer("x/t3", true, WaitReason::Children, {"t4"}), true},
      {"any: ended with no child live there", Children::Any, answer("x/t3", true, WaitReason::Children, {}), false},
      {"any: a time-out", Children::Any, answer("x/t3", false, WaitReason::Timeout, {"t4"}), false},
      {"all: ended with children", Children::All, answer("x/t3", true, WaitReason::Children, {"t4"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh merge for each case, so the outcome depends on this one answer alone.
    WaitMerge m(c.mode, "t3");
    auto now = m.take(c.in);
    EXPECT_EQ(now.has_value(), c.at_once);
    if (now) {
      // An answer that ends the wait early is renamed as well, from x/t3 to t3, and keeps its own
      // children.
      EXPECT_EQ(now->terminal, "t3");
      EXPECT_EQ(now->reason, c.in.reason);
      EXPECT_EQ(addresses(*now), addresses(c.in));
    }
  }
}

TEST(WaitMerge, FailedTasksAreSkippedAndNoAnswerAtAllIsARefusal) {
  WaitMerge m(Children::All, "t3");
  // A failure neither ends the wait nor counts as an answer. Its text is not passed on either: the
  // refusal below is a general one.
  EXPECT_FALSE(m.take(fail(RpcError::app("unavailable", "box is unreachable: x", "h"))));
  auto none = m.finish();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), RpcError::app("unavailable", "no answer from any machine", ""));

  WaitMerge n(Children::Any, "t3");
  EXPECT_FALSE(n.take(fail(RpcError::internal("bad"))));
  // Not enough to end the wait at once, but it is a real answer, so finish returns it in spite of
  // the failure before it.
  EXPECT_FALSE(n.take(answer("t3", true, WaitReason::Children, {})));
  auto r = n.finish();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ended);
  EXPECT_TRUE(r->children.empty());
}

}  // namespace
}  // namespace zc::run
