// The terminal methods against a real runtime: list filters and the sweep, get, kill, rm, keep and
// label, with their refusals worded as the API words them.
#include <gtest/gtest.h>

#include "base/address.hpp"
#include "platform/files.hpp"
#include "runtime/retention.hpp"
#include "runtime/saved_screen.hpp"
#include "server/methods/rows.hpp"
#include "server/methods/terminals.hpp"
#include "unit/server/handler_fixture.hpp"

namespace zc::server::methods {
namespace {

using runtime::Terminal;
using runtime::TerminalState;

// Calls the terminal handlers directly, without the dispatcher, and checks three things after
// each: the answer, the stored record and the events a subscriber saw. Tests subscribe after
// setting up their terminals, so the drained events come from the call under test. Terminals are
// numbered in the order they are added, which is why literal addresses such as "t1" appear
// throughout. Refusals are compared as whole errors in most places, wording included.
struct Terminals : test::HandlerFixture {
  // Adds a terminal that exited at the fixture's current time. The shape callback runs last, so it
  // can override these values, as the sweep test does with finished_ms.
  uint32_t finished(const std::function<void(Terminal&)>& shape = {}) {
    return add([&](Terminal& t) {
      t.state = TerminalState::Finished;
      t.reason = runtime::EndReason::Exited;
      t.finished_ms = wall;
      if (shape) shape(t);
    });
  }
  // Keeps the order of the answer, so comparisons also check how the list is sorted.
  static std::vector<std::string> addresses(const api::ListResult& r) {
    std::vector<std::string> out;
    for (const auto& v : r.terminals) out.push_back(zc::test::required_string(v.value, {"address"}));
    return out;
  }
  // Unwraps a call that should succeed. On an error it records a failure and returns a default
  // Value.
  json::Value view(asio::awaitable<Result<api::TerminalView>> a) {
    auto r = call(std::move(a));
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->value : json::Value();
  }
};

TEST_F(Terminals, ListFiltersByStateAndLabels) {
  add([](Terminal& t) { t.labels = {{"role", "review"}}; });                      // t1
  add([](Terminal& t) { t.labels = {{"role", "Review"}}; });                      // t2
  finished([](Terminal& t) { t.labels = {{"role", "review"}, {"team", "a"}}; });  // t3
  finished();                                                                     // t4
  add([](Terminal& t) { t.labels = {{"role", "review"}, {"team", "a"}}; });       // t5
  finished([](Terminal& t) { t.labels = {{"team", "a"}}; });                      // t6

  struct Case {
    const char* what;
    api::ListParams params;
    std::vector<std::string> listed;
    // Finished terminals left out of the answer, counted after the label filter. For role "review"
    // that is 1: t3 matches but is finished, while t4 and t6 don't match at all.
    uint64_t hidden;
  };
  const Case cases[] = {
      {"everything live", {}, {"t1", "t2", "t5"}, 3},
      {"all", {.all = true}, {"t1", "t2", "t3", "t4", "t5", "t6"}, 0},
      {"one label, byte-exact", {.labels = {{"role", "review"}}}, {"t1", "t5"}, 1},
      {"one label, all", {.all = true, .labels = {{"role", "review"}}}, {"t1", "t3", "t5"}, 0},
      {"two labels", {.labels = {{"role", "review"}, {"team", "a"}}}, {"t5"}, 1},
      {"a value no one has", {.labels = {{"role", "REVIEW"}}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = call(terminal_list(ctx, c.params));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(addresses(*r), c.listed);
    EXPECT_EQ(uint64_t(r->hidden_finished), c.hidden);
    EXPECT_TRUE(r->machines.empty());
  }
}

// The record is written out as text because an empty machines list must vanish from the JSON, not
// appear as [].
TEST_F(Terminals, EmptyListHasNoMachinesField) {
  auto r = call(terminal_list(ctx, {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(json::record_value(*r)), R"({"hidden_finished":0,"terminals":[]})");
}

TEST_F(Terminals, ListSweepsOldFinishedTerminalsFirst) {
  auto events = subscribe();
  // One millisecond older than the retention period, so it is just due for removal. The second
  // terminal finished now and stays.
  uint32_t old = finished([&](Terminal& t) { t.finished_ms = wall - runtime::kDefaultRetainMs - 1; });
  finished();
  // A saved screen on disk, to show that the sweep deletes the file along with the record.
  runtime::write_snapshot_file(dir.path(), old, "x");
  auto r = call(terminal_list(ctx, {.all = true}));
  ASSERT_TRUE(r);
  EXPECT_EQ(addresses(*r), std::vector<std::string>{"t2"});
  EXPECT_FALSE(record(old));
  EXPECT_FALSE(platform::read_file(runtime::screen_snapshot_path(dir.path(), old), 10));
  auto got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(type_of(got[0]), "removed");
  EXPECT_EQ(got[0].find("terminal")->as_string(), "t1");
}

TEST_F(Terminals, GetMarksOnlyTheParentsNewsSeen) {
  uint32_t id = add([](Terminal& t) {
    t.parent = "t7";
    t.news = 2;
  });
  // The order matters because seen stays on the record. No caller and the stranger t8 must leave
  // it at 0 before the parent t7 raises it to 2.
  for (const auto& [caller, seen] : {std::pair<api::OptText, uint64_t>{std::nullopt, 0}, {"t8", 0}, {"t7", 2}}) {
    SCOPED_TRACE(caller.value_or("none"));
    json::Value v = view(terminal_get(ctx, {"t1", caller}));
    // The record is read after the call, so the answer has to include the change to seen that the
    // call itself made.
    EXPECT_EQ(v, json::public_value(*record(id)));
    EXPECT_EQ(record(id)->seen, seen);
  }
}

// A terminal answers to its name, and to its address with this core's own name in front.
TEST_F(Terminals, GetByNameAndOwnMachinePrefix) {
  add([](Terminal& t) { t.name = "web"; });
  EXPECT_EQ(view(terminal_get(ctx, {"web", std::nullopt})).find("address")->as_string(), "t1");
  EXPECT_EQ(view(terminal_get(ctx, {"core/t1", std::nullopt})).find("address")->as_string(), "t1");
  auto missing = call(terminal_get(ctx, {"t9", std::nullopt}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "not_found");
  EXPECT_NE(missing.error().message.find("t9"), std::string::npos);
}

TEST_F(Terminals, KillEndsALiveTerminalOnceAndMarksNews) {
  // No holder runs it, so the kill records its end at once.
  uint32_t id = add([](Terminal& t) {
    t.parent = "t5";
    t.news = 1;
  });
  // The second argument is the caller. It equals the parent, so the kill also counts as the parent
  // having seen the news.
  json::Value first = view(terminal_kill(ctx, {"t1", "t5"}));
  EXPECT_EQ(first.find("state")->as_string(), "finished");
  EXPECT_EQ(first.find("reason")->as_string(), "killed");
  const Terminal after = *record(id);
  // Compared with news and not with the initial 1, so that news added by the kill itself has to be
  // marked seen too.
  EXPECT_EQ(after.seen, after.news);

  // Killing again succeeds and returns the unchanged record, so a repeated kill is harmless to the
  // caller.
  json::Value second = view(terminal_kill(ctx, {"t1", std::nullopt}));
  EXPECT_EQ(second, json::public_value(after));
}

// Same rule for a program that exited by itself: the reason stays "exited", and no event is sent.
TEST_F(Terminals, KillOfAFinishedTerminalChangesNothing) {
  uint32_t id = finished();
  const Terminal before = *record(id);
  auto events = subscribe();
  EXPECT_EQ(view(terminal_kill(ctx, {"t1", std::nullopt})), json::public_value(before));
  EXPECT_EQ(*record(id), before);
  EXPECT_TRUE(drain(events).empty());
}

TEST_F(Terminals, RmRefusesALiveTerminal) {
  add();
  auto r = call(terminal_rm(ctx, {"t1", std::nullopt}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RpcError::app("live", "t1 is still running", "kill it first: zc kill t1"));
  // The refusal must leave the record in place; 1 is the id of the first terminal added.
  EXPECT_TRUE(record(1));
}

// A terminal owns more than its record: a saved screen and a directory of files. Both are created
// here so that their removal can be observed.
TEST_F(Terminals, RmForgetsAFinishedTerminalAndItsFiles) {
  uint32_t id = finished();
  runtime::write_snapshot_file(dir.path(), id, "x");
  const std::string files = runtime::terminal_files_dir(dir.path(), id);
  ASSERT_TRUE(platform::create_dir_all(files));
  auto events = subscribe();
  auto r = call(terminal_rm(ctx, {"t1", std::nullopt}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->removed, "t1");
  EXPECT_FALSE(record(id));
  EXPECT_FALSE(platform::read_file(runtime::screen_snapshot_path(dir.path(), id), 10));
  EXPECT_FALSE(platform::is_directory(files));
  auto got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(type_of(got[0]), "removed");
  // On disk before the answer.
  auto saved = runtime::load_registry(dir.path() + "/terminals.json");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->terminals.contains(id));
}

TEST_F(Terminals, KeepRefusesAFinishedTerminal) {
  finished();
  auto r = call(terminal_keep(ctx, {"t1", true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RpcError::invalid_params("only live terminals can be kept"));
}

TEST_F(Terminals, KeepSwitchesTheFlagAndAnnouncesIt) {
  // Has a holder, unlike the terminals in the next test, which end when keep is switched off.
  uint32_t id = add([](Terminal& t) { t.holder = "h1"; });
  auto events = subscribe();
  json::Value v = view(terminal_keep(ctx, {"t1", true}));
  EXPECT_TRUE(v.find("keep")->as_bool());
  EXPECT_TRUE(record(id)->keep);
  auto got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(type_of(got[0]), "keep");
  EXPECT_EQ(json::write(*got[0].find("data")), R"({"keep":true})");
}

// A kept terminal can stay live after its program is gone, with the end reason already stored if
// it was known. Switching keep off finishes it with that reason, or with "holder_lost" when none
// was stored.
TEST_F(Terminals, UnkeepingALostProgramEndsIt) {
  struct Case {
    std::optional<runtime::EndReason> lost_with;
    std::string ends_with;
  };
  for (const Case& c : {Case{runtime::EndReason::Signaled, "signaled"}, Case{std::nullopt, "holder_lost"}}) {
    SCOPED_TRACE(c.ends_with);
    uint32_t id = add([&](Terminal& t) {
      t.keep = true;
      t.reason = c.lost_with;
    });
    auto events = subscribe();
    json::Value v = view(terminal_keep(ctx, {base::format_address(id), false}));
    // The answer shows the terminal as it was when the flag changed, still live, while the record
    // checked next is already finished.
    EXPECT_EQ(v.find("state")->as_string(), "live");
    EXPECT_FALSE(v.find("keep")->as_bool());
    EXPECT_EQ(record(id)->state, TerminalState::Finished);
    EXPECT_EQ(json::public_value(*record(id)).find("reason")->as_string(), c.ends_with);
    auto got = drain(events);
    // At least two, since only the order of the first two is fixed: the flag change is announced
    // before the end it causes.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(type_of(got[0]), "keep");
    EXPECT_EQ(type_of(got[1]), "finished");
  }
}

TEST_F(Terminals, LabelSetsAndRemovesWithOneEvent) {
  uint32_t id = finished([](Terminal& t) { t.labels = {{"b", "x"}, {"c", "y"}}; });
  auto events = subscribe();
  // An empty value removes a label. So "b" goes, "z" was never there and is passed over, "a" is
  // added and the unmentioned "c" stays. Finished terminals can be relabelled as well.
  json::Value v = view(terminal_label(ctx, {"t1", {{"a", "1"}, {"b", ""}, {"z", ""}}}));
  EXPECT_EQ(json::write(*v.find("labels")), R"({"a":"1","c":"y"})");
  EXPECT_EQ(record(id)->labels, (api::TextMap{{"a", "1"}, {"c", "y"}}));
  auto got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(type_of(got[0]), "labels");
  EXPECT_EQ(json::write(*got[0].find("data")), R"({"labels":{"a":"1","c":"y"}})");
}

// The event carries the complete map and not the difference, so even an empty change tells
// subscribers the current labels.
TEST_F(Terminals, LabelWithNoChangesStillAnnouncesTheMap) {
  add([](Terminal& t) { t.labels = {{"k", "v"}}; });
  auto events = subscribe();
  view(terminal_label(ctx, {"t1", {}}));
  auto got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::write(*got[0].find("data")), R"({"labels":{"k":"v"}})");
}

TEST_F(Terminals, BadLabelKeySetsNothing) {
  uint32_t id = add();
  auto events = subscribe();
  // The valid "a" comes before the bad key, so this fails if labels are applied one by one as they
  // are checked.
  auto r = call(terminal_label(ctx, {"t1", {{"a", "1"}, {"x=y", "2"}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RpcError::invalid_params("bad label key \"x=y\""));
  EXPECT_TRUE(record(id)->labels.empty());
  EXPECT_TRUE(drain(events).empty());
}

// 64 KiB of keys and values together, counted in UTF-8 bytes over the labels the terminal would
// have after the request; past it nothing changes and nothing is announced.
TEST_F(Terminals, LabelsPastSixtyFourKiBAreRefusedWithNothingChanged) {
  const auto x = [](size_t n) { return std::string(n, 'x'); };
  std::string e_acute;
  // Two bytes per character: 32767 of them make 65534, and the two-byte key brings the total to
  // exactly 65536.
  for (int i = 0; i < 32767; ++i) e_acute += "\xC3\xA9";
  struct Case {
    const char* what;
    api::TextMap before, change;
    bool taken;
  };
  // Sums for the less obvious rows: "big" with 65533 bytes is already 65536, so adding "a" and "1"
  // gives 65538 and is refused. Removing "big" in the same request leaves 2. Replacing its value
  // stays at 65536, because the old value no longer counts.
  const Case cases[] = {
      {"exactly 64 KiB", {}, {{"k", x(65535)}}, true},
      {"one byte past", {}, {{"k", x(65536)}}, false},
      {"a small label past what is there", {{"big", x(65533)}}, {{"a", "1"}}, false},
      {"room made by a removal in the same request", {{"big", x(65533)}}, {{"big", ""}, {"a", "1"}}, true},
      {"a value replaced counts once", {{"big", x(65533)}}, {{"big", std::string(65533, 'y')}}, true},
      {"bytes, not characters", {}, {{"\xC3\xA9", e_acute}}, true},
      {"bytes, one character past", {}, {{"\xC3\xA9", e_acute + "\xC3\xA9"}}, false},
      {"keys count too", {}, {{x(40000), x(30000)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The starting labels are written straight into the record, so only the request under test
    // goes through terminal_label.
    const uint32_t id = add([&](Terminal& t) { t.labels = c.before; });
    const std::string address = base::format_address(id);
    auto events = subscribe();
    auto r = call(terminal_label(ctx, {address, c.change}));
    if (c.taken) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(drain(events).size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    // The message names the terminal, whose address differs on each pass because every case adds a
    // new one.
    EXPECT_EQ(r.error(), RpcError::invalid_params("labels of " + address + " would take more than 64 KiB"));
    EXPECT_EQ(record(id)->labels, c.before);
    EXPECT_TRUE(drain(events).empty());
  }
}

// Pins the order as well as the names, so a row added, dropped or moved has to be reflected here.
TEST_F(Terminals, RowsAreInTheTablesOrder) {
  std::vector<std::string_view> names;
  for (const auto& m : terminal_rows()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"terminal.list", "terminal.get", "terminal.kill", "terminal.rm",
                                                  "terminal.keep", "terminal.label", "terminal.read"}));
}

}  // namespace
}  // namespace zc::server::methods
