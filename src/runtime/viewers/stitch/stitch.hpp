// Reading the history of a full-screen program by scrolling its own view: the terminal's viewers
// see a frozen screen and a person's keys are held meanwhile, and everything is put back after.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/stitch_cache.hpp"
#include "runtime/viewers/stitch/align.hpp"

namespace zc::runtime {
struct Runtime;
struct RuntimeState;
}  // namespace zc::runtime

namespace zc::stitch {

struct StitchedText {
  std::string text;
  bool complete = false;
};

using runtime::StitchCache;

// `lines` (1 to 1000) rows of history above the screen of a live full-screen program with mouse
// reporting; none when it is not eligible or the scrolling could not be completed and undone (the
// caller then answers with the visible screen).
asio::awaitable<std::optional<StitchedText>> read_history(std::shared_ptr<runtime::Runtime> rt, uint64_t lines,
                                                          uint32_t id);

}  // namespace zc::stitch
