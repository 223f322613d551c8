#include <gtest/gtest.h>

#include "cli/picker/screen.hpp"

namespace zc::cli::picker {
namespace {

const std::string kBar = "\x1b[48;5;237m\x1b[36m\u203A\x1b[39m ";

std::string dim(std::string_view s) {
  return "\x1b[2m" + std::string(s) + "\x1b[22m";
}

std::string rule(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\u2500";
  return dim(s);
}

std::vector<View> two_rows() {
  Row web{.target = "t1",
          .marker = "\x1b[32m\u25CF\x1b[39m",
          .label = "t1",
          .line = "web  \x1b[2mworking\x1b[22m",
          .detail = "web",
          .status = "working",
          .parent = std::nullopt};
  Row child{.target = "t2",
            .marker = "\u25CB",
            .label = "t2",
            .line = "db",
            .detail = "db",
            .status = "",
            .parent = "t1"};
  return {View{"recent", {web, child}}};
}

TEST(PickerScreen, TheWholeScreenOfOnePass) {
  const auto views = two_rows();
  State state;
  state.filter = "w";
  state.selection = 0;
  const Shown shown = shown_rows(views, state);
  const std::string header = "recent  1/2";
  const std::string want =
      "\x1b[H\x1b[2J \x1b[1mpick\x1b[22m\r\n"
      " \x1b[36m\u203A\x1b[39m w\u258F" +
      std::string(30 - 1 - header.size() - 6, ' ') + dim(header) + "\r\n" + rule(30) + "\r\n" +
      // The selected row loses its colours under the bar, filled to the width.
      kBar + "\u25CF t1  web  working" + std::string(30 - 2 - 18, ' ') + "\x1b[0m\r\n" + "\x1b[8;1H " +
      dim("\u2191\u2193 move   enter choose   tab sort   esc quit");
  EXPECT_EQ(screen_text("pick", views, state, shown, {30, 8}), want);
}

TEST(PickerScreen, OtherRowsKeepTheirColoursAndNarrowConsolesCutThem) {
  const auto views = two_rows();
  State state;
  state.selection = 1;
  const Shown shown = shown_rows(views, state);
  const std::string text = screen_text("pick", views, state, shown, {30, 8});
  EXPECT_NE(text.find("\r\n  \x1b[32m\u25CF\x1b[39m t1     web  \x1b[2mworking\x1b[22m\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(kBar + "\u25CB \u2514\u2500 t2  db"), std::string::npos) << text;

  // Ten columns leave eight for a row: the compact layout, cut there with its styles closed.
  const std::string narrow = screen_text("pick", views, state, shown, {10, 8});
  EXPECT_NE(narrow.find("\r\n  \x1b[32m\u25CF\x1b[39m t1    \r\n"), std::string::npos) << narrow;
}

TEST(PickerScreen, ScrollKeepsTheSelectionInSightAndTinyConsolesDrawNoRows) {
  std::vector<Row> rows;
  for (int i = 1; i <= 10; ++i) {
    const std::string t = "t" + std::to_string(i);
    rows.push_back(
        {.target = t, .marker = "*", .label = t, .line = "", .detail = "", .status = "", .parent = {}});
  }
  const std::vector<View> views{View{"name", rows}};
  State state;
  state.selection = 7;
  const Shown shown = shown_rows(views, state);
  // Seven rows high: three rows of list, the selection on the last of them.
  const std::string text = screen_text("pick", views, state, shown, {20, 7});
  EXPECT_EQ(state.scroll, 5u);
  EXPECT_NE(text.find("  * t6\r\n  * t7\r\n" + kBar + "* t8"), std::string::npos) << text;
  EXPECT_EQ(text.find("t9"), std::string::npos);
  // Moving back up above the window brings the scroll with it.
  state.selection = 2;
  (void)screen_text("pick", views, state, shown, {20, 7});
  EXPECT_EQ(state.scroll, 2u);

  // Three rows: title, prompt, rule and footer only; Enter still takes the selection.
  const std::string tiny = screen_text("pick", views, state, shown, {20, 3});
  EXPECT_EQ(tiny.find("* t"), std::string::npos) << tiny;
  EXPECT_NE(tiny.find("\x1b[3;1H "), std::string::npos);
  EXPECT_EQ(act(views, state, {Key::choose, {}}), Outcome{"t3"});
}

}  // namespace
}  // namespace zc::cli::picker
