// A program's input queue counts the bytes it holds, and a bounded push takes nothing that would
// carry it past its bound, however the buffers are cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "holder/queue.hpp"

using zc::holder::Queue;

TEST(HolderQueue, ABoundedPushTakesWhatFitsAndNothingMore) {
  struct Case {
    std::vector<size_t> pushes;  // sizes, in order
    uint64_t limit;
    std::vector<bool> taken;
    uint64_t held;
  };
  const std::vector<Case> cases = {
      {{4, 4, 4}, 8, {true, true, false}, 8},
      {{9}, 8, {false}, 0},
      {{8, 0}, 8, {true, true}, 8},
      {{5, 4, 3}, 8, {true, false, true}, 8},
      {{0}, 0, {true}, 0},
      {{1}, 0, {false}, 0},
  };
  for (const Case& c : cases) {
    Queue<std::string> q;
    for (size_t i = 0; i < c.pushes.size(); ++i)
      EXPECT_EQ(q.push_within(std::string(c.pushes[i], 'x'), c.limit), c.taken[i]) << "push " << i;
    EXPECT_EQ(q.bytes(), c.held);
  }
}

TEST(HolderQueue, TakingAndDroppingGiveTheRoomBack) {
  Queue<std::string> q;
  ASSERT_TRUE(q.push(std::string(6, 'a')));  // an unbounded push counts too
  ASSERT_FALSE(q.push_within("bbb", 8));
  ASSERT_TRUE(q.push_within("bb", 8));
  EXPECT_EQ(q.bytes(), 8u);
  EXPECT_EQ(q.pop(), std::string(6, 'a'));
  EXPECT_EQ(q.bytes(), 2u);
  ASSERT_TRUE(q.push_within("cccccc", 8));
  EXPECT_EQ(q.pop_all(), (std::vector<std::string>{"bb", "cccccc"}));
  EXPECT_EQ(q.bytes(), 0u);
  ASSERT_TRUE(q.push_within(std::string(8, 'd'), 8));
  EXPECT_EQ(q.close_receiving(), 8u);
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_FALSE(q.push("e"));
}
