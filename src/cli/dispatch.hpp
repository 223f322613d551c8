// From a parsed command line to its effect: the command's row in the grammar runs it.
#pragma once

#include <optional>

#include "cli/command.hpp"
#include "cli/output.hpp"

namespace zc::cli {

// Resolves the paths, then runs the command's row (or the plain command when there is none).
Answer dispatch(std::optional<CliCommand> command, bool json, bool explicit_json);

}  // namespace zc::cli
