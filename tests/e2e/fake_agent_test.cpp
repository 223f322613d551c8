// The fake agent fixture under a real core: its reports reach the terminal's status, so tests that
// drive it can rely on what it says.
#include <gtest/gtest.h>

#include "e2e/core_harness.hpp"

namespace zc::test {
namespace {

std::string fake_agent() {
  return source_dir() + "/tests/fixtures/fa.py";
}

// A kept terminal whose lost program the core replaces with `shell`: the fake agent with `args`.
void seed_agent(Env& env, const std::string& args) {
  env.set("ZC_HOLDER_GRACE_MS", "600000");
  std::filesystem::create_directories(env.config_dir());
  std::ofstream(env.config_dir() / "config.toml")
      << "shell = [\"sh\", \"-c\", \"exec python3 " << fake_agent() << " " << args << "\"]\n";
  std::filesystem::create_directories(env.state_dir());
  std::ofstream(env.state_dir() / "terminals.json")
      << R"({"next_id":2,"terminals":{"1":{"address":"t1","labels":{},"argv":["sh"],"cwd":")"
      << env.home().string()
      << R"(","created_ms":1,"screen":"exact","cols":80,"rows":24,"state":"live","keep":true}}})";
}

TEST(FakeAgent, ItsReportsBecomeTheTerminalStatus) {
  struct Case {
    const char* args;
    const char* status;  // the status the terminal ends up with
  };
  for (const Case& c : {Case{"--late 0.3", R"({"state":"idle"})"}, Case{"--paste", R"({"state":"idle"})"}}) {
    SCOPED_TRACE(c.args);
    Env env;
    seed_agent(env, c.args);
    Core core{env};
    json::Value got;
    EXPECT_TRUE(eventually(
        [&] {
          got = core.call("terminal.get", R"({"terminal":"t1"})");
          return at(got, {"result", "reported"}) == "true";
        },
        std::chrono::seconds(20)))
        << json::write(got);
    EXPECT_EQ(at(got, {"result", "status"}), c.status);
    EXPECT_EQ(at(got, {"result", "turn"}), "0");
  }
}

}  // namespace
}  // namespace zc::test
