// Who owns a terminal's size among its viewers.
#include <gtest/gtest.h>

#include "runtime/viewers/size.hpp"
#include "runtime/viewers/viewers.hpp"

namespace zc::viewers {
namespace {

using runtime::Clock;
using namespace std::chrono_literals;

// Runs size_owner over a table of viewer lists and compares the index it picks, or the lack of
// one. Each short row is turned into runtime viewers in attach order, so position in the list
// settles a tie.
struct V {
  bool observe = false;
  std::optional<int> active;  // seconds after a fixed instant; none: never active
};

TEST(SizeOwner, MostRecentlyActiveNonObserverLaterAttachBreaksTies) {
  struct Case {
    const char* name;
    std::vector<V> list;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"nobody", {}, std::nullopt},
      {"only observers", {{true, 5}, {true, 9}}, std::nullopt},
      {"one viewer never active still owns", {{false, std::nullopt}}, 0},
      {"both stamped at attach: the later one", {{false, 1}, {false, 2}}, 1},
      {"same instant: the later attach", {{false, 3}, {false, 3}}, 1},
      {"earlier attach typed last", {{false, 7}, {false, 2}}, 0},
      {"a resumed viewer ranks below an active one", {{false, 1}, {false, std::nullopt}}, 0},
      {"an active one after a resumed one", {{false, std::nullopt}, {false, 1}}, 1},
      {"two never active: the later attach", {{false, std::nullopt}, {false, std::nullopt}}, 1},
      {"observers never take it, however recent", {{false, 1}, {true, 9}}, 0},
      {"skipped observer in front", {{true, 9}, {false, std::nullopt}, {false, 2}}, 2},
  };
  // One instant serves all rows, so equal offsets give exactly equal stamps. In the same-instant
  // row both viewers sit at 3 seconds and index 1 must win.
  const auto t0 = Clock::now();
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<runtime::Viewer>> list;
    for (const V& v : c.list) {
      auto r = std::make_shared<runtime::Viewer>();
      r->observe = v.observe;
      // Without a time the stamp stays unset and ranks below a set one: a viewer at 1 second beats
      // a never active one attached after it.
      if (v.active) r->last_active = t0 + std::chrono::seconds(*v.active);
      list.push_back(std::move(r));
    }
    EXPECT_EQ(size_owner(list), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zc::viewers
