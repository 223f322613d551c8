// Raw JSON-RPC against the real core: the protocol errors, pipelined lines answered in order, what
// gets no reply, the status of the process itself, and a stop that ends it.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/core_harness.hpp"

namespace zc::test {
namespace {

// Bytes written to `s` that the core has not read yet.
size_t unread_by_core(const platform::Socket& s) {
  int n = 0;
  return ::ioctl(s.fd(), SIOCOUTQ, &n) == 0 ? static_cast<size_t>(n) : SIZE_MAX;
}

bool readable(const platform::Socket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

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

// The id is the caller's: a number comes back as it was written, whatever a value of ours would
// make of it.
TEST_F(CoreRpc, IdsComeBackExactlyAsWritten) {
  struct Case {
    std::string request;
    std::string id;  // as the reply must carry it
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"hello"})", "123456789012345678901234567890"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"hello"})", "-9223372036854775809"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"hello"})", "18446744073709551616"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"hello"})", "18446744073709551615"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"hello"})", "-9223372036854775808"},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"hello"})", "1e3"},
      {R"({"jsonrpc":"2.0","id":2.50,"method":"hello"})", "2.50"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"hello"})", "-0"},
      {R"({"jsonrpc":"2.0","id":0.1E+2,"method":"hello"})", "0.1E+2"},
      {R"({"jsonrpc":"2.0","id": 7 ,"method":"hello"})", "7"},
      {R"({"jsonrpc":"2.0","id":"1e3","method":"hello"})", R"("1e3")"},
      {R"({"jsonrpc":"2.0","id":null,"method":"hello"})", "null"},
      // A repeated key: the last one is the id, as for every other member.
      {R"({"id":1e1,"jsonrpc":"2.0","method":"hello","id":99999999999999999999})", "99999999999999999999"},
      // Refusals carry it too.
      {R"({"jsonrpc":"2.0","id":1.0e0,"method":"no.such"})", "1.0e0"},
      {R"({"id":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"hello","params":{"generation":2}})", "1e2"},
      // Out of range for any number is no JSON this core reads: a parse error, whose id is null.
      {R"({"jsonrpc":"2.0","id":1e400,"method":"hello"})", "null"},
  };
  platform::Socket s = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string line = ask_line(s, c.request);
    ASSERT_TRUE(json::parse(line)) << line;
    EXPECT_NE(line.find(R"("id":)" + c.id + ","), std::string::npos) << line;
  }
}

// A long line is parsed aside: while it is, other clients are answered.
TEST_F(CoreRpc, ALongLineHoldsUpNoOtherClient) {
  platform::Socket big = connect();
  std::string line = R"({"jsonrpc":"2.0","id":"big","method":"hello","params":{"pad":[)";
  while (line.size() < 2'000'000) line += "0,";
  line += "0]}}\n";
  ASSERT_TRUE(platform::pipe_write_all(big, line));
  // Every byte in the core: from here on it is busy with that line.
  ASSERT_TRUE(eventually([&] { return unread_by_core(big) == 0; }, std::chrono::seconds(60)));

  platform::Socket other = connect();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(at(ask(other, R"({"jsonrpc":"2.0","id":1,"method":"hello"})"), {"result", "generation"}), "1");
  EXPECT_FALSE(readable(big)) << "another client was answered only after the long line";
  auto reply = next_line(big, std::chrono::seconds(180));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("id":"big")"), std::string::npos) << reply->substr(0, 300);
}

// Saving the documents rewrites all of them; meanwhile they are read as they were.
TEST(CoreDocs, AReadIsNotHeldUpByASave) {
  Env env;
  // 60 documents of 1 MiB, each a save's share of work.
  std::string file = R"({"small":{"value":"kept","version":1})";
  for (int i = 10; i < 70; ++i)
    file += R"(,"big-)" + std::to_string(i) + R"(":{"value":")" + std::string((1 << 20) - 2, 'x') + R"(","version":1})";
  file += "}";
  std::filesystem::create_directories(env.state_dir());
  std::ofstream(env.state_dir() / "docs.json") << file;
  Core core(env);
  platform::Socket writer = core.connect();
  platform::Socket reader = core.connect();
  const std::string get = R"({"jsonrpc":"2.0","id":2,"method":"doc.get","params":{"name":"small"}})";
  ASSERT_EQ(at(ask_json(reader, get), {"result", "value"}), "\"kept\"");

  ASSERT_TRUE(platform::pipe_write_all(
      writer, R"({"jsonrpc":"2.0","id":1,"method":"doc.set","params":{"name":"big-10","value":"y","version":1}})"
              "\n"));
  ASSERT_TRUE(eventually([&] { return unread_by_core(writer) == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(at(ask_json(reader, get), {"result", "value"}), "\"kept\"");
  EXPECT_FALSE(readable(writer)) << "the read waited for the save";
  auto saved = next_line(writer, std::chrono::seconds(60));
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(R"("result":{"version":2})"), std::string::npos) << *saved;
  EXPECT_EQ(at(ask_json(reader, R"({"jsonrpc":"2.0","id":3,"method":"doc.get","params":{"name":"big-10"}})"),
               {"result"}),
            R"({"value":"y","version":2})");
}

TEST_F(CoreRpc, StopAnswersThenTheCoreExits) {
  platform::Socket s = connect();
  json::Value r = ask(s, R"({"id":"bye","method":"server.stop"})");
  EXPECT_EQ(at(r, {"result"}), R"({"stopped":true})");
  EXPECT_EQ(env.wait(core.pid(), std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace zc::test
