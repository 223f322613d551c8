// Status bookkeeping: the root record, records by id, turns, attention and the time of a change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/status.hpp"

namespace zc::vt {
namespace {

// The fields a terminal record holds for status bookkeeping.
struct Rec {
  std::optional<Status> status;
  // Time of the last change of the root's word, not of the last report; empty until there is one.
  std::optional<uint64_t> status_ms;
  StatusRecords records;
  // Goes up when the root leaves "working" for "done", "idle" or "error", is cleared while
  // working, or the program ends while working.
  uint64_t turn = 0;
  // Set by any report, even a clear that finds nothing, but not by the end of the program.
  bool reported = false;
};

// An empty id addresses the root; any other id addresses a record of its own.
StatusReport report(std::string state, std::string id = {}) {
  StatusReport r;
  r.state = std::move(state);
  r.id = std::move(id);
  return r;
}

// Lets the tables write the four flags as 1 and 0: fx(1, 1, 1, 0) is a root change that ends a
// turn without asking for attention.
ReportEffect fx(bool changed, bool root, bool turn, bool attention) {
  return ReportEffect{changed, root, turn, attention};
}

// A sequence of root reports and what each one does.
struct Step {
  StatusReport report;
  ReportEffect effect;
  // Empty means that the root must have no status after the step.
  std::optional<std::string> root;  // the root's word afterwards
  uint64_t turn;
  bool stamped;  // status_ms moved to this step's time
};

// Plays all steps on one record, so each expectation depends on the steps before it. The clock
// moves by one per step, 1001 for the first, so a wrong stamp always differs from the earlier
// time.
void run(const std::vector<Step>& steps) {
  Rec t;
  uint64_t now = 1000;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " " + steps[i].report.state + " id=" + steps[i].report.id);
    // Taken before the call, which may overwrite it; a step that does not stamp must leave this
    // value.
    const auto before_ms = t.status_ms;
    ++now;
    const ReportEffect e = status::apply_report(status_fields(t), steps[i].report, now);
    EXPECT_EQ(e, steps[i].effect);
    EXPECT_TRUE(t.reported);
    if (steps[i].root) {
      // Stops here on failure, since the next line reads through the optional.
      ASSERT_TRUE(t.status);
      EXPECT_EQ(t.status->state, *steps[i].root);
    } else {
      EXPECT_FALSE(t.status);
    }
    EXPECT_EQ(t.turn, steps[i].turn);
    if (steps[i].stamped) {
      EXPECT_EQ(t.status_ms, now);
    } else {
      EXPECT_EQ(t.status_ms, before_ms);
    }
  }
}

// The second "done" still counts as a root change but ends no turn, because the root was no longer
// working. The turn reaches 2 only after another "working".
TEST(StatusApply, FirstWorkingThenDoneAdvancesTheTurn) {
  run({
      {report("working"), fx(1, 1, 0, 0), "working", 0, true},
      {report("done"), fx(1, 1, 1, 0), "done", 1, true},
      {report("done"), fx(1, 1, 0, 0), "done", 1, false},
      {report("working"), fx(1, 1, 0, 0), "working", 1, true},
      {report("idle"), fx(1, 1, 1, 0), "idle", 2, true},
  });
}

// A new title and progress are reported as a change, yet the time stays that of the first
// "working".
TEST(StatusApply, SameWordOtherFieldsNeitherTurnsNorStamps) {
  StatusReport titled = report("working");
  titled.title = "second";
  titled.progress = 40;
  run({
      {report("working"), fx(1, 1, 0, 0), "working", 0, true},
      {titled, fx(1, 1, 0, 0), "working", 0, false},
  });
}

TEST(StatusApply, ClearWithoutIdEndsTheTurnAndDropsEverything) {
  Rec t;
  status::apply_report(status_fields(t), report("working"), 10);
  status::apply_report(status_fields(t), report("idle", "a"), 11);
  status::apply_report(status_fields(t), report("done", "b/c"), 12);
  ASSERT_EQ(t.records.size(), 2u);
  const ReportEffect e = status::apply_report(status_fields(t), report("clear"), 13);
  EXPECT_EQ(e, fx(1, 1, 1, 0));
  EXPECT_FALSE(t.status);
  EXPECT_TRUE(t.records.empty());
  EXPECT_EQ(t.turn, 1u);
  EXPECT_EQ(t.status_ms, 13u);
  // A second clear finds nothing to change in the root's word.
  EXPECT_EQ(status::apply_report(status_fields(t), report("clear"), 14), fx(1, 1, 0, 0));
  // The clear at 14 reports a change too, but the word was already gone, so the time of the first
  // clear stays.
  EXPECT_EQ(t.status_ms, 13u);
  EXPECT_TRUE(t.reported);
}

// Even a clear for an id that was never recorded reports a change, while the root's word, turn and
// time stay as they were.
TEST(StatusApply, RecordsWithIdNeverTouchTheRoot) {
  run({
      {report("working"), fx(1, 1, 0, 0), "working", 0, true},
      {report("done", "sub"), fx(1, 0, 0, 0), "working", 0, false},
      {report("clear", "sub"), fx(1, 0, 0, 0), "working", 0, false},
      {report("clear", "nothing"), fx(1, 0, 0, 0), "working", 0, false},
  });
}

// Attention is raised when the root's word changes to "blocked" or "error", not when it is
// repeated and not for a record with an id. Going from "working" to "error" ends the turn and
// raises attention in one step. After a clear, "blocked" counts as new again.
TEST(StatusApply, Attention) {
  run({
      {report("idle"), fx(1, 1, 0, 0), "idle", 0, true},
      {report("blocked"), fx(1, 1, 0, 1), "blocked", 0, true},
      {report("blocked"), fx(1, 1, 0, 0), "blocked", 0, false},
      {report("error", "child"), fx(1, 0, 0, 0), "blocked", 0, false},
      {report("error"), fx(1, 1, 0, 1), "error", 0, true},
      {report("error"), fx(1, 1, 0, 0), "error", 0, false},
      {report("working"), fx(1, 1, 0, 0), "working", 0, true},
      {report("error"), fx(1, 1, 1, 1), "error", 1, true},
      {report("clear"), fx(1, 1, 0, 0), {}, 1, true},
      {report("blocked"), fx(1, 1, 0, 1), "blocked", 1, true},
  });
}

TEST(StatusApply, ClearRootFirstReportSetsReported) {
  Rec t;
  const ReportEffect e = status::apply_report(status_fields(t), report("clear", "x"), 5);
  EXPECT_EQ(e, fx(1, 0, 0, 0));
  EXPECT_TRUE(t.reported);
  // The root's word never changed, so there is no time to record.
  EXPECT_FALSE(t.status_ms);
}

TEST(StatusApply, RootRecordCopiesTheReport) {
  Rec t;
  StatusReport r = report("blocked");
  r.id = "";
  r.kind = "question";
  r.progress = 12;
  r.app = "agent";
  r.title = "T";
  r.msg = "M";
  status::apply_report(status_fields(t), r, 1);
  ASSERT_TRUE(t.status);
  EXPECT_EQ(*t.status, (Status{"blocked", "question", 12, "agent", "T", "M"}));
  // A later root report replaces every field, not only those it carries.
  status::apply_report(status_fields(t), report("blocked"), 2);
  // Kind and progress become absent and the texts empty, although the word is the same as before.
  EXPECT_EQ(*t.status, (Status{"blocked", {}, {}, "", "", ""}));
}

// Clearing "task" removes that id and those that begin with "task/", three of the nine. A shared
// beginning without the slash, as in "task2" or "task.a", is not nesting, and "tas" is merely
// shorter.
TEST(StatusRecords, ClearWithIdRemovesNestedIdsOnly) {
  Rec t;
  for (const char* id : {"task", "task/1", "task/1/x", "task2", "taskx/1", "tas", "task.a", "a", "u"}) {
    status::apply_report(status_fields(t), report("working", id), 1);
  }
  status::apply_report(status_fields(t), report("clear", "task"), 2);
  std::vector<std::string> left;
  for (const auto& [id, _] : t.records) left.push_back(id);
  EXPECT_EQ(left, (std::vector<std::string>{"a", "tas", "task.a", "task2", "taskx/1", "u"}));
  // An id that contains a slash can be cleared directly, with no record for "taskx" present.
  status::apply_report(status_fields(t), report("clear", "taskx/1"), 3);
  EXPECT_EQ(t.records.count("taskx/1"), 0u);
  EXPECT_EQ(t.records.size(), 5u);
}

// Finished work stays listed: "done" and "idle" overwrite the record under the same id, and
// neither removes it.
TEST(StatusRecords, IdleAndDoneRecordsAreKeptAndReplaced) {
  Rec t;
  status::apply_report(status_fields(t), report("working", "job"), 1);
  status::apply_report(status_fields(t), report("done", "job"), 2);
  ASSERT_EQ(t.records.size(), 1u);
  EXPECT_EQ(t.records.at("job").state, "done");
  status::apply_report(status_fields(t), report("idle", "job"), 3);
  EXPECT_EQ(t.records.at("job").state, "idle");
}

TEST(StatusRecords, NewIdBeyond255EvictsTheSmallest) {
  Rec t;
  // Ids whose byte order differs from their numeric order: "r10" sorts before "r2".
  std::vector<std::string> ids;
  // Fills the table to its limit with r0 to r254, so the next new id has to push one out.
  for (int i = 0; i < 255; ++i) ids.push_back("r" + std::to_string(i));
  for (const auto& id : ids) status::apply_report(status_fields(t), report("working", id), 1);
  ASSERT_EQ(t.records.size(), 255u);
  ASSERT_EQ(t.records.begin()->first, "r0");

  // An existing id replaces its record and evicts nothing.
  status::apply_report(status_fields(t), report("done", "r7"), 2);
  EXPECT_EQ(t.records.size(), 255u);
  EXPECT_EQ(t.records.count("r0"), 1u);
  EXPECT_EQ(t.records.at("r7").state, "done");

  // A new id evicts the smallest in byte order ("r0"), then "r1", then "r10".
  status::apply_report(status_fields(t), report("working", "z"), 3);
  EXPECT_EQ(t.records.size(), 255u);
  EXPECT_EQ(t.records.count("r0"), 0u);
  EXPECT_EQ(t.records.count("z"), 1u);
  status::apply_report(status_fields(t), report("working", "y"), 4);
  EXPECT_EQ(t.records.count("r1"), 0u);
  status::apply_report(status_fields(t), report("working", "x"), 5);
  EXPECT_EQ(t.records.count("r10"), 0u);
  EXPECT_EQ(t.records.count("r2"), 1u);
  EXPECT_EQ(t.records.size(), 255u);

  // A new id that is itself the smallest still evicts the previous smallest, and stays.
  status::apply_report(status_fields(t), report("working", "A"), 6);
  EXPECT_EQ(t.records.count("A"), 1u);
  // With r0, r1 and r10 gone, r100 is the smallest of the old ids, ahead of r101 and r2. "A" sorts
  // before them all, so choosing the victim after the insertion would have removed "A" itself.
  EXPECT_EQ(t.records.count("r100"), 0u);
  EXPECT_EQ(t.records.size(), 255u);
}

// Bytes decide: "B" (0x42) comes before "a" (0x61), "a" before the longer ids it begins, and "a-"
// before "a/b" because 0x2D is less than 0x2F.
TEST(StatusRecords, IdOrderIsByteOrderShorterFirst) {
  Rec t;
  for (const char* id : {"b", "a/b", "a", "B", "a-"}) status::apply_report(status_fields(t), report("idle", id), 1);
  std::vector<std::string> order;
  for (const auto& [id, _] : t.records) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a-", "a/b", "b"}));
}

// The caller passes the earlier word and the record already holds the new one; the two are
// compared exactly, so "idle" and "Idle" differ. Two absent words count as equal.
TEST(StatusStamp, OnlyAChangeOfWordStamps) {
  struct C {
    std::optional<std::string> previous;
    std::optional<std::string> current;
    bool stamps;
  };
  for (const auto& c : std::vector<C>{{{}, {}, false},
                                      {"idle", "idle", false},
                                      {{}, "idle", true},
                                      {"idle", {}, true},
                                      {"idle", "done", true},
                                      {"idle", "Idle", true}}) {
    Rec t;
    if (c.current) t.status = Status{*c.current};
    // A time set beforehand shows whether the call left it alone (7) or replaced it (99).
    t.status_ms = 7;
    status::stamp_status_change(status_fields(t), c.previous, 99);
    EXPECT_EQ(t.status_ms, c.stamps ? 99u : 7u);
  }
}

TEST(StatusStamp, ClockIsMillisecondsSinceTheEpoch) {
  Rec t;
  const uint64_t before = status::now_ms();
  status::apply_report(t, report("idle"));  // the record form, stamped from the clock
  const uint64_t after = status::now_ms();
  ASSERT_TRUE(t.status_ms);
  EXPECT_GE(*t.status_ms, before);
  EXPECT_LE(*t.status_ms, after);
  // The lower bound falls in 2020 and the upper in 2286. Seconds would give about ten digits and
  // fail the first; 100 ns units would give at least seventeen and fail the second.
  EXPECT_GT(before, 1'600'000'000'000u);  // milliseconds, not seconds or 100 ns units
  EXPECT_LT(before, 10'000'000'000'000u);
}

// Only a root that was working ends a turn. With no root word the effect still reports a root
// change, but the time stays empty because no word went away.
TEST(StatusEnd, ProgramEndDropsRecordsAndEndsAWorkingTurn) {
  struct C {
    std::optional<std::string> root;
    ReportEffect effect;
    uint64_t turn;
    bool stamped;
  };
  for (const auto& c : std::vector<C>{{"working", fx(1, 1, 1, 0), 1, true},
                                      {"blocked", fx(1, 1, 0, 0), 0, true},
                                      {{}, fx(1, 1, 0, 0), 0, false}}) {
    SCOPED_TRACE(c.root.value_or("(none)"));
    Rec t;
    // The fields are set directly instead of through a report, so that reported is still false
    // when the program ends.
    if (c.root) t.status = Status{*c.root};
    t.records["a"] = Status{"idle"};
    const ReportEffect e = status::program_ended(status_fields(t), 50);
    EXPECT_EQ(e, c.effect);
    EXPECT_FALSE(t.status);
    EXPECT_TRUE(t.records.empty());
    EXPECT_EQ(t.turn, c.turn);
    EXPECT_EQ(t.status_ms, c.stamped ? std::optional<uint64_t>(50) : std::nullopt);
    EXPECT_FALSE(t.reported) << "a program end is not a report";
  }
}

// Empty texts and an absent kind or progress are left out, but a progress of 0 is a value and is
// written. Keys come out in alphabetical order, not in the order of the struct's fields.
TEST(StatusValue, KeysSortedAndOmissions) {
  EXPECT_EQ(json::write(json::record_value(Status{"idle"})), R"({"state":"idle"})");
  EXPECT_EQ(json::write(json::record_value(Status{"blocked", "auth", 0, "a", "t", "m"})),
            R"({"app":"a","kind":"auth","msg":"m","progress":0,"state":"blocked","title":"t"})");
  EXPECT_EQ(json::write(json::record_value(Status{"working", {}, 100, "", "x\"y", ""})),
            R"({"progress":100,"state":"working","title":"x\"y"})");
}

}  // namespace
}  // namespace zc::vt
