// Work spread over a few threads: every item is taken exactly once, whatever the split.
#include "runtime/spread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace zc::runtime {
namespace {

TEST(Spread, EveryItemIsWorkedOnExactlyOnce) {
  struct Case {
    size_t count;
    size_t per_thread;
  };
  for (const Case c : {Case{0, 1}, Case{1, 4}, Case{3, 0}, Case{7, 1}, Case{100, 2}, Case{1000, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " items, " << c.per_thread << " per thread");
    std::vector<std::atomic<int>> seen(c.count);
    spread(c.count, c.per_thread, [&](size_t i) { seen.at(i).fetch_add(1); });
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  }
}

}  // namespace
}  // namespace zc::runtime
