#include "cli/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "unit/cli/grammar_words.hpp"

#include "cli/grammar.hpp"
#include "cli/grammar/decl.hpp"

namespace zc::cli {
namespace {

// dispatch() runs the row at the command's place, so every command the parser can give must have
// a handler there, and a nested command's words must each fill a record its handler reads.
TEST(Dispatch, EveryCommandRowRunsAndEveryNestedWordFills) {
  const auto rows = grammar::root().subs;
  ASSERT_EQ(rows.size(), kCommandCount);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NE(rows[i].run, nullptr) << rows[i].name;
    for (const auto& sub : rows[i].subs) {
      EXPECT_NE(sub.fill, nullptr) << rows[i].name << " " << sub.name;
    }
    // A command with arguments has a record to put them in.
    if (!rows[i].args.empty()) {
      EXPECT_NE(rows[i].fill, nullptr) << rows[i].name;
    }
  }
  // The commands' places follow `Cmd` (every place is checked by the parse tests' table).
  EXPECT_EQ(grammar::command_name(Cmd::run), "run");
  EXPECT_EQ(grammar::command_name(Cmd::attach), "attach");
  EXPECT_EQ(grammar::command_name(Cmd::hold), "hold");
}

// Each command line lands in the record of its own command, at the place of its word.
TEST(Dispatch, ParsedCommandsCarryTheirRowsPlace) {
  for (const auto& row : grammar::root().subs) {
    std::vector<std::string> words{"zc", std::string(row.name)};
    if (!row.subs.empty()) words.emplace_back(row.subs.front().name);
    for (const auto& arg : (row.subs.empty() ? row : row.subs.front()).args) {
      if (!arg.required) continue;
      if (!arg.long_name.empty()) words.push_back("--" + std::string(arg.long_name));
      words.emplace_back("x");
    }
    const auto got = grammar::parse(words, false);
    ASSERT_TRUE(got && got->command) << row.name << (got ? "" : got.error().report);
    EXPECT_EQ(grammar::command_name(got->command->cmd), row.name);
  }
}

}  // namespace
}  // namespace zc::cli

namespace zc::cli::grammar {
namespace {

// A value each check accepts.
std::string good_value(Check check) {
  switch (check) {
    case Check::count:
    case Check::seconds:
      return "1";
    case Check::pair:
      return "k=v";
    case Check::release:
      return "1.2.3";
    case Check::idle_or_working:
      return "idle";
    case Check::children:
      return "any";
    default:
      return "x";
  }
}

// Every argument of every command given at once (leaving out one of each pair that may not go
// together): the command's record takes each, so an argument whose id is no key of its record is
// refused here instead of being dropped.
TEST(Dispatch, EveryArgumentIsAKeyOfItsCommandsRecord) {
  std::vector<std::pair<std::vector<std::string>, const Command*>> leaves;
  for (const Command& row : root().subs) {
    if (row.subs.empty()) leaves.push_back({{std::string(row.name)}, &row});
    for (const Command& sub : row.subs) leaves.push_back({{std::string(row.name), std::string(sub.name)}, &sub});
  }
  for (auto& [words, cmd] : leaves) {
    words.insert(words.begin(), "zc");
    std::vector<std::string_view> given;
    std::vector<std::string> positionals;
    for (const Arg& arg : cmd->args) {
      const bool clash = std::ranges::any_of(given, [&](std::string_view id) {
        return id == arg.conflicts ||
               std::ranges::any_of(cmd->args, [&](const Arg& a) { return a.id == id && a.conflicts == arg.id; });
      });
      if (clash) continue;
      given.push_back(arg.id);
      if (arg.long_name.empty() && !arg.short_name) {
        positionals.push_back(good_value(arg.check));
        continue;
      }
      words.push_back("--" + std::string(arg.long_name));
      if (arg.take == Take::one || arg.take == Take::many) words.push_back(good_value(arg.check));
    }
    words.insert(words.end(), positionals.begin(), positionals.end());
    const auto got = parse(words, false);
    EXPECT_TRUE(got && got->command) << joined(words) << "\n" << (got ? "" : got.error().report);
  }
}

}  // namespace
}  // namespace zc::cli::grammar
