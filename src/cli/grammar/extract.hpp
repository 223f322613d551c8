// The reading of a parser's matches into the parsed command line.
#pragma once

#include <expected>
#include <optional>

#include "cli/command.hpp"
#include "cli/grammar/error.hpp"
#include "cli/grammar/matches.hpp"

namespace zc::cli::grammar {

// Reads the matches into a `Cli`: the chosen subcommand's record, field by field by argument id,
// the declared defaults where an argument was absent.
std::expected<Cli, ParseError> extract(const Matches& m, bool styled);

// The records of the nested commands, built in place in `out`: moving that variant about costs
// more compile time than the whole reading.
std::optional<ParseError> file_command(const Matches& m, bool styled, Args& out);
std::optional<ParseError> server_command(const Matches& m, bool styled, Args& out);
std::optional<ParseError> machine_command(const Matches& m, bool styled, Args& out);

}  // namespace zc::cli::grammar
