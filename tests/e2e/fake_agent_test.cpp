// The fake agent fixture under a real core: its reports reach the terminal's status, so tests that
// drive it can rely on what it says.
#include <gtest/gtest.h>

#include "e2e/seeded_agents.hpp"

namespace zc::test {
namespace {

TEST(FakeAgent, ItsReportsBecomeTheTerminalStatus) {
  // A late first report and one after switching bracketed paste on both arrive whole.
  for (const char* args : {"--late 0.3", "--paste"}) {
    SCOPED_TRACE(args);
    Env env;
    SeededAgents agents(env, {{args}});
    Core core{env};
    json::Value got;
    EXPECT_TRUE(eventually(
        [&] {
          got = core.call("terminal.get", R"({"terminal":"t1"})");
          return at(got, {"result", "reported"}) == "true";
        },
        std::chrono::seconds(20)))
        << json::write(got);
    EXPECT_EQ(at(got, {"result", "status"}), R"({"state":"idle"})");
    EXPECT_EQ(at(got, {"result", "turn"}), "0");
  }
}

}  // namespace
}  // namespace zc::test
