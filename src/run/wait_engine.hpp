// Waiting on one terminal of this core until its program stops working, exits or is lost, prints a
// given text, or the waiting program itself is messaged. Every wait on one terminal ends here: the
// `terminal.wait` entry, a waited `terminal.run` and `terminal.send` with `wait`. None of these
// fails: every outcome is a WaitResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "api/types.hpp"

namespace zc::runtime {
struct Runtime;
struct RuntimeState;
struct Terminal;
}  // namespace zc::runtime

namespace zc::run {

// ---- results --------------------------------------------------------------------------------

// Asks `snapshot_result` for the root status word the record holds when the result is built.
struct CurrentWord {};

// The terminal's result as its record stands now (state locked inside): the address, the given
// `ended` and `reason`, the given status word or the current one, the record's turn, exit code and
// signal (0, none, none for a terminal that is gone), no children and no sender.
api::WaitResult snapshot_result(runtime::Runtime& rt, uint32_t id, bool ended, api::WaitReason reason,
                                CurrentWord status);
api::WaitResult snapshot_result(runtime::Runtime& rt, uint32_t id, bool ended, api::WaitReason reason,
                                std::optional<std::string> status);

// One child's line in a children wait: "exit" or "status" when `stopped`, else "running".
api::WaitResult child_result(const runtime::Terminal& t, bool stopped);

// ---- waits ----------------------------------------------------------------------------------

// One caller counted in `waiters` as waiting on one terminal, for as long as the guard lives.
// Without a caller it counts nothing.
class WaiterGuard {
 public:
  WaiterGuard() = default;
  // Counts the wait in; state locked by the caller.
  WaiterGuard(std::shared_ptr<runtime::Runtime> rt, runtime::RuntimeState& s, std::string caller, uint32_t id);
  WaiterGuard(WaiterGuard&& o) noexcept;
  WaiterGuard& operator=(WaiterGuard&& o) noexcept;
  ~WaiterGuard();  // takes the state lock

 private:
  void release();
  std::shared_ptr<runtime::Runtime> rt_;
  std::optional<std::pair<std::string, uint32_t>> key_;
};

// What one wait is about. `baseline`: the turn a message started (a turn past it ends the wait at
// once; an idle word at the start does not). `output`: a text to watch for in what the program
// prints, counted from the latest of its start, the last automated input typed into it and the
// end of `caller`'s last output wait on it that matched (which a match here moves on).
struct WaitFor {
  std::optional<uint64_t> baseline;
  std::optional<std::string> output;
  std::chrono::nanoseconds timeout{0};
  std::optional<std::string> caller;
};

// Now plus `timeout`, held at the clock's far end instead of overflowing.
std::chrono::steady_clock::time_point wait_deadline(std::chrono::nanoseconds timeout);

// The engine alone: no registration, no news. `caller_id` is the waiting program's own terminal,
// whose message marks end the wait with "message".
asio::awaitable<api::WaitResult> wait_terminal(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                               std::optional<uint32_t> caller_id, WaitFor what);

// The engine with the caller registered as waiting on `id` for its duration (so an `rm` child that
// ends meanwhile stays until its parent has read its exit); the caller's news of `id` is marked
// seen once the wait returns. A caller that is a local address also gets its message marks. The
// foreground wait of `terminal.run` uses this.
asio::awaitable<api::WaitResult> wait_registered(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                                 std::optional<std::string> caller, WaitFor what);

// `wait_registered`, then the finished `rm` terminal reaped when the caller is its parent (or
// neither has one). `terminal.wait` on one terminal and `terminal.send` with `wait` use this.
asio::awaitable<api::WaitResult> wait_one(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                          std::optional<std::string> caller, WaitFor what);

// ---- the output text ------------------------------------------------------------------------

// One chunk of output as the text a person would read: invalid UTF-8 replaced, escape sequences,
// controls (but line feed) and C1 characters dropped. Each chunk stands alone: a sequence split
// between chunks leaves its second half as text.
std::string plain_text(std::string_view chunk);
// How many bytes at the start of a chunk give the first `text_bytes` bytes of its plain text (the
// whole chunk when its text is shorter). Cut there, the rest of the chunk reads as the rest of the
// text: the cut falls right after a character of text, never inside an escape.
size_t plain_text_source(std::string_view chunk, size_t text_bytes);

// The recent printed text a wait searches. Past 64 KiB it keeps its last 32 KiB, starting on a
// whole character.
class TextWindow {
 public:
  static constexpr size_t kLimit = 65536;
  static constexpr size_t kKeep = 32768;

  // Adds the text and, when the window now holds `wanted`, tells where the first match reaching
  // into the added text ends, as a count of the added text's bytes; cuts after the search.
  std::optional<size_t> add(std::string_view text, std::string_view wanted);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  // What the held text was already searched for (a wait looks for one text all along).
  std::string searched_for_;
};

}  // namespace zc::run
