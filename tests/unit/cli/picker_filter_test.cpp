#include <gtest/gtest.h>

#include "cli/picker/filter.hpp"
#include "cli/picker/screen.hpp"

namespace zc::cli::picker {
namespace {

Row row(std::string target, std::string line = "", std::optional<std::string> parent = std::nullopt) {
  return {.target = target,
          .marker = "*",
          .label = target,
          .line = std::move(line),
          .detail = "",
          .status = "",
          .parent = std::move(parent)};
}

TEST(PickerFilter, KeepsMatchesInOrderAndTheirAncestors) {
  std::vector<Row> rows{
      row("t1", "build"),       // 0: parent of t2, matches nothing
      row("t2", "", "t1"),      // 1
      row("t3", "", "t2"),      // 2
      row("t4", "tail"),        // 3
      row("t5", "idle", "t9"),  // 4: its parent is not listed
  };
  rows[2].label = "my-server";
  rows[3].detail = "Web Café";
  rows[4].detail = "\x1b[36mplain\x1b[39m";
  struct Case {
    std::string filter;
    std::vector<size_t> want;
  };
  const std::vector<Case> cases{
      {"", {0, 1, 2, 3, 4}},
      // Letters in order, not adjacent; the grandparent and parent come along though they don't match.
      {"srv", {0, 1, 2}},
      {"vrs", {}},
      // Lower-cased on both sides, beyond ASCII too.
      {"WEB CAFÉ", {3}},
      {"é", {3}},
      // Fields are joined by single spaces, so a filter may span label and line.
      {"t4 tail", {3}},
      // Style sequences are not text.
      {"36m", {}},
      {"plain", {4}},
      // A parent that names no listed row ends the chain.
      {"idle", {4}},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_entries(rows, c.filter), c.want) << c.filter;
}

TEST(PickerFilter, AParentChainThatLoopsEnds) {
  const std::vector<Row> rows{row("t1", "", "t3"), row("t2", "", "t1"), row("t3", "match", "t2"), row("t4")};
  EXPECT_EQ(filter_entries(rows, "match"), (std::vector<size_t>{0, 1, 2}));
}

// The tree the picker draws: "prefix+target" per row, "prefix+N" for a more row.
std::vector<std::string> shape(const std::vector<View>& views, State& state) {
  const Shown shown = shown_rows(views, state);
  std::vector<std::string> out;
  for (const Entry& e : shown.rows)
    out.push_back(e.more ? e.prefix + "+" + std::to_string(e.hidden)
                         : e.prefix + views[state.view].rows[e.row].target);
  return out;
}

std::vector<View> crowded() {
  std::vector<Row> rows{row("t1")};
  for (int i = 2; i <= 6; ++i) rows.push_back(row("t" + std::to_string(i), i == 4 ? "keyword" : "", "t1"));
  rows.push_back(row("t7", "keyword"));
  return {View{"recent", rows}, View{"status", {rows[6], rows[0]}}};
}

TEST(PickerRows, ACrowdedParentFoldsUntilChosenOrFiltered) {
  const auto views = crowded();
  State state;
  EXPECT_EQ(shape(views, state), (std::vector<std::string>{"t1", "├─ t2", "├─ t3", "└─ +3", "t7"}));

  // With a filter every matching child shows, folded or not.
  state.filter = "t";
  EXPECT_EQ(shape(views, state),
            (std::vector<std::string>{"t1", "├─ t2", "├─ t3", "├─ t4", "├─ t5", "└─ t6", "t7"}));
  state.filter = "keyword";
  EXPECT_EQ(shape(views, state), (std::vector<std::string>{"t1", "└─ t4", "t7"}));
  state.filter.clear();
  EXPECT_EQ(shape(views, state).size(), 5u);

  // Enter on the more row unfolds the parent for good; the last child then closes the branch.
  state.selection = 3;
  EXPECT_EQ(act(views, state, {Key::choose, {}}), std::nullopt);
  EXPECT_EQ(shape(views, state),
            (std::vector<std::string>{"t1", "├─ t2", "├─ t3", "├─ t4", "├─ t5", "└─ t6", "t7"}));

  // Tab moves on and empties the unfolded set; from the last view it comes back to the first.
  state.selection = 4;
  EXPECT_EQ(act(views, state, {Key::next_view, {}}), std::nullopt);
  EXPECT_EQ(state.view, 1u);
  EXPECT_EQ(state.selection, 0u);
  EXPECT_TRUE(state.expanded.empty());
  EXPECT_EQ(act(views, state, {Key::next_view, {}}), std::nullopt);
  EXPECT_EQ(state.view, 0u);
  EXPECT_EQ(shape(views, state).size(), 5u);
}

TEST(PickerRows, AParentLoopIsDrawnFromItsFirstRow) {
  const std::vector<View> views{View{"recent", {row("t1"), row("t2", "", "t3"), row("t3", "", "t2")}}};
  State state;
  EXPECT_EQ(shape(views, state), (std::vector<std::string>{"t1", "t2", "└─ t3"}));
}

TEST(PickerKeys, ChooseCancelAndMoving) {
  const auto views = crowded();
  State state;
  // Up stops at the top; down runs past the end and is pulled back when the rows are built.
  EXPECT_EQ(act(views, state, {Key::up, {}}), std::nullopt);
  EXPECT_EQ(state.selection, 0u);
  for (int i = 0; i < 9; ++i) (void)act(views, state, {Key::down, {}});
  auto chosen = act(views, state, {Key::choose, {}});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->chosen, "t7");

  EXPECT_EQ(act(views, state, {Key::cancel, {}}), Outcome{});

  // A filter that matches nothing: Enter cancels.
  State none;
  for (const char* c : {"q", "q"}) (void)act(views, none, {Key::character, c});
  EXPECT_EQ(none.filter, "qq");
  EXPECT_EQ(act(views, none, {Key::choose, {}}), Outcome{});

  // Erasing takes a whole character.
  State typed;
  (void)act(views, typed, {Key::character, "a"});
  (void)act(views, typed, {Key::character, "é"});
  (void)act(views, typed, {Key::erase, {}});
  EXPECT_EQ(typed.filter, "a");
  (void)act(views, typed, {Key::erase, {}});
  (void)act(views, typed, {Key::erase, {}});
  EXPECT_EQ(typed.filter, "");
}

TEST(PickerKeys, DecodeBytes) {
  struct Case {
    std::string bytes;
    std::vector<Key> want;
  };
  const Key choose{Key::choose, {}}, cancel{Key::cancel, {}}, up{Key::up, {}}, down{Key::down, {}},
      erase{Key::erase, {}}, tab{Key::next_view, {}};
  auto text = [](std::string s) { return Key{Key::character, std::move(s)}; };
  const std::vector<Case> cases{
      {"\r", {choose}},
      {"\n", {choose}},
      {"\x03", {cancel}},
      {"\x1b", {cancel}},
      {"\x08\x7f", {erase, erase}},
      {"\t", {tab}},
      {"\x0e\x10", {down, up}},
      {"\x1b[A\x1b[B\x1bOA\x1bOB", {up, down, up, down}},
      // Modified arrows still move.
      {"\x1b[1;5B", {down}},
      // Other sequences and Alt+key are dropped; an ESC that is not last is no Esc.
      {"\x1b[5~\x1b[200~x\x1bOPy\x1b", {text("x"), text("y"), cancel}},
      {"\x1bxz", {text("z")}},
      {"é€😀", {text("é"), text("€"), text("😀")}},
      // C1 controls, other C0 controls and bytes that are no UTF-8 are dropped.
      {"\xc2\x85\x01\x1a\xff\xc3"
       "a",
       {text("a")}},
      {"ab\rc", {text("a"), text("b"), choose, text("c")}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_keys(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace zc::cli::picker
