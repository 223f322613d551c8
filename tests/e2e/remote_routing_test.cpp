// Requests that core A routes elsewhere, end to end with machine B: a child started on B for A's
// terminal ends with it ("$/orphaned" from A, served by B's router), and one that outlives its
// parent does not.
#include <gtest/gtest.h>

#include <string>

#include "e2e/two_cores.hpp"
#include "runtime/live.hpp"

namespace zc::test {
namespace {

struct RemoteRouting : TwoCores {
  // B's record of its terminal `address`, as B itself lists it.
  std::string state_on_b(const std::string& address) {
    json::Value r = b().call("terminal.get", R"({"terminal":)" + json_text(address) + "}");
    return at(r, {"result", "state"});
  }
};

TEST_F(RemoteRouting, AChildOnBEndsWithItsParentHereUnlessItOutlivesIt) {
  add_b();
  json::Value parent = a().run_call(R"({"argv":["sleep","1000"]})");
  ASSERT_EQ(at(parent, {"result", "address"}), json_text("t1")) << json::write(parent);

  json::Value dies = a().run_call(R"({"on":"b","argv":["sleep","1000"],"caller":"t1"})");
  ASSERT_EQ(at(dies, {"result", "address"}), json_text("b/t1")) << json::write(dies);
  json::Value outlives =
      a().run_call(R"({"on":"b","argv":["sleep","1000"],"caller":"t1","outlive_parent":true})");
  ASSERT_EQ(at(outlives, {"result", "address"}), json_text("b/t2")) << json::write(outlives);
  // B knows the parent by its name for A, and hands it back in A's terms.
  EXPECT_EQ(at(dies, {"result", "parent"}), json_text("t1"));

  json::Value killed = a().call("terminal.kill", R"({"terminal":"t1"})");
  ASSERT_EQ(at(killed, {"result", "state"}), json_text("finished")) << json::write(killed);

  EXPECT_TRUE(eventually([&] { return state_on_b("t1") == json_text("finished"); }, std::chrono::seconds(30)))
      << state_on_b("t1");
  EXPECT_EQ(at(b().call("terminal.get", R"({"terminal":"t1"})"), {"result", "reason"}), json_text("killed"));
  EXPECT_EQ(state_on_b("t2"), json_text("live"));
}

TEST_F(RemoteRouting, AMachinePartNamesBByNameOrIdAndThisCoreByItsOwn) {
  json::Value added = add_b();
  const std::string b_id = at(added, {"result", "id"});
  ASSERT_GT(b_id.size(), 2u) << json::write(added);
  json::Value here = a().run_call(R"({"argv":["sleep","1000"]})");
  ASSERT_EQ(at(here, {"result", "address"}), json_text("t1")) << json::write(here);
  json::Value there = a().run_call(R"({"on":"b","argv":["sleep","1000"]})");
  ASSERT_EQ(at(there, {"result", "address"}), json_text("b/t1")) << json::write(there);
  const json::Value status = a().call("server.status");
  const std::string my_name = at(status, {"result", "core", "name"});
  const std::string my_id = at(status, {"result", "core", "id"});

  struct Case {
    std::string target;
    std::string address;  // as the answer gives it, in A's terms
  } cases[] = {
      {"b/t1", "b/t1"},
      {b_id.substr(1, b_id.size() - 2) + "/t1", "b/t1"},
      {"t1", "t1"},
      {my_name.substr(1, my_name.size() - 2) + "/t1", "t1"},
      {my_id.substr(1, my_id.size() - 2) + "/t1", "t1"},
  };
  for (const Case& c : cases) {
    json::Value got = a().call("terminal.get", R"({"terminal":)" + json_text(c.target) + "}");
    EXPECT_EQ(at(got, {"result", "address"}), json_text(c.address)) << c.target << ": " << json::write(got);
  }
  json::Value unknown = a().call("terminal.get", R"({"terminal":"nowhere/t1"})");
  EXPECT_EQ(at(unknown, {"error", "data", "kind"}), json_text("machine_unknown")) << json::write(unknown);
  EXPECT_EQ(at(unknown, {"error", "data", "hint"}), json_text("machines: b"));
  // Read as the method's own params here, before anything goes to B.
  json::Value bad = a().call("terminal.get", R"({"terminal":"b/t1","caller":5})");
  EXPECT_EQ(at(bad, {"error", "data", "kind"}), json_text("invalid_params")) << json::write(bad);
}

}  // namespace
}  // namespace zc::test
