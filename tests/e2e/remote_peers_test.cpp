// Cores that dial in, against a real core: the name it gives them, peers.json byte for byte, and
// the notes held for a core that was away going out to it, in order, right behind its hello. Then
// two real cores: a child on B of A's t1 reaches t1 (a look yes, a kill no) and its note reaches
// t1, also when it ended while A was down and B restarted meanwhile.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/core_harness.hpp"
#include "e2e/framed_client.hpp"
#include "e2e/seeded_agents.hpp"
#include "e2e/two_cores.hpp"
#include "runtime/live.hpp"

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
  return R"({"framed":true,"core":{"id":")" + id + R"(","name":")" + name + R"("},"features":[])" + more +
         "}";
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
  const std::string n1 =
      R"({"jsonrpc":"2.0","method":"notes","params":{"parent":"larch/t1","text":"first"}})";
  const std::string n2 =
      R"({"jsonrpc":"2.0","method":"notes","params":{"parent":"larch/t2","text":"second"}})";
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

// ---- two cores --------------------------------------------------------------------------------

struct CallsBack : TwoCores {
  void prepare() override {
    // A's holder keeps A's terminals while A's core is down; no watchdog core comes in between.
    env.set("ZC_HOLDER_GRACE_MS", "600000");
  }

  std::string log_of(std::string_view address) {
    return (env.root() / (std::string(address) + ".log")).string();
  }

  // The fake agent as A's next terminal, which must be `address`.
  void agent(const std::string& address) {
    const std::string argv = "[\"python3\"," + json_text(source_dir() + "/tests/fixtures/fa.py") +
                             ",\"--log\"," + json_text(log_of(address)) + "]";
    json::Value r = a().run_call("{\"argv\":" + argv + "}");
    ASSERT_EQ(at(r, {"result", "address"}), json_text(address)) << json::write(r);
    ASSERT_TRUE(eventually(
        [&] {
          return at(a().call("terminal.get", R"({"terminal":")" + address + R"("})"),
                    {"result", "reported"}) == "true";
        },
        30s));
  }

  // A child of A's `parent` on B that ends once `file` exists; its address on A.
  std::string child_on_b(const std::string& parent, const std::filesystem::path& file) {
    const std::string script = "while [ ! -e " + file.string() + " ]; do sleep 0.1; done; echo done-here";
    json::Value r = a().run_call(R"({"on":"b","caller":")" + parent + R"(","argv":["sh","-c",)" +
                                                 json_text(script) + "]}");
    const std::string address = at(r, {"result", "address"});
    EXPECT_NE(address, "<absent>") << json::write(r);
    return address;
  }

  // Everything A's t1 was given to read so far.
  std::string reads_of(const std::string& address) {
    std::string all;
    for (const std::string& b : logged_reads(log_of(address))) all += b;
    return all;
  }

  std::string a_id() { return at(a().call("server.status"), {"result", "core", "id"}); }
};

TEST_F(CallsBack, AChildOnBReachesItsParentHereButNoOtherTerminalAndItsNoteIsTyped) {
  add_b();
  agent("t1");
  agent("t2");
  const std::filesystem::path go = env.root() / "go";
  const std::string child = child_on_b("t1", go);
  ASSERT_EQ(child, "\"b/t1\"");

  // B names A by its core id (both cores carry this host's name), so A's t1 is <A-id>/t1 there.
  const std::string id = a_id();
  const std::string t1_there = id.substr(1, id.size() - 2) + "/t1";
  const std::string t2_there = id.substr(1, id.size() - 2) + "/t2";
  json::Value got = b().call("terminal.get", R"({"terminal":")" + t1_there + R"(","caller":"t1"})");
  EXPECT_EQ(at(got, {"result", "state"}), "\"live\"") << json::write(got);

  const std::string denied =
      R"(-32000 "denied" "b may only reach the terminals here that started its own" "")";
  // A kill is refused (B's router already knows it is no call back), and t1 lives on.
  EXPECT_EQ(at(b().call("terminal.kill", R"({"terminal":")" + t1_there + R"("})"), {"error", "data", "kind"}),
            "\"denied\"");
  EXPECT_EQ(error_of(b().call("terminal.get", R"({"terminal":")" + t2_there + R"("})")), denied);
  // t1 is still there.
  EXPECT_EQ(at(a().call("terminal.get", R"({"terminal":"t1"})"), {"result", "state"}), "\"live\"");

  spit(go, "");
  EXPECT_TRUE(eventually([&] { return reads_of("t1").find("done-here") != std::string::npos; }, 30s))
      << reads_of("t1");
  EXPECT_EQ(reads_of("t2"), "");
}

// What a terminal on B types into its parent here arrives tagged as that terminal of b, cleaned,
// and can never answer the parent's prompt: `force` does not survive the way back.
TEST_F(CallsBack, ASendFromBIsTaggedAsBsTerminalAndCannotForceABlockedParent) {
  add_b();
  agent("t1");
  ASSERT_EQ(child_on_b("t1", env.root() / "never"), "\"b/t1\"");
  const std::string id = a_id();
  const std::string t1_there = id.substr(1, id.size() - 2) + "/t1";

  json::Value sent = b().call(
      "terminal.send", R"({"terminal":")" + t1_there + R"(","text":"hi\u001b[A\u0003","caller":"t1"})");
  EXPECT_NE(sent.find("result"), nullptr) << json::write(sent);
  EXPECT_TRUE(eventually([&] { return reads_of("t1").find("</zc>") != std::string::npos; }, 30s))
      << reads_of("t1");
  EXPECT_EQ(reads_of("t1"), "<zc from=\"b/t1\">hi[A</zc>\r");

  ASSERT_NE(a().call("terminal.send", R"({"terminal":"t1","text":"BLOCK"})").find("result"), nullptr);
  ASSERT_TRUE(eventually(
      [&] {
        return at(a().call("terminal.get", R"({"terminal":"t1"})"), {"result", "status", "state"}) ==
               "\"blocked\"";
      },
      30s));
  const std::string before = reads_of("t1");
  json::Value forced = b().call(
      "terminal.send", R"({"terminal":")" + t1_there + R"(","text":"yes","force":true,"caller":"t1"})");
  EXPECT_EQ(at(forced, {"error", "data", "kind"}), "\"blocked\"") << json::write(forced);
  EXPECT_EQ(reads_of("t1"), before);
}

TEST_F(CallsBack, ANoteHeldForADownCoreSurvivesARestartOfBAndIsTypedWhenItDialsAgain) {
  add_b();
  agent("t1");
  const std::filesystem::path go = env.root() / "go";
  ASSERT_EQ(child_on_b("t1", go), "\"b/t1\"");
  const std::string id = a_id();
  const std::string a_core = id.substr(1, id.size() - 2);
  // B is up: make sure it is known before A goes.
  (void)b();

  // A goes down (its terminals stay with its holder), and with it its line to B.
  EXPECT_EQ(at(a().call("server.restart"), {"result", "stopped"}), "true");
  EXPECT_GE(a().wait_exit(std::chrono::seconds(30)), 0);
  core.reset();
  ASSERT_TRUE(eventually([&] { return line_processes().empty(); }, 20s));
  // B has let go of the connection A dialled in on once a call to A there finds no line.
  ASSERT_TRUE(eventually(
      [&] {
        return at(b().call("terminal.get", R"({"terminal":")" + a_core + R"(/t1"})"),
                  {"error", "data", "kind"}) == "\"unavailable\"";
      },
      20s));

  // The child ends while A is away: its note waits in B's peers.json.
  spit(go, "");
  const std::filesystem::path b_peers = rig.state_dir() / "peers.json";
  ASSERT_TRUE(eventually([&] { return slurp(b_peers).find("done-here") != std::string::npos; }, 30s))
      << slurp(b_peers);
  EXPECT_TRUE(slurp(b_peers).starts_with("{\"" + a_core + "\":{\"name\":\"" + a_core +
                                         "\",\"calls_me\":\"b\",\"outbox\":[{"))
      << slurp(b_peers);

  // B restarts; the note is still there.
  EXPECT_EQ(at(b().call("server.stop"), {"result", "stopped"}), "true");
  b().wait_exit(std::chrono::seconds(30));
  b_core.reset();
  EXPECT_NE(slurp(b_peers).find("done-here"), std::string::npos);

  // A comes back, adopts t1, dials B (which starts B's core): the note reaches t1.
  core.emplace(env);
  EXPECT_TRUE(wait_state("b", "connected"));
  EXPECT_TRUE(eventually([&] { return reads_of("t1").find("done-here") != std::string::npos; }, 30s))
      << reads_of("t1");
  EXPECT_TRUE(eventually([&] { return slurp(b_peers).find("\"outbox\":[]") != std::string::npos; }, 10s))
      << slurp(b_peers);
}

}  // namespace
}  // namespace zc::test
