// terminal.list over the machines added here: their answers merged in list order, their lines
// listed, and a list another core asks for kept to this core's own terminals.
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "remote/link.hpp"
#include "server/methods/terminals.hpp"
#include "unit/server/handler_fixture.hpp"

namespace zc::server::methods {
namespace {

// The result is dereferenced unchecked, so the text given here must be valid JSON.
json::Value parse(const char* text) { return *json::parse(text); }

// Keeps the list's own order, so a comparison with it checks the order of the merge as well as its
// content. Each terminal must carry a string `address`, since the found value is dereferenced
// unchecked.
std::vector<std::string> addresses(const api::ListResult& r) {
  std::vector<std::string> out;
  for (const auto& v : r.terminals) out.push_back(v.value.find("address")->as_string());
  return out;
}

TEST(ListMachines, AnAnswerAddsItsTerminalsAsTheyAreAndItsHiddenCount) {
  struct Case {
    const char* what;
    const char* answer;
    std::vector<std::string> listed;
    // The total after the merge, counting the 1 hidden terminal already there: an answer with 2
    // gives 3. A missing, negative or fractional count adds nothing and leaves 1.
    uint64_t hidden;
  } cases[] = {
      {"a whole answer", R"({"terminals":[{"address":"b/t1"},{"address":"b/t2"}],"hidden_finished":2})",
       {"t9", "b/t1", "b/t2"}, 3},
      {"no hidden count", R"({"terminals":[{"address":"b/t1"}]})", {"t9", "b/t1"}, 1},
      {"a negative count", R"({"terminals":[],"hidden_finished":-4})", {"t9"}, 1},
      {"a fractional count", R"({"hidden_finished":2.5})", {"t9"}, 1},
      {"terminals not a list", R"({"terminals":{"address":"b/t1"},"hidden_finished":1})", {"t9"}, 2},
      {"not an object", R"([{"address":"b/t1"}])", {"t9"}, 1},
      {"null", "null", {"t9"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api::ListResult out;
    json::Value mine = json::Value::object();
    mine.set("address", "t9");
    out.terminals.push_back({mine});
    out.hidden_finished = 1;
    // The two fields are read independently: with `terminals` an object instead of a list, no
    // terminal is added, yet its `hidden_finished` of 1 still raises the total to 2.
    add_machine_answer(out, parse(c.answer));
    EXPECT_EQ(addresses(out), c.listed);
    EXPECT_EQ(uint64_t(out.hidden_finished), c.hidden);
  }
}

struct ListOverMachines : test::HandlerFixture {
  // Adds a machine and the state of its line under one lock. The two are joined by `id`, not by
  // name, so both entries must use the same one.
  void machine(const std::string& name, const std::string& id, remote::LinkState line) {
    auto s = rt->lock();
    api::Machine m;
    m.name = name;
    m.target = name;
    m.id = id;
    m.host = name;
    m.version = "0.1.0";
    s->machines.push_back(m);
    remote::state(*s).links[id] = std::move(line);
  }
};

TEST_F(ListOverMachines, MachinesWhoseLinesAreDownAreListedNotWaitedOn) {
  add();
  machine("box", "box-id", remote::Unreachable{"ssh: no route", 5});
  machine("vm", "vm-id", remote::NeedsLogin{7});
  auto r = call(terminal_list(ctx, {}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(addresses(*r), std::vector<std::string>{"t1"});
  // The written form is checked too, because there the line's state, reason and time stand beside
  // the machine's name in one object.
  json::Value written = json::record_value(*r);
  const json::Value* lines = written.find("machines");
  ASSERT_TRUE(lines && lines->is_array());
  ASSERT_EQ(lines->as_array().size(), 2u);
  const json::Value& box = lines->as_array()[0];
  EXPECT_EQ(box.find("name")->as_string(), "box");
  EXPECT_EQ(box.find("state")->as_string(), "unreachable");
  EXPECT_EQ(box.find("why")->as_string(), "ssh: no route");
  EXPECT_EQ(box.find("since_ms")->get_u64(), 5u);
  EXPECT_EQ(lines->as_array()[1].find("state")->as_string(), "needs_login");
}

TEST_F(ListOverMachines, AnotherCoreAskingGetsThisCoresTerminalsOnly) {
  add();
  machine("box", "box-id", remote::Unreachable{"down", 5});
  auto connection = std::make_shared<wire::ConnectionOutput>();
  auto [tx, rx] = runtime::queue<std::string>();
  {
    auto s = rt->lock();
    remote::state(*s).live_peers["peer-id"] =
        remote::LivePeer{connection, remote::CoreLink::make(std::move(tx), json::Value::object())};
    s->peers["peer-id"] = api::Peer{"desk", "core", {}};
  }
  // The caller counts as another core because its output is the very connection held in
  // `live_peers`.
  ctx.output = connection;
  auto r = call(terminal_list(ctx, {}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(addresses(*r), std::vector<std::string>{"t1"});
  EXPECT_TRUE(r->machines.empty());
  // For another core the key is left out altogether, not written as an empty array.
  EXPECT_EQ(json::record_value(*r).find("machines"), nullptr);

  // The same connection, no longer a core's: the machines are listed again.
  remote::state(*rt->lock()).live_peers.clear();
  // The `peers` entry for "peer-id" is still there, so it is the live connection that decides, not
  // the record of a known peer.
  r = call(terminal_list(ctx, {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->machines.size(), 1u);
}

}  // namespace
}  // namespace zc::server::methods
