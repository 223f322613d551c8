// Who is calling, and which terminal a command means when none was named.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/output.hpp"
#include "json/json.hpp"

namespace zc::cli {

// The calling terminal's id when this process runs inside a terminal of this core, else "ppid:"
// and the parent process id (0 when it cannot be found).
std::string parent_terminal();

// An empty `terminal` means none was given: then the picker (in a terminal) or `needs_target`.
// Any other text is returned unchecked; the core resolves it.
Result<std::string> resolve_live_target(const Context& ctx, std::string_view terminal);
// The same, with finished terminals as the candidates (rm).
Result<std::string> resolve_finished_target(const Context& ctx, std::string_view terminal);

// The `needs_target` error for a left-out terminal: the terminals of a `terminal.list` result whose
// state is exactly `state` ("live" or "finished"), by address and name, in the core's order.
RpcError needs_target(const json::Value& list, std::string_view state);

}  // namespace zc::cli
