// The line to each configured machine: its supervisor (dial, check the core, back off), the session
// that runs over a connected line, and the two pumps of the line's stdin and stderr.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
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

// The task body of one machine's supervisor.
asio::awaitable<void> supervise_link(std::shared_ptr<runtime::Runtime> rt, std::string machine_id);

// Runs over one connected line until it ends.
asio::awaitable<void> run_session(std::shared_ptr<runtime::Runtime> rt, api::Machine machine, machines::Line line);

// The only writer of a line's stdin and the only reader of its stderr.
asio::awaitable<void> write_line(machines::Pipe input, runtime::QueueReceiver<std::string> frames);
asio::awaitable<void> drain_stderr(machines::Pipe errors);

}  // namespace zc::remote
