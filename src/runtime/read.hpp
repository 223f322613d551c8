// Looking at one terminal from a request: a copy of its record and its text. The server's
// handlers and the run entries share these, so they live below both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/types.hpp"
#include "runtime/terminal.hpp"

namespace zc::runtime {

struct Runtime;

// A waited run's output: the screen and this many lines of history above it (a full-screen
// program's: its screen alone), kept to its last 50,000 bytes.
inline constexpr uint64_t kRunDepth = 1000;
inline constexpr size_t kOutputLimit = 50000;
// `text` kept to its last 50,000 bytes, starting on a character and, when one follows, just after
// a newline. When that cuts it, or when the terminal holds more than kRunDepth lines of history
// (`held`, as many as the text was read from), it starts with a line naming the read that
// fetches all of it: `held` lines deep, at least kRunDepth.
std::string cut_output(std::string_view text, uint32_t id, uint64_t held = 0);

// The budget of a first message's readiness: ZC_READY_MS, else 60 s. 0 is no budget at all.
std::chrono::milliseconds ready_timeout();

// "{address} was removed": the terminal went between the target's resolution and its use.
RpcError removed_error(uint32_t id);

// A copy of the terminal's record, taken under the state lock; `removed_error` when it is gone.
Result<Terminal> clone_terminal(Runtime& rt, uint32_t id);

// Resolves a request's target (address, name, or this core's "machine/t7") under the state lock.
Result<uint32_t> resolve_own_target(Runtime& rt, std::string_view target);

// What a plain read needs to know of the terminal besides its text.
struct ReadFacts {
  bool live = false;
  bool exact = false;  // the record's screen is "exact"
  uint16_t rows = 0;
  uint64_t printed = 0;
  bool full_screen = false;
};

// The plain read's window over a terminal's whole text (absent: no text could be had): the last
// `lines` + rows lines, with the completeness the facts allow. Every count saturates, so huge
// `lines` never wrap.
api::ReadResult read_window(const std::optional<std::string>& text, uint64_t lines, const ReadFacts& facts);

// The read of a live full-screen program's history (`lines` at most 1000), which scrolls the
// program's own view and falls back to its screen; the layer of the viewers supplies it.
using StitchedRead = asio::awaitable<api::ReadResult> (*)(std::shared_ptr<Runtime> rt, uint64_t lines, uint32_t id);

// The whole of `terminal.read`: resolution, the parent's news, the read, the persistence wait.
// Without `stitched`, a full-screen program's history read answers its screen alone.
asio::awaitable<Result<api::ReadResult>> read_terminal(std::shared_ptr<Runtime> rt, api::ReadParams p,
                                                       StitchedRead stitched = nullptr);

// A waited run's output once its wait is over: the terminal's text, cut by `cut_output` with the
// history lines it holds; empty when it cannot be read.
asio::awaitable<std::string> run_output(std::shared_ptr<Runtime> rt, uint32_t id);

}  // namespace zc::runtime
