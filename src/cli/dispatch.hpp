// The client's one switch from a parsed command line to its effect.
#pragma once

#include <array>
#include <optional>

#include "cli/command.hpp"
#include "cli/output.hpp"

namespace zc::cli {

using Handler = Answer (*)(Context&, CliCommand&);

// One row per subcommand, in the grammar's order.
struct CommandRow {
  Cmd cmd;
  Handler run;
};
extern const std::array<CommandRow, kCommandCount> kCommandRows;

// Resolves the paths, then runs the command's row (or the plain command when there is none).
Answer dispatch(std::optional<CliCommand> command, bool json, bool explicit_json);

// The row of a subcommand whose subsystem is not in this build: `usage`, exit 2.
Answer not_in_build(Context& ctx, CliCommand& command);

}  // namespace zc::cli
