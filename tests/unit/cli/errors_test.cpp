/*
 * Checks how a failed call ends the CLI: the exit code for an error kind, and the exact bytes
 * written to standard error as text or JSON. Descriptor 2 is swapped for a pipe or closed during a
 * call, so it's saved first and put back before the results are checked.
 */
#include "cli/errors.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/processes.hpp"

namespace zc::cli {
namespace {

// What print_error_and_exit_code writes on standard error, and its code.
std::pair<std::string, int> printed(const RpcError& e, bool json) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  // Descriptor 2 now holds the only write end, so restoring it below also ends the pipe and a read
  // can reach end of file. The message is written before anything reads, so it must fit the pipe's
  // buffer.
  close(fds[1]);
  int code = print_error_and_exit_code(e, json);
  dup2(saved, 2);
  close(saved);
  std::string text = test::read_all(fds[0]);
  close(fds[0]);
  return {text, code};
}

TEST(Errors, ExitCodeByExactKind) {
  struct Case {
    const char* kind;
    int code;
  } cases[] = {
      {"usage", 2},          {"not_found", 3},       {"machine_unknown", 4}, {"unavailable", 5},
      {"invalid_params", 6}, {"needs_target", 7},    {"config", 8},          {"blocked", 9},
      {"status_mismatch", 10}, {"finished", 11},     {"cancelled", 130},     {"internal", 1},
      {"Usage", 1},          {"usage ", 1},          {"", 1},                {"timeout", 1},
  };
  // Kinds match byte for byte: `Usage` and `usage ` get 1, like an unknown kind, not the 2 of
  // `usage`.
  for (const auto& c : cases) EXPECT_EQ(exit_code_of(RpcError::app(c.kind, "m")), c.code) << c.kind;
}

// Text drops the hint line when the hint is empty, while JSON keeps the key. A cancelled call
// prints nothing in either form but still returns 130.
TEST(Errors, PrintedAsJsonOrText) {
  struct Case {
    RpcError e;
    bool json;
    std::string want;
    int code;
  } cases[] = {
      {RpcError::app("not_found", "no terminal t9", "see `zc ls`"), false,
       "error: no terminal t9\nhint: see `zc ls`\n", 3},
      {RpcError::app("not_found", "no terminal t9"), false, "error: no terminal t9\n", 3},
      {RpcError::app("weird", ""), false, "error: \n", 1},
      {RpcError::app("not_found", "no terminal t9", "see `zc ls`"), true,
       "{\"error\":{\"hint\":\"see `zc ls`\",\"kind\":\"not_found\",\"message\":\"no terminal t9\"}}\n", 3},
      {RpcError::app("usage", "a \"quoted\"\nline"), true,
       "{\"error\":{\"hint\":\"\",\"kind\":\"usage\",\"message\":\"a \\\"quoted\\\"\\nline\"}}\n", 2},
      {RpcError::app("cancelled", "left", "h"), true, "", 130},
      {RpcError::app("cancelled", "left", "h"), false, "", 130},
  };
  for (const auto& c : cases) {
    auto [text, code] = printed(c.e, c.json);
    EXPECT_EQ(text, c.want) << c.e.kind;
    EXPECT_EQ(code, c.code) << c.e.kind;
  }
}

TEST(Errors, AClosedStandardErrorStillGivesTheCode) {
  int saved = dup(2);
  close(2);
  int code = print_error_and_exit_code(RpcError::app("unavailable", "m", "h"), true);
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(code, 5);
}

}  // namespace
}  // namespace zc::cli
