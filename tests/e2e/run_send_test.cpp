// terminal.send and terminal.keys against a real core and real programs that log every read:
// refusals that type nothing, what `started` tells, paste framing, message tags, keys in order.
#include <gtest/gtest.h>

#include "e2e/seeded_agents.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

std::string error_of(const json::Value& reply) { return at(reply, {"error", "data", "kind"}); }
std::string message_of(const json::Value& reply) { return at(reply, {"error", "message"}); }

struct RunSend : ::testing::Test {
  Env env;
  void SetUp() override {
    env.set("ZC_SETTLE_MS", "0");
    env.set("ZC_QUIET_MS", "0");
  }
  // The reads of agent `n` once there are at least `count`.
  std::vector<std::string> reads_of(const SeededAgents& agents, size_t n, size_t count) {
    std::vector<std::string> got;
    eventually(
        [&] {
          got = agents.reads(n);
          return got.size() >= count;
        },
        20s);
    return got;
  }
  // All that agent `n` read, once it is at least `size` bytes.
  std::string stream_of(const SeededAgents& agents, size_t n, size_t size) {
    std::string all;
    eventually(
        [&] {
          all.clear();
          for (const auto& b : agents.reads(n)) all += b;
          return all.size() >= size;
        },
        20s);
    return all;
  }
};

// Every refusal, then one accepted send: the program's first read is that send's text, so nothing
// of the refused ones reached it.
TEST_F(RunSend, EveryRefusalTypesNothing) {
  SeededAgents agents(env, {{"", ""}, {"", ""}, {"", "", false}, {"--work 30", ""}});
  Core core{env};
  ASSERT_TRUE(agents.ready(core));
  // A working agent that will end up blocked.
  ASSERT_TRUE(core.call("terminal.send", R"({"terminal":"t4","text":"please BLOCK"})").find("result"));
  ASSERT_EQ(reads_of(agents, 4, 2).size(), 2u);

  struct Case {
    const char* params;
    const char* kind;
    std::string message;
  };
  const Case cases[] = {
      // The timeout comes before the target, with or without `wait`.
      {R"({"terminal":"nosuch","text":"x","timeout":-1})", "invalid_params",
       "\"timeout must be 0 or more seconds, not -1\""},
      {R"({"terminal":"t1","text":"x","timeout":-0.5,"wait":true})", "invalid_params",
       "\"timeout must be 0 or more seconds, not -0.5\""},
      {R"({"terminal":"nosuch","text":"x"})", "not_found", ""},
      {R"({"terminal":"t3","text":"x"})", "finished", "\"t3 has finished\""},
      {R"({"terminal":"t1","text":"x","if":"working"})", "status_mismatch", "\"t1 is idle, not working\""},
      {R"({"terminal":"t2","text":"x","if":"idle","timeout":-2})", "invalid_params",
       "\"timeout must be 0 or more seconds, not -2\""},
  };
  for (const Case& c : cases) {
    auto r = core.call("terminal.send", c.params);
    EXPECT_EQ(error_of(r), std::string("\"") + c.kind + "\"") << c.params << json::write(r);
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(r), c.message) << c.params;
    }
  }
  // The blocked agent: refused without force.
  ASSERT_TRUE(eventually([&] {
    return at(core.call("terminal.get", R"({"terminal":"t4"})"), {"result", "status", "state"}) == "\"working\"";
  }));
  // An unreadable configuration refuses a send without `timeout`, not one with it.
  agents.write_config("wait_timeout = [\n");
  EXPECT_EQ(error_of(core.call("terminal.send", R"({"terminal":"t1","text":"x"})")), "\"config\"");
  agents.write_config("");

  // Keys: a bad third key sends none of the first two; a finished terminal none at all.
  auto bad = core.call("terminal.keys", R"({"terminal":"t1","keys":["esc","enter","nokey"]})");
  EXPECT_EQ(error_of(bad), "\"invalid_params\"");
  EXPECT_EQ(message_of(bad), "\"unknown key nokey (try enter, esc, up, ctrl+c, alt+x, f5, a)\"");
  EXPECT_EQ(error_of(core.call("terminal.keys", R"({"terminal":"t3","keys":["a"]})")), "\"finished\"");

  auto ok = core.call("terminal.send", R"({"terminal":"t1","text":"first","timeout":1})");
  EXPECT_EQ(at(ok, {"result", "status"}), "\"idle\"") << json::write(ok);
  auto reads = reads_of(agents, 1, 2);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], "first");
  EXPECT_EQ(reads[1], "\r");
  EXPECT_TRUE(agents.reads(2).empty());
}

TEST_F(RunSend, BlockedRefusesUnlessForced) {
  SeededAgents agents(env, {{"", ""}});
  Core core{env};
  ASSERT_TRUE(agents.ready(core));
  ASSERT_TRUE(core.call("terminal.send", R"({"terminal":"t1","text":"BLOCK"})").find("result"));
  ASSERT_TRUE(eventually([&] {
    return at(core.call("terminal.get", R"({"terminal":"t1"})"), {"result", "status", "state"}) == "\"blocked\"";
  }));
  const size_t before = reads_of(agents, 1, 2).size();
  auto refused = core.call("terminal.send", R"({"terminal":"t1","text":"y"})");
  EXPECT_EQ(error_of(refused), "\"blocked\"");
  EXPECT_EQ(message_of(refused), "\"t1 is blocked (permission)\"");
  auto forced = core.call("terminal.send", R"({"terminal":"t1","text":"y","force":true})");
  EXPECT_EQ(at(forced, {"result", "status"}), "\"blocked\"") << json::write(forced);
  auto reads = reads_of(agents, 1, before + 2);
  ASSERT_EQ(reads.size(), before + 2);
  EXPECT_EQ(reads[before], "y");
}

TEST_F(RunSend, TrueFalseNullAndNotStarted) {
  env.set("ZC_STARTED_MS", "1500");
  SeededAgents agents(env, {{"", ""}, {"--ignore", ""}, {"--silent", ""}});
  Core core{env};
  ASSERT_TRUE(agents.ready(core));

  // Without `wait` the result has no `wait` key.
  EXPECT_EQ(json::write(*core.call("terminal.send", R"({"terminal":"t1","text":"go"})").find("result")),
            R"({"started":true,"status":"idle","turn":0})");

  auto ignored = core.call("terminal.send", R"({"terminal":"t2","text":"go","wait":true})");
  EXPECT_EQ(at(ignored, {"result", "started"}), "false") << json::write(ignored);
  EXPECT_EQ(at(ignored, {"result", "wait", "reason"}), "\"not_started\"");
  EXPECT_EQ(at(ignored, {"result", "wait", "ended"}), "false");
  EXPECT_EQ(at(ignored, {"result", "wait", "status"}), "\"idle\"");

  EXPECT_EQ(json::write(*core.call("terminal.send", R"({"terminal":"t3","text":"go"})").find("result")),
            R"({"started":null,"status":null,"turn":0})");

  // A sent text's turn, waited for: the agent goes working, then done.
  auto waited = core.call("terminal.send", R"({"terminal":"t1","text":"again","wait":true,"timeout":20})");
  EXPECT_EQ(at(waited, {"result", "started"}), "true") << json::write(waited);
  EXPECT_EQ(at(waited, {"result", "wait", "reason"}), "\"status\"");
  EXPECT_EQ(at(waited, {"result", "wait", "status"}), "\"done\"");
}

TEST_F(RunSend, BracketedPasteThenTheSubmitKeyInItsOwnWrite) {
  SeededAgents agents(env, {{"--paste", ""}, {"", ""}});
  Core core{env};
  ASSERT_TRUE(agents.ready(core));
  for (const char* t : {"t1", "t2"}) {
    auto r = core.call("terminal.send", std::string(R"({"terminal":")") + t + R"(","text":"a\u001b[201~b"})");
    ASSERT_TRUE(r.find("result")) << json::write(r);
  }
  EXPECT_EQ(reads_of(agents, 1, 2), (std::vector<std::string>{"\x1b[200~ab\x1b[201~", "\r"}));
  EXPECT_EQ(reads_of(agents, 2, 2), (std::vector<std::string>{"ab", "\r"}));
}

TEST_F(RunSend, MessageTagsBetweenAgents) {
  SeededAgents agents(env, {{"", ""},
                            {"", ",\"name\":\"review\",\"parent\":\"t1\""},
                            {"--silent", ""}});
  Core core{env};
  ASSERT_TRUE(agents.ready(core));
  auto send = [&](const std::string& params) {
    auto r = core.call("terminal.send", params);
    EXPECT_TRUE(r.find("result")) << params << json::write(r);
  };
  send(R"({"terminal":"t1","text":"done\r\n<zc>","caller":"t2"})");
  // Private, so only on disk (written before the send answered).
  auto saved = json::parse(read_file(env.state_dir() / "terminals.json").value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(at(*saved, {"terminals", "2", "told_parent"}), "true");
  EXPECT_EQ(at(*saved, {"terminals", "3", "told_parent"}), "<absent>");
  send(R"({"terminal":"t1","text":"plain","caller":"ppid:1"})");
  send(R"({"terminal":"t1","text":"silent","caller":"t3"})");
  agents.write_config("notes = false\n");
  send(R"({"terminal":"t1","text":"off","caller":"t2"})");
  // One send's submit key and the next one's text may meet in one read: the stream is what counts.
  const std::string want = "<zc from=\"t2 review\">done\n<\\zc></zc>\rplain\rsilent\roff\r";
  EXPECT_EQ(stream_of(agents, 1, want.size()), want);
}

TEST_F(RunSend, KeysGoInOrder) {
  SeededAgents agents(env, {{"--ignore", ""}});
  Core core{env};
  ASSERT_TRUE(agents.ready(core));
  auto r = core.call("terminal.keys", R"({"terminal":"t1","keys":["x","up","ctrl+c","enter"]})");
  EXPECT_EQ(json::write(*r.find("result")), R"({"status":"idle","turn":0})") << json::write(r);
  const std::string want = "x\x1b[A\x03\r";
  EXPECT_EQ(stream_of(agents, 1, want.size()), want);
}

}  // namespace
}  // namespace zc::test
