// The self-update: a new build put in place of the running executable, and the session's core
// brought onto it with its terminals kept.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "settings/paths.hpp"
#include "cli/output.hpp"
#include "json/json.hpp"

namespace zc::cli::update {

// "homebrew", "nix" or "mise" when a package manager owns the running executable; none otherwise.
std::optional<std::string> installed_by();

// Installs the build at `new_exe` (the path as the caller has it) in place of the running
// executable and restarts a running core once, after the install; then asks the session's core
// for its status, starting one when none runs. The text line and the update result
// {now, path, pid, restarted, was}.
Result<CommandOutput> apply(const settings::paths::Paths& paths, const std::string& new_exe, bool force);

// The update's text line: "{path}: {was} -> {now}; core running again (pid {pid}), terminals kept".
std::string update_line(const json::Value& result);

// `server.status` of the core that runs after a restart: one is started when none answers, and a
// core that is still going (it may accept a connection and close it unanswered) is waited out.
Result<json::Value> status_after_restart(const settings::paths::Paths& paths);

}  // namespace zc::cli::update
