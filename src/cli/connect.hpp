// `zc connect`: the local core's API on standard input and output, for the core of another machine
// that reaches this one over ssh or its own command. Bytes pass both ways unread, so line mode and
// the framed mode after `hello` both go through unchanged.
#pragma once

#include <string>

#include "base/error.hpp"
#include "settings/paths.hpp"
#include "cli/client.hpp"

namespace zc::cli {

// Makes `session` this process's session (ZC_SESSION), for the paths resolved after it and for a
// core this process starts.
Result<void> set_session_env(std::string session);

// Connects to the session's core (starting it when none answers), then copies the connection to
// standard output and standard input to the connection. The end of standard input ends only the
// sending half; the bridge ends when the core closes the connection (after answering what it read)
// or standard output fails. Fails only when no connection could be made.
Result<void> connect_relay(const settings::paths::Paths& paths);

// The input direction: standard input to the connection until either ends, then shuts the
// connection's sending half, so the core sees the end of its input but its answers still come.
void pump_stdin(client::Connection conn);

}  // namespace zc::cli
