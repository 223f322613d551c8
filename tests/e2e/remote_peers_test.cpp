// Cores that dial in, against a real core: the name it gives them, peers.json byte for byte, and
// the notes held for a core that was away going out to it, in order, right behind its hello.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/core_harness.hpp"
#include "e2e/framed_client.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string dial_params(const std::string& id, const std::string& name, const std::string& more = "") {
  return R"({"framed":true,"core":{"id":")" + id + R"(","name":")" + name + R"("},"features":[])" + more + "}";
}

struct DialIn : ::testing::Test {
  Env env;
  std::optional<Core> core;

  void SetUp() override { core.emplace(env); }

  std::filesystem::path peers_file() const { return env.state_dir() / "peers.json"; }

  // Stops the core, lets `edit` change its state folder, and starts it again.
  void restart_with(const std::function<void()>& edit) {
    EXPECT_EQ(at(core->call("server.stop"), {"result", "stopped"}), "true");
    EXPECT_EQ(core->wait_exit(), 0);
    core.reset();
    edit();
    core.emplace(env);
  }
};

TEST_F(DialIn, ACoreThatWasAwayGetsItsHeldNotesInOrderRightBehindTheHello) {
  const std::string n1 = R"({"jsonrpc":"2.0","method":"notes","params":{"parent":"larch/t1","text":"first"}})";
  const std::string n2 = R"({"jsonrpc":"2.0","method":"notes","params":{"parent":"larch/t2","text":"second"}})";
  restart_with([&] {
    spit(peers_file(), R"({"aa11":{"name":"spruce","calls_me":"old","outbox":[)" + n1 + "," + n2 + "]}}");
  });

  FramedClient c(*core, {.hello_params = dial_params("aa11", "Spruce Box", R"(,"calls_you":"larch")")});
  ASSERT_TRUE(eventually([&] { return c.messages().size() >= 2; }, 20s));
  std::vector<json::Value> got = c.messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::write(got[0]), n1);
  EXPECT_EQ(json::write(got[1]), n2);
  EXPECT_EQ(slurp(peers_file()), R"({"aa11":{"name":"spruce-box","calls_me":"larch","outbox":[]}})");

  // The connection serves requests as any framed one does.
  EXPECT_NE(at(c.call("server.status"), {"result", "pid"}), "<absent>");
}

TEST_F(DialIn, NamesAndPeersJsonBytes) {
  const std::string own = at(core->call("server.status"), {"result", "core", "name"});
  ASSERT_NE(own, "<absent>");

  {
    // A client that is not a core leaves no trace.
    FramedClient plain(*core);
    EXPECT_NE(at(plain.call("server.status"), {"result", "pid"}), "<absent>");
  }
  EXPECT_FALSE(std::filesystem::exists(peers_file()));

  FramedClient first(*core, {.hello_params = dial_params("bb02", "Twin")});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(peers_file()); }));
  FramedClient second(*core, {.hello_params = dial_params("bb01", "twin")});
  FramedClient mirror(*core, {.hello_params = dial_params("bb03", own.substr(1, own.size() - 2))});
  const std::string want = std::string(R"({"bb01":{"name":"bb01","calls_me":)") + own + R"(,"outbox":[]},)" +
                           R"("bb02":{"name":"twin","calls_me":)" + own + R"(,"outbox":[]},)" +
                           R"("bb03":{"name":"bb03","calls_me":)" + own + R"(,"outbox":[]}})";
  EXPECT_TRUE(eventually([&] { return slurp(peers_file()) == want; })) << slurp(peers_file());

  // Only the records stay across a restart of this core, and the next hello names them again.
  first.close();
  second.close();
  mirror.close();
  restart_with([] {});
  EXPECT_EQ(slurp(peers_file()), want);
}

}  // namespace
}  // namespace zc::test
