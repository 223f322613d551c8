// The reading of a parser's matches into the parsed command line.
#pragma once

#include <expected>

#include "cli/command.hpp"
#include "cli/grammar/error.hpp"
#include "cli/grammar/matches.hpp"

namespace zc::cli::grammar {

// Reads the matches into a `Cli`: the chosen command's row fills its record from the arguments
// given, the declared defaults where an argument was absent.
std::expected<Cli, ParseError> extract(const Matches& m, bool styled);

// The values given at one command level, by argument id, as the row's fill reads them.
json::Value given_values(const Level& level);

}  // namespace zc::cli::grammar
