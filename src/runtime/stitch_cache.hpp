// What the last history read of a full-screen program gathered, kept per terminal so a read of an
// idle program is answered without scrolling it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zc::runtime {

struct StitchCache {
  // The terminal's output count when the read ended: any later output makes the entry stale.
  uint64_t output_count = 0;
  std::vector<std::string> history;  // oldest first, untrimmed; the last `rows` rows are the screen
  uint64_t rows = 0;
  bool reached_top = false;  // the scrolling stopped because the view no longer moved
};

}  // namespace zc::runtime
