// A line's local process: found on PATH or refused before anything starts, and ended with its
// whole group, politely first and for good after the grace.
#include "platform/line_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zc::platform {
namespace {

using namespace std::chrono_literals;

TEST(StartLineProcess, AProgramThatCannotBeFoundStartsNothing) {
  for (const char* name : {"", "zc-no-such-program-here", "/no/such/program"}) {
    auto started = start_line_process({name, "x"});
    ASSERT_FALSE(started) << name;
    EXPECT_EQ(started.error().err, ENOENT) << name;
    EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
  }
  auto nul = start_line_process({"sh", std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().err, EINVAL);
}

// Whether a process of group `pgid` still runs (zombies aside).
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

TEST(EndLineProcess, TermFirstThenKillForWhatIgnoresIt) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::string script;
    const char* marker;  // what the script leaves in the file when it saw SIGTERM
  };
  const std::string file = dir / "seen";
  const std::string ready = dir / "ready";
  const Case cases[] = {
      {"a line that ends on SIGTERM", "trap 'echo term > " + file + "; exit 0' TERM; : > " + ready + "; while :; do sleep 0.05; done",
       "term\n"},
      {"a group that ignores SIGTERM", "trap '' TERM; sleep 600 & sleep 600 & : > " + ready + "; wait", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    std::filesystem::remove(ready);
    auto started = start_line_process({"sh", "-c", c.script});
    ASSERT_TRUE(started) << c.what;
    const pid_t pid = started->child->pid();
    // Its traps are set once it says so.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(ready); }, 10s)) << c.what;
    EXPECT_TRUE(group_alive(pid)) << c.what;
    end_line_process(std::move(started->child), 300ms);
    EXPECT_TRUE(test::eventually([&] { return !group_alive(pid) && !test::alive(pid); }, 10s)) << c.what;
    if (*c.marker) {
      EXPECT_EQ(test::read_file(file), c.marker) << c.what;
    }
  }
}

}  // namespace
}  // namespace zc::platform
