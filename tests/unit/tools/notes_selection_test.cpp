// Which children of a parent need a note now.
#include <gtest/gtest.h>

#include <functional>

#include "support/runtime_fixture.hpp"
#include "tools/notes/notes.hpp"

namespace zc::tools::notes {
namespace {

using runtime::Terminal;

using Selection = test::RuntimeFixture;

// Blocked is the state that makes a live child due, so it serves as the base which the rows below
// alter.
void blocked(Terminal& t) {
  t.reported = true;
  t.status = vt::Status{.state = "blocked"};
}

// `shape` changes one thing about a child that is otherwise due. An empty one leaves it as it is.
struct Case {
  const char* what;
  std::function<void(Terminal&)> shape;
  bool picked;
};

// A child is due when it has notify set, names this very parent, has news past both `seen` and
// `noted`, and is either finished or live with a last word of blocked or error. News 3 with seen 2
// and noted 1 is due, but with either of the two at 3 it is not.
TEST_F(Selection, WhatMakesAChildDue) {
  // Gives a shape that sets the last word and leaves the rest of the status empty.
  const auto word = [](const char* w) {
    return [w](Terminal& t) {
      t.reported = true;
      t.status = vt::Status{.state = w};
    };
  };
  const Case cases[] = {
      {"blocked", {}, true},
      {"in error", word("error"), true},
      {"finished", [](Terminal& t) { t.state = runtime::TerminalState::Finished; }, true},
      {"finished, last word done", [&](Terminal& t) { word("done")(t); t.state = runtime::TerminalState::Finished; },
       true},
      {"live, turn ended", word("done"), false},
      {"live, idle", word("idle"), false},
      {"live, working", word("working"), false},
      {"live, never reported", [](Terminal& t) { t.status.reset(); t.reported = false; }, false},
      {"without notify", [](Terminal& t) { t.notify = false; }, false},
      {"news seen", [](Terminal& t) { t.seen = 1; }, false},
      {"news noted", [](Terminal& t) { t.noted = 1; }, false},
      {"seen behind, noted level", [](Terminal& t) { t.news = 3; t.seen = 1; t.noted = 3; }, false},
      {"noted behind, seen level", [](Terminal& t) { t.news = 3; t.seen = 3; t.noted = 1; }, false},
      {"news past both", [](Terminal& t) { t.news = 3; t.seen = 2; t.noted = 1; }, true},
      {"no news at all", [](Terminal& t) { t.news = 0; }, false},
      {"another parent whose address starts the same", [](Terminal& t) { t.parent = "t11"; }, false},
      {"a parent on another machine", [](Terminal& t) { t.parent = "box/t1"; }, false},
      {"no parent", [](Terminal& t) { t.parent.reset(); }, false},
  };
  for (const Case& c : cases) {
    // The order matters: first the defaults that make the child due, then the row's change, which
    // has to win.
    const uint32_t id = add([&](Terminal& t) {
      t.parent = "t1";
      t.notify = true;
      t.news = 1;
      blocked(t);
      if (c.shape) c.shape(t);
    });
    // The temporary lock lasts until the end of this statement, so the registry is held for the
    // whole call, and the ids that come back are a copy of their own.
    const std::vector<uint32_t> got = children_with_news(*rt->lock(), "t1");
    EXPECT_EQ(got, c.picked ? std::vector<uint32_t>{id} : std::vector<uint32_t>{}) << c.what;
    // The next row must find its own child alone, as the expected list holds one id at most.
    rt->lock()->registry.terminals.erase(id);
  }
}

// All four children are due by themselves, so only the waits set below can keep one out.
TEST_F(Selection, AscendingIdsAndTheParentsOwnWaitsOnly) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(add([](Terminal& t) {
      t.parent = "t1";
      t.notify = true;
      t.news = 1;
      blocked(t);
    }));
  {
    // Waits are counted per pair of parent address and child id. The scope gives the lock back
    // before the selection below takes it again.
    auto s = rt->lock();
    s->waiters[{"t1", ids[1]}] = 1;                 // the parent waits on it: the wait tells
    s->waiters[{"t7", ids[2]}] = 2;                 // someone else's wait does not count
    s->waiters[{"t1", ids[3]}] = 0;                 // a wait that ended
  }
  // Only ids[1] drops out, as its count is above zero under t1 itself.
  EXPECT_EQ(children_with_news(*rt->lock(), "t1"), (std::vector<uint32_t>{ids[0], ids[2], ids[3]}));
  // The parent text is matched whole: a remote parent is selected by its full text.
  rt->lock()->registry.terminals.at(ids[0]).parent = "box/t3";
  // The child moved to box/t3 is found under that text, while the three still under t1 are not.
  EXPECT_EQ(children_with_news(*rt->lock(), "box/t3"), std::vector<uint32_t>{ids[0]});
}

}  // namespace
}  // namespace zc::tools::notes
