// The server commands: start, stop, status and restart of the session's core.
#pragma once

#include <string>

#include "cli/output.hpp"
#include "json/json.hpp"

namespace zc::cli {

// "core {name} ({id}) running, pid {pid}, up {s}s" from a `server.status` result.
std::string status_line(const json::Value& status);

// The whole `zc server stop`: "core stopped" once the core has gone, or "no core running".
Answer server_stop(const std::string& socket);

}  // namespace zc::cli
