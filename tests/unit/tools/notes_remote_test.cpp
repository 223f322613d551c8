// Notes for a parent on another machine: which peer hears them, under which names, and what
// counts as told.
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/runtime_fixture.hpp"
#include "tools/notes/notes.hpp"

namespace zc::tools::notes {
namespace {

using runtime::Terminal;

// A core with two peers. In each Peer the first name is the prefix a child's parent address may
// start with, and the second is the name that peer knows this core by, so a note sent to box
// speaks of desk/tN.
struct RemoteNotesTest : test::RuntimeFixture {
  void SetUp() override {
    test::RuntimeFixture::SetUp();
    auto s = rt->lock();
    s->peers["aaa-id"] = api::Peer{"box", "desk", {}};
    s->peers["zzz-id"] = api::Peer{"other", "here", {}};
  }

  // A child of `parent` that is blocked with news its parent has not heard of.
  uint32_t child(const std::string& parent, const std::function<void(Terminal&)>& shape = {}) {
    // News is 2 and not 1, so a noted of 2 afterwards shows that the level of the news was taken
    // over, not that a counter went up by one.
    return add([&](Terminal& t) {
      t.parent = parent;
      t.notify = true;
      t.news = 2;
      t.reported = true;
      t.status = vt::Status{.state = "blocked"};
      // Runs last, so a test can override any of the defaults above.
      if (shape) shape(t);
    });
  }

  // Composes under the lock. The result is empty when there is nothing to send, and `left` tells
  // whether a child still waits for its screen. Without `screens` no child has one.
  std::optional<RemoteNotes> compose(const std::string& parent, bool& left,
                                     const std::map<uint32_t, std::optional<std::string>>& screens = {}) {
    auto s = rt->lock();
    return compose_remote_notes(*rt, *s, parent, screens, left);
  }
};

// Two children of box/t3 share one message, in id order, while the child of box/t4 stays out of
// it. `left` starts as true, so the false below has to come from the call.
TEST_F(RemoteNotesTest, ThePeerHearsTheChildUnderTheNameItKnowsThisCoreBy) {
  const uint32_t a = child("box/t3");
  const uint32_t b = child("box/t3", [](Terminal& t) { t.name = "review"; });
  child("box/t4");
  bool left = true;
  auto notes = compose("box/t3", left);
  ASSERT_TRUE(notes);
  EXPECT_FALSE(left);
  EXPECT_EQ(notes->peer_id, "aaa-id");
  // The status has no kind, so the text falls back to "waiting".
  const std::string one = "<zc>desk/" + base::format_address(a) + " is blocked (waiting). See: zc read desk/" +
                          base::format_address(a) + "</zc>";
  const std::string two = "<zc>desk/" + base::format_address(b) + " review is blocked (waiting). See: zc read desk/" +
                          base::format_address(b) + "</zc>";
  // The parent goes out as plain t3: the machine prefix only picks the peer and means nothing on
  // the other side.
  json::Value params = json::Value::object();
  params.set("parent", "t3");
  params.set("text", one + "\n" + two);
  json::Value want = json::Value::object();
  want.set("jsonrpc", "2.0");
  want.set("method", "notes");
  want.set("params", params);
  EXPECT_EQ(notes->message, want);
  // Pins the written form too, with the keys in this order.
  EXPECT_TRUE(json::write(notes->message).starts_with(R"({"jsonrpc":"2.0","method":"notes","params":{"parent":"t3",)"));
  // Told: the same news is not sent twice.
  EXPECT_EQ(record(a)->noted, 2u);
  EXPECT_EQ(record(b)->noted, 2u);
  EXPECT_FALSE(compose("box/t3", left));
}

// A prefix may be the key of the peer or its name. Without a matching peer, or without a prefix,
// no message comes back and the child stays unnoted.
TEST_F(RemoteNotesTest, ThePrefixNamesThePeerByIdOrName) {
  struct Case {
    const char* parent;
    const char* peer;  // none: dropped
  } cases[] = {
      {"box/t3", "aaa-id"},
      {"aaa-id/t3", "aaa-id"},
      {"zzz-id/t3", "zzz-id"},
      {"other/t3", "zzz-id"},
      {"nobody/t3", nullptr},
      {"t3", nullptr},  // no machine part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    const uint32_t id = child(c.parent);
    bool left = false;
    auto notes = compose(c.parent, left);
    ASSERT_EQ(notes.has_value(), c.peer != nullptr);
    if (notes) {
      EXPECT_EQ(notes->peer_id, c.peer);
      EXPECT_EQ(record(id)->noted, 2u);
    } else {
      // Dropped: the next news of the child tries again.
      EXPECT_EQ(record(id)->noted, 0u);
    }
    // Each row starts without the child of the row before.
    rt->lock()->registry.terminals.erase(id);
  }
}

// A finished child that never reported is told with the end of its screen. Until that screen is
// passed in, the child is neither composed nor noted, and `left` asks for another round.
TEST_F(RemoteNotesTest, APlainProgramWaitsForItsLastLines) {
  const uint32_t plain = child("box/t3", [](Terminal& t) {
    t.state = runtime::TerminalState::Finished;
    t.reported = false;
    t.status.reset();
    t.exit_code = 1;
  });
  bool left = false;
  EXPECT_FALSE(compose("box/t3", left));
  EXPECT_TRUE(left);
  EXPECT_EQ(record(plain)->noted, 0u);

  // Screens are keyed by child id. With the entry there, the same call composes the note and turns
  // `left` from true back to false.
  std::map<uint32_t, std::optional<std::string>> screens{{plain, std::string("$ make\nerror: no rule\n")}};
  auto notes = compose("box/t3", left, screens);
  ASSERT_TRUE(notes);
  EXPECT_FALSE(left);
  const std::string a = "desk/" + base::format_address(plain);
  EXPECT_EQ(notes->message.find("params")->find("text")->as_string(),
            "<zc>" + a + " exited (exit 1). Last lines:\n$ make\nerror: no rule\nRead: zc read " + a + "</zc>");
}

}  // namespace
}  // namespace zc::tools::notes
