// Retention of finished terminals: which go, in which order.
#include "runtime/retention.hpp"

#include <gtest/gtest.h>

#include "base/address.hpp"

namespace zc::runtime {
namespace {

using TerminalMap = std::map<uint32_t, Terminal>;
constexpr TerminalState live = TerminalState::Live, finished = TerminalState::Finished;

Terminal term(uint32_t id, TerminalState state) {
  Terminal t;
  t.address = base::format_address(id);
  t.state = state;
  if (state == finished) t.finished_ms = 1000 + id;
  return t;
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
