// What the core types into terminals, and what it asks their holders about them.
//
// Everything the core types (a sent text, a template's first message, keys, the stop key, notes)
// goes through `deliver_steps`: one automated input per terminal at a time in arrival order, never
// while a person is typing, every refusal before the first byte, a person's keys held back meanwhile
// and written right after as one frame.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "runtime/foreground.hpp"
#include "runtime/sync.hpp"
#include "runtime/typing_state.hpp"

namespace zc::runtime {
struct Runtime;
struct RuntimeState;
class InputLock;
}  // namespace zc::runtime

namespace zc::run {

// The process the terminal's holder reports running in front, or -1 (no terminal, no link, or no
// answer within 1 s). The foreground poller asks the same question, so both share one query.
using runtime::holder_request;

// A `ZC_*_MS` knob read now: decimal milliseconds with one optional leading "+"; unset, empty,
// signed, fractional or overflowing gives `fallback_ms`. 0 stays 0: it means "no wait".
std::chrono::milliseconds env_ms(const char* name, uint64_t fallback_ms);

// The quiet time of the person-quiet rule for sends, first messages and keys (ZC_QUIET_MS, 3 s).
std::chrono::milliseconds quiet_period();

// One step of an automated input.
struct InputStep {
  enum class Kind : uint8_t {
    TaskText,  // written; the terminal's first_task_turn is set to its turn first (a launch task)
    Bytes,     // written
    Pause,     // slept, no lock held
  };
  Kind kind = Kind::Bytes;
  std::string bytes;
  runtime::Clock::duration pause{};

  static InputStep text(std::string b, bool task) {
    return {task ? Kind::TaskText : Kind::Bytes, std::move(b), {}};
  }
  static InputStep write(std::string b) { return {Kind::Bytes, std::move(b), {}}; }
  static InputStep wait(runtime::Clock::duration d) { return {Kind::Pause, {}, d}; }
  friend bool operator==(const InputStep&, const InputStep&) = default;
};

// The caller's part of a delivery, run under the state lock once the person-quiet rule lets the
// input go: the steps to type, or the refusal (nothing typed). It keeps its own results in what it
// captures.
using Prepare = std::function<Result<std::vector<InputStep>>(runtime::RuntimeState&)>;

using runtime::input_lock_entry;

// Writes bytes to the terminal's program as one holder input frame; dropped without a word when
// the record, its holder or the link is missing, or there are no bytes. State locked.
void write_to_program(runtime::RuntimeState& s, uint32_t id, std::string_view bytes);

// What an input is. A person's unfinished line holds back everything but the stop key, and output
// waits look back no further than the last input other than the stop key.
enum class Typist : uint8_t { Input, StopKey };

// The point where an automated input begins to type, or a run to start its program. A call its
// caller withdrew before this point ("$/cancelRequest" on its framed connection) ends here with
// operation_aborted, nothing typed or started; from here on a withdrawal no longer reaches the
// call, so whatever it began is finished. Only a withdrawable call (one whose coroutine does not
// throw when cancelled) is looked at; for any other this does nothing.
asio::awaitable<void> begin_unless_withdrawn();

// What a caller finds out without the state lock just before its `prepare` runs (a question to
// the terminal's holder), keeping the answer in what it captures.
using Ask = std::function<asio::awaitable<void>()>;

// The delivery: input lock, person-quiet rule (`quiet` of zero skips it), `ask` when given,
// `prepare`, a person's unfinished line, room for the whole input among what waits for the program
// (until `room_wait` after the call, by default the configuration's `wait_timeout`; the stop key
// never waits), the hold, the steps, the flush of held viewer input, the lock given back. A refusal
// is returned and nothing was typed; after it nothing fails.
asio::awaitable<Result<void>> deliver_steps(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                            runtime::Clock::duration quiet, Prepare prepare,
                                            Typist who = Typist::Input, Ask ask = {},
                                            std::optional<runtime::Clock::duration> room_wait = std::nullopt);

// What typing a text found: the status word and turn when it went in, and whether the program
// went working within ZC_STARTED_MS (none when it never reported a status).
struct TypedText {
  std::optional<std::string> status;
  uint64_t turn = 0;
  std::optional<bool> started;
};

// Types `text` as a paste, then the submit key after the paste gap, under the lost check, the
// settle gate and the delivery's refusals (finished, lost, blocked unless `force`, the status word
// not `expected`, an unknown submit key, no room within `room_wait`). `launch_task` types it as a
// template run's launch task.
asio::awaitable<Result<TypedText>> send_text(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                             std::string text, std::optional<std::string> expected,
                                             bool force, bool launch_task,
                                             std::optional<runtime::Clock::duration> room_wait = std::nullopt);

// The settle gate's refusal (nothing typed; a first message retries it within its ready budget).
bool is_settle_refusal(const RpcError& e);

// The text as a paste: every ESC "[201~" taken out, wrapped in ESC "[200~" … ESC "[201~" when the
// program turned bracketed paste on.
std::string paste_text(std::string_view text, bool bracketed);

}  // namespace zc::run
