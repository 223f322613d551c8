#include "cli/picker/rows.hpp"

#include <gtest/gtest.h>

namespace zc::cli::picker {
namespace {

Row row(std::string target, std::optional<std::string> parent = std::nullopt) {
  return {.target = target, .marker = "*", .label = target, .line = "line " + target, .detail = "", .status = "",
          .parent = std::move(parent)};
}

std::vector<size_t> identity(size_t n) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

// "row:prefix" per entry, "+N" for a more entry, to compare trees at a glance.
std::vector<std::string> shape(const std::vector<Row>& rows, const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.more ? e.prefix + "+" + std::to_string(e.hidden) : e.prefix + rows[e.row].target);
  return out;
}

TEST(BuildRows, ChildrenFollowTheirParentDepthFirst) {
  const std::vector<Row> rows{row("t1"), row("t2", "t1"), row("t3"), row("t4", "t2"), row("t5", "t1"),
                              row("t6", "t9"), row("t7", "t3")};
  const auto entries = build_rows(rows, identity(rows.size()));
  const std::vector<std::string> want{
      "t1", "├─ t2", "│  └─ t4", "└─ t5", "t3", "└─ t7", "t6",
  };
  EXPECT_EQ(shape(rows, entries), want);
}

TEST(BuildRows, TheGivenOrderDecidesTopLevelAndChildOrder) {
  const std::vector<Row> rows{row("t1"), row("t2", "t1"), row("t3", "t1"), row("t4")};
  const auto entries = build_rows(rows, {3, 2, 0, 1});
  const std::vector<std::string> want{"t4", "t1", "├─ t3", "└─ t2"};
  EXPECT_EQ(shape(rows, entries), want);
  // A row left out of the order is neither placed nor a parent: its children go to the top.
  const auto without_parent = build_rows(rows, {1, 2, 3});
  EXPECT_EQ(shape(rows, without_parent), (std::vector<std::string>{"t2", "t3", "t4"}));
}

TEST(BuildRows, ACrowdedParentShowsTwoChildrenAndACountUnlessExpanded) {
  std::vector<Row> rows{row("t1"), row("t2", "t1"), row("t3", "t1"), row("t4", "t1"), row("t5", "t4"),
                        row("t6", "t1"), row("t7"), row("t8", "t7"), row("t9", "t7"), row("t10", "t7")};
  const std::set<size_t> none;
  EXPECT_EQ(shape(rows, build_rows(rows, identity(rows.size()), &none)),
            (std::vector<std::string>{"t1", "├─ t2", "├─ t3", "└─ +3", "t7", "├─ t8", "├─ t9", "└─ t10"}));
  const std::set<size_t> open{0};
  EXPECT_EQ(shape(rows, build_rows(rows, identity(rows.size()), &open)),
            (std::vector<std::string>{"t1", "├─ t2", "├─ t3", "├─ t4", "│  └─ t5", "└─ t6", "t7", "├─ t8", "├─ t9",
                                      "└─ t10"}));
  // No set at all: everything is shown.
  EXPECT_EQ(build_rows(rows, identity(rows.size())).size(), rows.size());
}

TEST(BuildRows, ARowThatIsItsOwnParentEndsTheBranch) {
  const std::vector<Row> rows{row("t1"), row("t1", "t1")};
  EXPECT_EQ(shape(rows, build_rows(rows, identity(2))), (std::vector<std::string>{"t1", "└─ t1"}));
}

TEST(OrderRows, WideLinesAlignTheLabelColumnAndDropTrailingSpace) {
  std::vector<Row> rows{row("t1"), row("t12", "t1"), row("t3")};
  rows[2].line = "x   ";
  const auto lines = order_rows(rows, build_rows(rows, identity(3)), kUnlimited);
  const std::vector<std::string> want{"* t1      line t1", "* └─ t12  line t12", "* t3      x"};
  EXPECT_EQ(lines, want);
}

TEST(OrderRows, NarrowFormAtSmallWidths) {
  auto make = [](std::string label, std::string detail, std::string status) {
    return Row{.target = label, .marker = "o", .label = label, .line = std::string(60, 'w'), .detail = std::move(detail),
               .status = std::move(status), .parent = std::nullopt};
  };
  struct Case {
    size_t width;
    std::vector<Row> rows;
    std::vector<std::string> want;
  } cases[] = {
      // Room = 30 - 2 (label) - 4 (status) - 6 = 18 characters for the detail.
      {30, {make("t1", "short", "\x1b[2mdone\x1b[22m")}, {"o t1  short               \x1b[2mdone\x1b[22m"}},
      // A longer detail is cut to 17 characters, loses its trailing space, gets "…".
      {30, {make("t1", "abcdefghijklmnop qrstu", "\x1b[2mdone\x1b[22m")},
       {"o t1  abcdefghijklmnop\u2026   \x1b[2mdone\x1b[22m"}},
      // Without a visible status the room is the width less the label column less four.
      {20, {make("t1", "caf\u00e9 au lait, no sugar", "")}, {"o t1  caf\u00e9 au lait,\u2026"}},
      // Styles inside a cut detail stay and do not count.
      {12, {make("t1", "\x1b[2mabcdefgh\x1b[22m", "")}, {"o t1  \x1b[2mabcde\x1b[22m\u2026"}},
      // No room at all: only the ellipsis.
      {5, {make("t1", "abc", "st")}, {"o t1  \u2026  st"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_rows(c.rows, build_rows(c.rows, identity(c.rows.size())), c.width), c.want) << c.width;
  }
}

TEST(OrderRows, OneTooLongLineNarrowsEveryRowAndMoreEntriesAreDim) {
  std::vector<Row> rows{row("t1"), row("t2", "t1"), row("t3", "t1"), row("t4", "t1"), row("t5", "t1")};
  for (Row& r : rows) r.detail = "d" + r.target;
  rows[4].line = std::string(40, 'x');
  const std::set<size_t> none;
  const auto entries = build_rows(rows, identity(rows.size()), &none);
  const auto wide = order_rows(rows, entries, 60);
  EXPECT_EQ(wide[1], "* ├─ t2  line t2");
  EXPECT_EQ(wide[3], "  └─ \x1b[2m2 more\x1b[22m");
  // The hidden row's line does not count; a visible one that is too long narrows all.
  rows[1].line = std::string(60, 'x');
  const auto narrow = order_rows(rows, entries, 60);
  EXPECT_EQ(narrow[0], "* t1     dt1");
  EXPECT_EQ(narrow[1], "* ├─ t2  dt2");
  EXPECT_EQ(narrow[3], "  └─ \x1b[2m2 more\x1b[22m");
}

}  // namespace
}  // namespace zc::cli::picker
