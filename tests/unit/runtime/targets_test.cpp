// Targets, parents and labels over a registry.
#include <gtest/gtest.h>

#include "runtime/targets.hpp"
#include "base/address.hpp"

namespace zc::runtime {
namespace {

// Checks how a text that points at a terminal becomes a local id, a parent or a peer's address,
// and how a batch of labels is applied. The tests run on a plain map built by sample(), whose five
// terminals share names between live and finished ones so that the choice between them shows.
// Table cases hold either the expected value or the exact error, and each loop compares whichever
// one the case carries.
constexpr TerminalState live = TerminalState::Live, finished = TerminalState::Finished;

// The finish time grows with the id, 1003 for t3 and 1004 for t4, so the highest id among finished
// terminals is also the last one to finish.
runtime::Terminal term(uint32_t id, TerminalState state, std::optional<std::string> name = {}) {
  runtime::Terminal t;
  t.address = base::format_address(id);
  t.state = state;
  t.name = std::move(name);
  if (state == finished) t.finished_ms = 1000 + id;
  return t;
}

// Each key is parsed back from the terminal's own address, so key and address agree: "t3" is
// stored under 3.
TerminalMap sample() {
  TerminalMap m;
  for (auto t : {term(1, live, "web"), term(2, finished, "web"), term(3, finished, "db"),
                 term(4, finished, "db"), term(5, live, "t9")})
    m[*base::parse_address(t.address)] = t;
  return m;
}

// A text shaped like an address is not tried as a name: terminal 5 is live and named "t9", yet
// "t9" is not found.
TEST(Targets, Resolve) {
  TerminalMap m = sample();
  struct {
    const char* target;
    std::variant<uint32_t, RpcError> expect;
  } cases[] = {
      {"t1", 1u},
      {"web", 1u},
      {"db", 4u},  // no live one: the newest that had it
      {"box1/t3", 3u},
      {"id1/web", 1u},
      {"t9", RpcError::app("not_found", "no terminal \"t9\"", "see `zc ls --all`")},
      {"t7", RpcError::app("not_found", "no terminal \"t7\"", "see `zc ls --all`")},
      {"nope", RpcError::app("not_found", "no terminal \"nope\"", "see `zc ls --all`")},
      {"other/t7", RpcError::app("machine_unknown", "unknown machine \"other\"",
                                 "this core only runs local terminals; use an address like t7")},
      {"box1/", RpcError::invalid_params("bad terminal address \"box1/\"")},
      {"/t7", RpcError::invalid_params("bad terminal address \"/t7\"")},
      {"box1/a/b", RpcError::invalid_params("bad terminal address \"box1/a/b\"")},
      {"", RpcError::invalid_params("bad terminal address \"\"")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The last two arguments are this core's name and id, and either may stand before the slash.
    auto r = resolve_target(m, c.target, "box1", "id1");
    if (auto* id = std::get_if<uint32_t>(&c.expect)) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::get<RpcError>(c.expect));
    }
  }
  // A live holder of a name wins over newer finished ones; once it finishes, the newest wins.
  m[6] = term(6, finished, "web");
  EXPECT_EQ(resolve_target(m, "web", "box1", "id1"), 1u);
  m[1].state = finished;
  EXPECT_EQ(resolve_target(m, "web", "box1", "id1"), 6u);
  m.erase(6);
  EXPECT_EQ(resolve_target(m, "web", "box1", "id1"), 2u);
  m.erase(2);
  EXPECT_EQ(resolve_target(m, "web", "box1", "id1"), 1u);
  m[7] = term(7, live, "web");  // a re-run under the name
  // Terminal 1 has finished by now, so the live terminal 7 is the only candidate that beats the
  // finished ones.
  EXPECT_EQ(resolve_target(m, "web", "box1", "id1"), 7u);
}

TEST(Targets, Labels) {
  TerminalMap m = sample();
  m[1].labels = {{"b", "old"}};
  // One bad key refuses the whole batch. The entry for "b" comes with it and must leave the old
  // label in place.
  auto e = apply_labels(m, 1, {{"b", ""}, {"a=x", "1"}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RpcError::invalid_params("bad label key \"a=x\""));
  EXPECT_EQ(m[1].labels, (api::TextMap{{"b", "old"}}));
  ASSERT_TRUE(apply_labels(m, 1, {{"a", "1"}, {"b", ""}, {"", "empty key"}}));
  EXPECT_EQ(m[1].labels, (api::TextMap{{"", "empty key"}, {"a", "1"}}));
}

TEST(Targets, Parents) {
  TerminalMap m = sample();
  // The core's own name and id come first, then its machines and its peers, each as a name with an
  // id.
  Cores cores{"box1", "id1", {{"m1", "mid"}}, {{"peer1", "pid"}}};
  struct {
    std::optional<std::string> terminal, caller;
    std::variant<ParentRef, RpcError> expect;
  } cases[] = {
      {{}, {}, RpcError::app("needs_target", "whose children?", "name the parent")},
      {{}, "web", RpcError::app("needs_target", "whose children?", "run it inside a terminal, or name the parent")},
      {{}, "t3", ParentRef{LocalParent{3, "t3"}}},
      {"web", {}, ParentRef{LocalParent{1, "t1"}}},
      {"peer1/t7", {}, ParentRef{RemoteParent{"peer1/t7"}}},
      {"pid/t7", {}, ParentRef{RemoteParent{"peer1/t7"}}},
      {"m1/t7", {}, RpcError::app("machine_unknown", "unknown machine \"m1\"",
                                  "this core only runs local terminals; use an address like t7")},
      {"box1/t4", {}, ParentRef{LocalParent{4, "t4"}}},
      {"mid/t2", {}, RpcError::app("machine_unknown", "unknown machine \"mid\"",
                                   "this core only runs local terminals; use an address like t7")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.terminal.value_or("-") + " " + c.caller.value_or("-"));
    // The caller counts only when no terminal is named, and it must be an address: "web" works as
    // a terminal but not as a caller. A peer given by its id comes back under its name, so
    // "pid/t7" becomes "peer1/t7".
    auto r = resolve_parent(m, c.terminal, c.caller, cores);
    if (auto* p = std::get_if<ParentRef>(&c.expect)) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *p);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::get<RpcError>(c.expect));
    }
  }
}

TEST(Targets, ACoreBothConfiguredAndDialledInIsThePeerByItsId) {
  // The core "both" is added here as machine m1 and has dialled in as peer "desk"; a lone peer
  // shares its name with a machine.
  Cores cores{"box1", "id1", {{"m1", "both"}, {"twin", "mid2"}}, {{"desk", "both"}, {"twin", "pid"}}};
  EXPECT_EQ(find_remote_target("both/t3", cores), "desk/t3");
  EXPECT_EQ(find_remote_target("desk/t3", cores), "desk/t3");
  // "pid" belongs to a peer only, so it is found by id even though that peer's name is also a
  // machine's.
  EXPECT_EQ(find_remote_target("pid/t3", cores), "twin/t3");
  EXPECT_EQ(find_remote_target("m1/t3", cores), std::nullopt);    // the machine's terminal, by its name
  EXPECT_EQ(find_remote_target("twin/t3", cores), std::nullopt);  // a machine's name first
  EXPECT_EQ(find_remote_target("id1/t3", cores), std::nullopt);
  EXPECT_EQ(find_remote_target("t3", cores), std::nullopt);
}

}  // namespace
}  // namespace zc::runtime
