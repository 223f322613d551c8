// The command-line grammar: every subcommand, its arguments and help texts, declared once in a
// table, and the parse of a command line into a `Cli`.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/grammar/error.hpp"

namespace zc::cli::grammar {

// Parses `args` (the program name first) against the whole grammar. `styled`: the report may
// carry style sequences (standard error is a terminal).
std::expected<Cli, ParseError> parse(std::span<const std::string> args, bool styled);

// The message of a `usage` error made from a parser error: style sequences and the leading
// "error: " removed, the lines before "Usage:" or "For more information" joined into one.
std::string usage_error_text(const ParseError& e);

// The long options that `run` and the top level declare (without "--"), and whether each takes a
// value: what the template merge takes out of a task.
struct LongOption {
  std::string name;
  bool takes_value = false;
};
std::vector<LongOption> run_merge_options();

// The word of a subcommand, as the grammar declares it.
std::string_view command_name(Cmd cmd);

}  // namespace zc::cli::grammar
