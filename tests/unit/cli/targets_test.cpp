/*
 * Checks how a command settles on the terminal it acts on and on the caller it reports. A terminal
 * given by the user goes through the resolve functions as it is; when none is given, needs_target
 * turns the list of terminals into an error that names the candidates. parent_terminal reads the
 * environment to tell whether the command runs inside a terminal of this core, and falls back to
 * the parent process.
 */
#include "cli/targets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace zc::cli {
namespace {

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  // EXPECT_TRUE records a failure but doesn't stop the test, so bad text yields a default value
  // here instead of reading an empty result.
  return v ? *v : json::Value();
}

// Entries are filtered by exact state and then shown as the address, with the name in brackets
// when there is one. In the list of odd entries "Live" and "live " don't match and the entries
// that are not objects are skipped; two live entries without a text address show as "?", which
// leaves "?, ?, t5 (x)". When nothing is left, or "terminals" is not an array, the message names
// the state that was looked for.
TEST(Targets, NeedsTargetListsTheCandidatesOfTheState) {
  struct Case {
    std::string list;
    const char* state;
    std::string message;
  } cases[] = {
      {R"({"terminals":[{"address":"t1","name":"web","state":"live"},{"address":"t2","state":"live"}]})", "live",
       "which terminal? t1 (web), t2"},
      {R"({"terminals":[{"address":"t1","state":"live"}]})", "finished", "no terminal given, and none are finished"},
      {R"({"terminals":[]})", "live", "no terminal given, and none are live"},
      {R"({})", "live", "no terminal given, and none are live"},
      {R"({"terminals":{"address":"t1","state":"live"}})", "live", "no terminal given, and none are live"},
      // Exact state words only; odd members fall back.
      {R"({"terminals":[{"address":"t1","state":"Live"},{"address":"t2","state":"live "},{"state":"live"},)"
       R"({"address":7,"name":null,"state":"live"},{"address":"t5","name":"x","state":"live"},5,"t6"]})",
       "live", "which terminal? ?, ?, t5 (x)"},
      {R"({"terminals":[{"address":"t3","name":"a","state":"finished"},{"address":"t4","state":"live"}]})", "finished",
       "which terminal? t3 (a)"},
  };
  for (const auto& c : cases) {
    RpcError e = needs_target(parsed(c.list), c.state);
    EXPECT_EQ(e.code, kAppErrorCode);
    EXPECT_EQ(e.kind, "needs_target");
    EXPECT_EQ(e.message, c.message) << c.list;
    EXPECT_EQ(e.hint, "pass an address like t7 or a name");
  }
}

// The caller text depends on the environment, which each case sets and restores.
TEST(Targets, ParentTerminalIsTheTerminalOfThisCoreElseTheParentProcess) {
  // The expected socket is resolved in the same way as the program's own settings, so the cases
  // hold whatever folder this machine uses.
  const auto& paths = settings::paths::resolve();
  ASSERT_TRUE(paths);
  const std::string ppid = "ppid:" + std::to_string(getppid());
  struct Case {
    const char* id;
    std::optional<std::string> socket;
    std::string want;
  } cases[] = {
      {nullptr, std::nullopt, ppid},
      {"t7", std::nullopt, "t7"},
      {"t7", paths->socket, "t7"},
      {"t7", paths->socket + "x", ppid},
      {"t7", "", ppid},
      {"t7\xff", std::nullopt, ppid},
  };
  // The id is taken when the socket variable is absent or equals this core's socket. A different
  // one, even an empty one, means the id belongs to another core, where t7 would be some other
  // terminal. An id that is not valid text also falls back to the parent process.
  for (const auto& c : cases) {
    if (c.id) setenv("ZC_TERMINAL_ID", c.id, 1);
    else unsetenv("ZC_TERMINAL_ID");
    if (c.socket) setenv("ZC_TERMINAL_SOCKET", c.socket->c_str(), 1);
    else unsetenv("ZC_TERMINAL_SOCKET");
    EXPECT_EQ(parent_terminal(), c.want) << (c.id ? c.id : "(none)") << " " << c.socket.value_or("(none)");
  }
  // The last case leaves the id set, and later tests in this process would read it.
  unsetenv("ZC_TERMINAL_ID");
  unsetenv("ZC_TERMINAL_SOCKET");
}

TEST(Targets, AGivenTerminalIsPassedOnUnchecked) {
  Context ctx;
  // Nothing can answer at these paths, so a lookup of the terminal would fail; success shows that
  // the given word comes back without one, spaces included.
  ctx.paths.socket = "/nonexistent/zc-test.sock";
  ctx.paths.state_dir = "/nonexistent/zc-state";
  for (const char* t : {"t7", "web", "box/t3", " odd "}) {
    auto live = resolve_live_target(ctx, t);
    ASSERT_TRUE(live) << t;
    EXPECT_EQ(*live, t);
    auto finished = resolve_finished_target(ctx, t);
    ASSERT_TRUE(finished) << t;
    EXPECT_EQ(*finished, t);
  }
}

}  // namespace
}  // namespace zc::cli
