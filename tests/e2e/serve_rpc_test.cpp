// Raw JSON-RPC against the real core: the protocol errors, pipelined lines answered in order, what
// gets no reply, the status of the process itself, and a stop that ends it.
#include <gtest/gtest.h>

#include "e2e/core_harness.hpp"

namespace zc::test {
namespace {

struct CoreRpc : ::testing::Test {
  Env env;
  Core core{env};

  platform::Socket connect() { return core.connect(); }
  json::Value ask(const platform::Socket& s, std::string_view line) { return ask_json(s, line); }
};

TEST_F(CoreRpc, ProtocolErrorsOnTheWire) {
  platform::Socket s = connect();
  json::Value parse = ask(s, "{\"id\":1,");
  EXPECT_EQ(at(parse, {"id"}), "null");
  EXPECT_EQ(at(parse, {"error", "code"}), "-32700");
  EXPECT_NE(at(parse, {"error", "message"}).find(" at line 1 column "), std::string::npos) << json::write(parse);
  EXPECT_EQ(at(parse, {"error", "data", "hint"}), "\"see `zc schema`\"");

  json::Value missing = ask(s, R"({"id":7})");
  EXPECT_EQ(at(missing, {"id"}), "7");
  EXPECT_EQ(at(missing, {"error", "code"}), "-32600");
  EXPECT_EQ(at(missing, {"error", "message"}), "\"missing method\"");

  json::Value unknown = ask(s, R"({"id":2,"method":"Hello","params":[1,2,3,4,5,6,7,8]})");
  EXPECT_EQ(at(unknown, {"error", "code"}), "-32601");
  EXPECT_EQ(at(unknown, {"error", "message"}), "\"unknown method Hello\"");

  json::Value gen = ask(s, R"({"id":3,"method":"hello","params":{"generation":2}})");
  EXPECT_EQ(at(gen, {"error", "data", "kind"}), "\"unsupported_generation\"");
  EXPECT_EQ(at(gen, {"error", "message"}), "\"protocol generation 2 not supported\"");
  EXPECT_EQ(at(gen, {"error", "data", "hint"}), "\"this core speaks generation 1\"");

  json::Value bad = ask(s, R"({"id":4,"method":"server.status","params":"x"})");
  EXPECT_EQ(at(bad, {"error", "code"}), "-32602");
  EXPECT_EQ(at(bad, {"error", "data", "hint"}), "\"see `zc schema`\"");
}

TEST_F(CoreRpc, PipelinedLinesAreAnsweredInOrderAndNotificationsNotAtAll) {
  platform::Socket s = connect();
  ASSERT_TRUE(platform::pipe_write_all(s, "\n"
                                          R"({"method":"server.status"})" "\n"
                                          "   \n"
                                          R"({"id":1,"method":"hello"})" "\n"
                                          R"({"id":2,"method":"server.status"})" "\n"));
  json::Value first = json::parse(read_socket_line(s)).value_or(json::Value());
  json::Value second = json::parse(read_socket_line(s)).value_or(json::Value());
  EXPECT_EQ(at(first, {"id"}), "1");
  EXPECT_EQ(at(first, {"result", "generation"}), "1");
  EXPECT_EQ(at(second, {"id"}), "2");
  EXPECT_EQ(at(second, {"result", "pid"}), std::to_string(core.pid()));
  EXPECT_EQ(at(second, {"result", "version"}), "\"0.1.18\"");
  EXPECT_EQ(at(second, {"result", "live"}), "0");
}

TEST_F(CoreRpc, StopAnswersThenTheCoreExits) {
  platform::Socket s = connect();
  json::Value r = ask(s, R"({"id":"bye","method":"server.stop"})");
  EXPECT_EQ(at(r, {"result"}), R"({"stopped":true})");
  EXPECT_EQ(env.wait(core.pid(), std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace zc::test
