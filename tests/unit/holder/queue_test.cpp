// A program's input queue counts the bytes it holds, and a bounded push takes nothing that would
// carry it past its bound, however the buffers are cut.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "holder/queue.hpp"
#include "support/eventually.hpp"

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

// What the receiver has taken and not yet passed on still counts: a program that does not read
// keeps its writer inside the write, and the item in its hand is input that waits all the same.
TEST(HolderQueue, AnItemInTheReceiversHandCountsUntilItIsPassedOn) {
  Queue<std::string> q;
  ASSERT_TRUE(q.push(std::string(5, 'a')));
  ASSERT_TRUE(q.push("bbb"));
  auto in_hand = q.take();
  ASSERT_EQ(in_hand, std::string(5, 'a'));
  EXPECT_EQ(q.bytes(), 8u);
  EXPECT_FALSE(q.push_within("c", 8)) << "the item in hand takes room";
  q.taken(in_hand->size());
  EXPECT_EQ(q.bytes(), 3u);
  EXPECT_TRUE(q.push_within("ccccc", 8));
  EXPECT_EQ(q.take(), "bbb");
  q.taken(3);
  EXPECT_EQ(q.take(), "ccccc");
  q.taken(99);  // never below nothing
  EXPECT_EQ(q.bytes(), 0u);
  q.close_sending();
  EXPECT_EQ(q.take(), std::nullopt);
}

// Items offered to the sender's writer while the receiver waits: the writer takes all, part or
// none of each, and what it leaves reaches the receiver. One sink sees both, in the push order.
TEST(HolderQueue, WhatTheSenderWritesAndWhatTheReceiverTakesKeepThePushOrder) {
  Queue<std::string> q;
  std::mutex sink_m;
  std::string sink;
  std::thread receiver([&] {
    while (auto item = q.pop()) {
      // Taken but not yet written: the sender must not write meanwhile.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard lk(sink_m);
      sink += *item;
    }
  });
  std::string pushed;
  int offered = 0;
  int round = 0;
  // Takes all, the first two bytes, or nothing, by turns.
  auto write = [&](std::string& item) {
    ++offered;
    std::lock_guard lk(sink_m);
    switch (offered % 3) {
      case 0:
        sink += item;
        return true;
      case 1:
        sink += item.substr(0, 2);
        item.erase(0, 2);
        return false;
      default:
        return false;
    }
  };
  auto push_one = [&] {
    std::string item = "<" + std::to_string(++round) + ">";
    pushed += item;
    EXPECT_TRUE(q.push_or_write(item, UINT64_MAX, write));
    return offered >= 6;
  };
  EXPECT_TRUE(zc::test::eventually(push_one));
  for (int i = 0; i < 200; ++i) {  // many while the receiver holds one it took
    push_one();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  q.close_sending();
  receiver.join();
  EXPECT_EQ(sink, pushed);
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(HolderQueue, AnItemOverTheBoundIsNeitherWrittenNorQueued) {
  Queue<std::string> q;
  bool offered = false;
  auto write = [&](std::string&) { return offered = true; };
  ASSERT_TRUE(q.push_or_write("abcdef", 8, write));  // nobody waits to receive: queued, not offered
  EXPECT_FALSE(offered);
  EXPECT_FALSE(q.push_or_write("xyz", 8, write));
  EXPECT_FALSE(offered);
  EXPECT_TRUE(q.push_or_write("xy", 8, write));  // the receiver is not waiting: queued, not offered
  EXPECT_FALSE(offered);
  q.close_sending();  // what is queued is still taken, and nothing waits for more
  EXPECT_EQ(q.pop_all(), (std::vector<std::string>{"abcdef", "xy"}));
}
