// The line to each configured machine: its supervisor (dial, check the core, back off), the session
// that runs over a connected line, and the two pumps of the line's stdin and stderr.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "remote/connect.hpp"
#include "remote/link.hpp"
#include "runtime/runtime.hpp"

namespace zc::remote {

// Starts the links at core start: one supervisor per configured machine, and installs the runtime's
// `send_to_machine` (a machine's `$/orphaned` goes at once when its line is up).
void start_links(asio::any_io_executor ex, std::shared_ptr<runtime::Runtime> rt);

// Marks the machine connecting and (re)starts its supervisor, aborting one already there. Takes
// the runtime lock itself.
void spawn_link(asio::any_io_executor ex, std::shared_ptr<runtime::Runtime> rt, const std::string& machine_id);

// Aborts and forgets the machine's supervisor and drops its line state (the machine is removed).
// The runtime lock is held by the caller.
void end_link(runtime::RuntimeState& s, const std::string& machine_id);

// Records a failed line: "needs_login", "needs_update", or any other text as unreachable with that
// why; a failure after a failure keeps the first one's time. The runtime lock is held by the caller;
// the change notifier is signalled.
void set_line_failure(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& machine_id,
                      std::string_view text);

// The first wait after a failed dial, and the one after a good connection fails again.
inline constexpr std::chrono::milliseconds kFirstDelay{250};
// No wait or silence is held longer than this: a timer cannot count much further.
inline constexpr std::chrono::milliseconds kLongestWait{std::chrono::hours(24 * 365 * 100)};

// The cap of the back-off from ZC_RECONNECT_MS's text (null: unset): its milliseconds, else 30 s.
std::chrono::milliseconds reconnect_cap(const char* text);
// The wait after the next failure: twice `delay`, at most `cap`.
std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, std::chrono::milliseconds cap);

// How long a line may deliver nothing before it is given up: `machine_timeout` when finite and
// above 0, else 30 s, plus one heartbeat period of the other core's event stream.
std::chrono::nanoseconds silence_limit(std::optional<double> machine_timeout, std::chrono::milliseconds heartbeat);

// The task body of one machine's supervisor.
asio::awaitable<void> supervise_link(std::shared_ptr<runtime::Runtime> rt, std::string machine_id);

// Runs over one connected line until it ends.
asio::awaitable<void> run_session(std::shared_ptr<runtime::Runtime> rt, api::Machine machine, machines::Line line);

// The only writer of a line's stdin and the only reader of its stderr.
asio::awaitable<void> write_line(machines::Pipe input, runtime::QueueReceiver<std::string> frames);
asio::awaitable<void> drain_stderr(machines::Pipe errors);

}  // namespace zc::remote
