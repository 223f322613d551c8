#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

namespace zc::cli {
namespace {

// dispatch() finds a command's row by its place, so every row must sit at its command's place.
TEST(Dispatch, EveryRowSitsAtItsCommandsPlace) {
  for (size_t i = 0; i < kCommandCount; ++i) {
    EXPECT_EQ(static_cast<size_t>(kCommandRows[i].cmd), i);
    EXPECT_NE(kCommandRows[i].run, nullptr) << i;
  }
}

TEST(NotInBuild, NamesTheCommandAsTheGrammarDeclaresIt) {
  Context ctx;
  for (Cmd cmd : {Cmd::attach, Cmd::exec, Cmd::connect, Cmd::templates}) {
    CliCommand command{.cmd = cmd, .args = {}};
    const Answer a = not_in_build(ctx, command);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, "usage");
    EXPECT_EQ(a.error().message, "zc " + std::string(grammar::command_name(cmd)) + " is not in this build yet");
  }
  EXPECT_EQ(grammar::command_name(Cmd::attach), "attach");
  EXPECT_EQ(grammar::command_name(Cmd::hold), "hold");
}

}  // namespace
}  // namespace zc::cli
