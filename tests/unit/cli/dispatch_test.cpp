#include "cli/dispatch.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(grammar::command_name(static_cast<Cmd>(i)), rows[i].name);
    for (const auto& sub : rows[i].subs) {
      EXPECT_NE(sub.fill, nullptr) << rows[i].name << " " << sub.name;
    }
    // A command with arguments has a record to put them in.
    if (!rows[i].args.empty()) {
      EXPECT_NE(rows[i].fill, nullptr) << rows[i].name;
    }
  }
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
