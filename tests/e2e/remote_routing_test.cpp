// Requests that core A routes elsewhere, end to end with machine B: a child started on B for A's
// terminal ends with it ("$/orphaned" from A, served by B's router), and one that outlives its
// parent does not.
#include <gtest/gtest.h>

#include <string>

#include "e2e/two_cores.hpp"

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
  json::Value parent = a().call("terminal.run", R"({"argv":["sleep","1000"]})");
  ASSERT_EQ(at(parent, {"result", "address"}), json_text("t1")) << json::write(parent);

  json::Value dies = a().call("terminal.run", R"({"on":"b","argv":["sleep","1000"],"caller":"t1"})");
  ASSERT_EQ(at(dies, {"result", "address"}), json_text("b/t1")) << json::write(dies);
  json::Value outlives =
      a().call("terminal.run", R"({"on":"b","argv":["sleep","1000"],"caller":"t1","outlive_parent":true})");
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

}  // namespace
}  // namespace zc::test
