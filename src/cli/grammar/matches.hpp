// What the parser found on a command line, command level by command level, before it becomes a
// `Cli`; kept apart so the reading of it can be checked on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/decl.hpp"
#include "cli/grammar/error.hpp"

namespace zc::cli::grammar {

struct Level {
  const Command* cmd;
  std::vector<std::vector<std::string>> values;  // per argument of `cmd`, in command-line order
  std::vector<uint32_t> uses;                    // per argument: how often it was given
  std::vector<size_t> first_at;                  // per argument: the word where it was first given

  explicit Level(const Command& c)
      : cmd(&c), values(c.args.size()), uses(c.args.size(), 0), first_at(c.args.size(), 0) {}
  // The index of the argument `id` of `cmd`, or -1.
  int index_of(std::string_view id) const;
};

struct Matches {
  bool json = false;
  std::vector<Level> levels;  // the top level first, then each subcommand chosen
};

// Matches `args` (the program name first) against the grammar into `out`. A help page, the
// version line or a failure ends it early and is what it gives.
std::optional<ParseError> match(std::span<const std::string> args, bool styled, Matches& out);

}  // namespace zc::cli::grammar
