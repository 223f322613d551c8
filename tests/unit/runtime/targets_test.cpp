// Targets, parents and labels over a registry; retention of finished terminals.
#include <gtest/gtest.h>

#include "runtime/targets.hpp"
#include "base/address.hpp"

namespace zc::runtime {
namespace {

constexpr TerminalState live = TerminalState::Live, finished = TerminalState::Finished;

runtime::Terminal term(uint32_t id, TerminalState state, std::optional<std::string> name = {}) {
  runtime::Terminal t;
  t.address = base::format_address(id);
  t.state = state;
  t.name = std::move(name);
  if (state == finished) t.finished_ms = 1000 + id;
  return t;
}

TerminalMap sample() {
  TerminalMap m;
  for (auto t : {term(1, live, "web"), term(2, finished, "web"), term(3, finished, "db"),
                 term(4, finished, "db"), term(5, live, "t9")})
    m[*base::parse_address(t.address)] = t;
  return m;
}

TEST(Targets, Resolve) {
  TerminalMap m = sample();
  struct {
    const char* target;
    std::variant<uint32_t, RpcError> expect;
  } cases[] = {
      {"t1", 1u},
      {"web", 1u},
      {"db", 3u},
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
    auto r = resolve_target(m, c.target, "box1", "id1");
    if (auto* id = std::get_if<uint32_t>(&c.expect)) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::get<RpcError>(c.expect));
    }
  }
  // Once the live holder of a name finishes, the lowest finished id wins.
  m[1].state = finished;
  EXPECT_EQ(resolve_target(m, "web", "box1", "id1"), 1u);
  m.erase(1);
  EXPECT_EQ(resolve_target(m, "web", "box1", "id1"), 2u);
}

TEST(Targets, Labels) {
  TerminalMap m = sample();
  m[1].labels = {{"b", "old"}};
  auto e = apply_labels(m, 1, {{"b", ""}, {"a=x", "1"}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RpcError::invalid_params("bad label key \"a=x\""));
  EXPECT_EQ(m[1].labels, (api::TextMap{{"b", "old"}}));
  ASSERT_TRUE(apply_labels(m, 1, {{"a", "1"}, {"b", ""}, {"", "empty key"}}));
  EXPECT_EQ(m[1].labels, (api::TextMap{{"", "empty key"}, {"a", "1"}}));
}

TEST(Targets, Parents) {
  TerminalMap m = sample();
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
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.terminal.value_or("-") + " " + c.caller.value_or("-"));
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

TEST(Retention, RetainKnob) {
  struct {
    const char* text;
    uint64_t ms;
  } cases[] = {{nullptr, 86400000}, {"0", 0}, {"+1000", 1000}, {"1e3", 86400000}, {" 1000", 86400000},
               {"-5", 86400000}, {"", 86400000}, {"+", 86400000}, {"18446744073709551616", 86400000},
               {"18446744073709551615", UINT64_MAX}};
  for (auto& c : cases) EXPECT_EQ(parse_retain_ms(c.text), c.ms) << (c.text ? c.text : "(unset)");
}

TEST(Retention, AtMost500AndAgedByTheParentsAttention) {
  const uint64_t day = kDefaultRetainMs;
  TerminalMap m;
  for (uint32_t id = 1; id <= 501; ++id) {
    m[id] = term(id, finished);
    m[id].finished_ms = id == 2 ? 1 : 100;  // ties on 100 go by id
  }
  EXPECT_EQ(next_to_sweep(finished_entries(m), 200, day), (std::vector<uint32_t>{2}));
  m.erase(501);
  EXPECT_TRUE(next_to_sweep(finished_entries(m), 200, day).empty());
  m[2].finished_ms = 100;
  m[600] = term(600, finished);
  m[600].finished_ms = 100;
  EXPECT_EQ(next_to_sweep(finished_entries(m), 200, day), (std::vector<uint32_t>{1}));

  // 600 unseen children of a live parent: the 100 oldest go, the rest stay however old.
  TerminalMap kids;
  kids[1] = term(1, live);
  for (uint32_t id = 2; id <= 601; ++id) {
    kids[id] = term(id, finished);
    kids[id].parent = "t1";
    kids[id].news = 1;
  }
  auto gone = next_to_sweep(finished_entries(kids), 10 * day, day);
  ASSERT_EQ(gone.size(), 100u);
  EXPECT_EQ(gone.front(), 2u);
  EXPECT_EQ(gone.back(), 101u);

  // Seen children age from the later of their finish and the parent's last look.
  TerminalMap seen;
  seen[1] = term(1, live);
  seen[2] = term(2, finished);
  seen[2].parent = "t1";
  seen[2].finished_ms = 0;
  seen[2].seen_ms = 5000;
  EXPECT_TRUE(next_to_sweep(finished_entries(seen), 5000 + day, day).empty());
  EXPECT_EQ(next_to_sweep(finished_entries(seen), 5001 + day, day), (std::vector<uint32_t>{2}));
  // A finished parent: the child ages from its own finish.
  seen[1].state = finished;
  seen[1].finished_ms = 0;
  EXPECT_EQ(next_to_sweep(finished_entries(seen), 1 + day, day), (std::vector<uint32_t>{1, 2}));
  // Retention 0 removes anything finished at least 1 ms ago; a live terminal is never an entry.
  seen[1] = term(1, live);
  seen[2].seen_ms.reset();
  seen[2].seen = 1;
  seen[2].news = 1;
  EXPECT_EQ(next_to_sweep(finished_entries(seen), 1, 0), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(next_to_sweep(finished_entries(seen), 0, 0).empty());
}

}  // namespace
}  // namespace zc::runtime
