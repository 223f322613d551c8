#include "cli/dispatch.hpp"

#include <gtest/gtest.h>

namespace zc::cli {
namespace {

// dispatch() finds a command's row by its place, so every row must sit at its command's place.
TEST(Dispatch, EveryRowSitsAtItsCommandsPlace) {
  for (size_t i = 0; i < kCommandCount; ++i) {
    EXPECT_EQ(static_cast<size_t>(kCommandRows[i].cmd), i);
    EXPECT_NE(kCommandRows[i].run, nullptr) << i;
  }
}

}  // namespace
}  // namespace zc::cli
