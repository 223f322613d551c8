// Expected parse results for the grammar's tests. The conversions into a `Cli` and its comparison
// are compiled once, in grammar_expect.cpp: made in each test file they cost more compile time
// than the tests themselves.
#pragma once

#include "cli/command.hpp"

namespace zc::cli::grammar {

// The command `cmd` with the record `args`.
template <class T>
Cli cli(Cmd cmd, T args, bool json = false);

bool same(const Cli& a, const Cli& b);

}  // namespace zc::cli::grammar
