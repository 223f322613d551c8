// zc exec and zc file end to end: the refusals a client makes before it would contact a core,
// which must leave no core behind.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "e2e/cli_fixture.hpp"

namespace zc::test {
namespace {

constexpr Tty kTerminalInput{.stdin_too = true};
const std::string kOverLimit((size_t{8} << 20) + 1, 'x');

// No core was started and nothing of one was left: no process of the session, no socket, no lock.
void expect_no_core(const Env& env, const std::string& what) {
  EXPECT_TRUE(pids_with_env("ZC_SESSION=" + env.session()).empty()) << what;
  EXPECT_FALSE(std::filesystem::exists(core_socket(env))) << what;
  EXPECT_FALSE(std::filesystem::exists(env.state_dir() / "core.lock")) << what;
}

TEST(CliTools, RefusalsComeBeforeAnyCoreIsStarted) {
  // zc stops reading one byte past the limit; what is still being piped in meets a closed pipe.
  ::signal(SIGPIPE, SIG_IGN);
  Env env;
  const std::string nothing = "error: nothing piped in\nhint: pipe it in: zc ... < file\n";
  const std::string too_much = R"({"error":{"hint":"see `zc schema`","kind":"invalid_params",)"
                               R"("message":"at most 8 MB piped in"}})"
                               "\n";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    CliOptions options;
    int code;
    std::string err;
  } cases[] = {
      {"exec -i typed in a terminal", {"exec", "-i", "cat"}, {.tty = kTerminalInput}, 2, nothing},
      {"file write typed in a terminal", {"file", "write", "f.txt"}, {.tty = kTerminalInput}, 2, nothing},
      {"exec -i with one byte over 8 MiB", {"exec", "-i", "cat"}, {.input = kOverLimit}, 6, too_much},
      {"file write with one byte over 8 MiB", {"file", "write", "f.txt"}, {.input = kOverLimit}, 6, too_much},
      {"file edit with an --old left without its --new",
       {"file", "edit", "f.txt", "--old", "a", "--old", "b", "--new", "c"},
       {.tty = Tty{}},
       2,
       "error: give a --new for each --old\nhint: --old X --new Y\n"},
  };
  for (const auto& c : cases) {
    CliResult r = run_zc(env, c.args, c.options);
    EXPECT_EQ(r.code, c.code) << c.what << r;
    EXPECT_EQ(r.err, c.err) << c.what << r;
    if (!c.options.tty) {
      EXPECT_EQ(r.out, "") << c.what;
    }
    expect_no_core(env, c.what);
    EXPECT_FALSE(std::filesystem::exists(env.root() / "f.txt")) << c.what;
  }
}

}  // namespace
}  // namespace zc::test
