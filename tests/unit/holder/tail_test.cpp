// The retained output keeps exactly the newest bytes, whatever the sizes of the appends.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "holder/tail.hpp"

using zc::holder::OutputTail;

TEST(HolderTail, MatchesTheNewestBytesForAnyChunking) {
  std::mt19937 rng(12345);
  for (size_t limit : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
    OutputTail tail(limit);
    std::string all;
    for (int step = 0; step < 3000; ++step) {
      size_t n = rng() % (limit * 2 + 3);
      std::string chunk;
      for (size_t i = 0; i < n; ++i) chunk.push_back(static_cast<char>(rng()));
      tail.append(chunk);
      all += chunk;
      std::string expect = all.size() > limit ? all.substr(all.size() - limit) : all;
      ASSERT_EQ(tail.size(), expect.size()) << limit << " step " << step;
      ASSERT_EQ(tail.contiguous(), expect) << limit << " step " << step;
      if (step % 500 == 499) {
        tail.clear();
        all.clear();
        ASSERT_EQ(tail.contiguous(), "");
      }
    }
  }
}

TEST(HolderTail, OneMebibyteAfterThree) {
  OutputTail tail;
  EXPECT_EQ(tail.limit(), size_t{1048576});
  std::string all;
  uint32_t x = 1;
  while (all.size() < 3u * 1048576 + 12345) {
    std::string chunk(4093, '\0');
    for (auto& c : chunk) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 16);
    }
    tail.append(chunk);
    all += chunk;
  }
  std::string got = tail.contiguous();
  ASSERT_EQ(got.size(), size_t{1048576});
  EXPECT_TRUE(got == all.substr(all.size() - 1048576));

  // After a handover the tail starts over and holds only what came since.
  tail.clear();
  tail.append("since");
  EXPECT_EQ(tail.contiguous(), "since");
  // A single append larger than the limit keeps its own last bytes.
  std::string huge(1048576 + 10, 'a');
  huge.back() = 'z';
  tail.append(huge);
  got = tail.contiguous();
  EXPECT_EQ(got.size(), size_t{1048576});
  EXPECT_EQ(got.back(), 'z');
}

TEST(HolderTail, CopyAppendsToExistingText) {
  OutputTail tail(4);
  tail.append("abcdef");
  std::string out = "hdr:";
  tail.copy_to(out);
  EXPECT_EQ(out, "hdr:cdef");
}

// Every byte keeps its place in all the output ever appended, across wraps and clears: the bytes
// from any place on are the newest ones the ring still holds.
TEST(HolderTail, BytesFromAnyPlaceOnAreTheNewestRetained) {
  std::mt19937 rng(777);
  for (size_t limit : {size_t{1}, size_t{5}, size_t{64}}) {
    OutputTail tail(limit);
    std::string all;
    size_t cleared_at = 0;  // bytes of `all` a clear forgot
    for (int step = 0; step < 2000; ++step) {
      std::string chunk(rng() % (limit * 2 + 2), '\0');
      for (auto& c : chunk) c = static_cast<char>('a' + rng() % 26);
      tail.append(chunk);
      all += chunk;
      ASSERT_EQ(tail.end_offset(), all.size());
      const size_t kept = std::min(all.size() - cleared_at, limit);
      ASSERT_EQ(tail.start_offset(), all.size() - kept) << limit << " step " << step;
      const uint64_t from = rng() % (all.size() + 3);
      std::string got = "x";
      tail.copy_from(from, got);
      const size_t first = std::max<size_t>(from, tail.start_offset());
      const std::string want = first >= all.size() ? "" : all.substr(first);
      ASSERT_EQ(got, "x" + want) << limit << " step " << step << " from " << from;
      ASSERT_EQ(tail.size_from(from), want.size());
      if (step % 700 == 699) {
        tail.clear();
        cleared_at = all.size();
        ASSERT_EQ(tail.start_offset(), all.size());
      }
    }
  }
}
