/*
 * Checks how terminals turn into the rows that ls and the picker lay out. The small pieces come
 * first: the status word with its marker, the short folder name, and the padding of one row.
 * ls_table then combines them, so a change to one of these pieces can break its tests as well. The
 * last tests cover the three orders a list can be shown in and the keys behind them. Widths count
 * characters on screen, not bytes, and style codes take no room.
 */
#include "cli/print/table.hpp"

#include <gtest/gtest.h>

#include "print_support.hpp"

namespace zc::cli {
namespace {

using test::dim;

using test::parse;

// Returning the array by value lets it outlive the temporary that parse hands back.
json::Array parse_list(std::string_view text) { return parse(text).as_array(); }

// Just the exact state "live" lets the reported status through; "Live" or a missing state is
// treated as finished. A finished terminal shows a whole-number exit_code first, then the signal,
// then "ended". With an exit_code of 1.5 and a signal of 2^64 - 1, which is above the signed
// 64-bit range, neither is used.
TEST(StatusText, WordAndMarkerByState) {
  // A filled circle stands for a live terminal with a reported state: green for done, yellow for
  // working, red for blocked and error, uncolored for idle. The dim hollow one covers the
  // remaining cases, live without a status as well as finished.
  const std::string full = "\u25CF", empty = "\x1b[2m\u25CB\x1b[22m";
  struct Case {
    const char* terminal;
    const char* text;
    // Held as a std::string because the cases build it by concatenation; a const char* into such a
    // temporary would dangle.
    std::string marker;
  } cases[] = {
      {R"({"state":"live","status":{"state":"done"}})", "done", "\x1b[32m" + full + "\x1b[39m"},
      {R"({"state":"live","status":{"state":"working"}})", "working", "\x1b[33m" + full + "\x1b[39m"},
      {R"({"state":"live","status":{"state":"blocked"}})", "blocked", "\x1b[31m" + full + "\x1b[39m"},
      {R"({"state":"live","status":{"state":"error"}})", "error", "\x1b[31m" + full + "\x1b[39m"},
      {R"({"state":"live","status":{"state":"idle"}})", "idle", full},
      {R"({"state":"live","status":null,"exit_code":3})", "running", empty},
      {R"({"state":"live","status":{"state":1}})", "running", empty},
      {R"({"state":"finished","exit_code":-1,"signal":9})", "exit -1", empty},
      {R"({"state":"finished","exit_code":null,"signal":9})", "signal 9", empty},
      {R"({"state":"finished","exit_code":1.5,"signal":18446744073709551615})", "ended", empty},
      {R"({"status":{"state":"working"}})", "ended", empty},
      {R"({"state":"Live","status":{"state":"working"},"exit_code":0})", "exit 0", empty},
  };
  for (const auto& c : cases) {
    const StatusText s = status_text(parse(c.terminal));
    EXPECT_EQ(s.text, c.text) << c.terminal;
    EXPECT_EQ(s.marker, c.marker) << c.terminal;
  }
}

// The foreground folder wins over cwd when it is text. Trailing slashes are ignored on the folder
// and on home, and the comparison with home comes before the last piece is taken, which is why "/"
// with home "/" gives "~". A folder below home shows its last piece, not a path starting with a
// tilde. A backslash does not separate pieces.
TEST(WhereText, LastPieceOfTheFolderOrTilde) {
  struct Case {
    const char* terminal;
    const char* home;
    const char* want;
  } cases[] = {
      {R"({"cwd":"/home/me"})", "/home/me", "~"},
      {R"({"cwd":"/home/me/"})", "/home/me", "~"},
      {R"({"cwd":"/home/me"})", "/home/me//", "~"},
      {R"({"cwd":"/home/me/src/zc"})", "/home/me", "zc"},
      {R"({"cwd":"/home/me/src/zc//"})", "", "zc"},
      {R"({"cwd":"/launch","foreground":{"cwd":"/home/me/work"}})", "/home/me", "work"},
      {R"({"cwd":"/launch","foreground":{"cwd":null}})", "", "launch"},
      {R"({"cwd":"C:\\Users\\me"})", "", "C:\\Users\\me"},
      {R"({"cwd":"/"})", "", ""},
      {R"({"cwd":"/"})", "/", "~"},
      {R"({"cwd":7})", "", ""},
      {R"({})", "/home/me", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(where_text(parse(c.terminal), c.home), c.want) << c.terminal << " " << c.home;
}

// A column of width 0 disappears together with its gap, so "x" is not printed. The others are
// padded to their width and followed by two spaces: "ab" in 4 gets 2 + 2 spaces, "c" in 3 also
// gets 2 + 2, placed outside the dim style, and the two-byte "é" counts as one character and gets
// 1 + 2.
TEST(TableRow, PadsCellsLeavesOutEmptyColumnsAndDimsTheLast) {
  EXPECT_EQ(table_row({4, 0, 3, 2}, {"ab", "x", "c", "\u00e9"}, {false, false, true, false}, "st"),
            "ab    " + dim("c") + "    \u00e9   " + dim("st"));
  // With no column left, the status starts the line without a gap in front.
  EXPECT_EQ(table_row({0, 0, 0, 0}, {"", "", "", ""}, {}, "st"), dim("st"));
}

// NAME and TEMPLATE are gone because neither terminal has a value for them. The remaining columns
// are as wide as the longer of title and cells, so "bash" is padded to the 5 characters of AGENT.
TEST(LsTable, DropsEmptyColumnsAndBuildsRows) {
  const json::Array list = parse_list(R"([
      {"address":"t1","state":"live","argv":["/bin/bash"],"cwd":"/srv/app","status":null},
      {"address":"t2","state":"finished","exit_code":3,"argv":["make"],"cwd":"/srv/lib/","parent":"t1"}])");
  const auto rows = ls_table(list, true);
  ASSERT_EQ(rows.size(), 3u);
  // The header is an ordinary Row with a blank marker, so the picker's layout lines it up with the
  // rows below. The status is stored twice: inside line for the wide form, and alone for the
  // narrow form, which puts it beside detail.
  EXPECT_EQ(rows[0], (picker::Row{.target = "", .marker = " ", .label = "", .line = dim("AGENT") + "  " + dim("WHERE") + "  " + dim("STATUS"),
                                  .detail = "", .status = dim("STATUS"), .parent = std::nullopt}));
  EXPECT_EQ(rows[1], (picker::Row{.target = "t1", .marker = dim("\u25CB"), .label = "t1",
                                  .line = "bash   app    " + dim("running"), .detail = "bash \u00B7 app",
                                  .status = dim("running"), .parent = std::nullopt}));
  EXPECT_EQ(rows[2].line, "make   lib    " + dim("exit 3"));
  // The table just carries the parent along; line has no tree drawing, which comes from
  // build_rows.
  EXPECT_EQ(rows[2].parent, std::optional<std::string>("t1"));
  // An empty list gives no header either.
  EXPECT_TRUE(ls_table({}, true).empty());
}

// With the header on, "x" is padded to the 8 characters of TEMPLATE plus the gap, 9 spaces in all.
// With it off, the titles do not count and two spaces remain.
TEST(LsTable, HeadersWidenShortColumnsOnlyWhenShown) {
  const json::Array list = parse_list(R"([{"address":"t1","name":"ab","template":"x","argv":["a"],"cwd":"/w"}])");
  EXPECT_EQ(ls_table(list, true)[1].line, "ab    a      " + dim("x") + "         w      " + dim("ended"));
  const auto without = ls_table(list, false);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].line, "ab  a  " + dim("x") + "  w  " + dim("ended"));
}

// A where label replaces both agent and folder in the detail; otherwise the detail is name, agent
// and folder, with a missing name left out. Control characters become U+FFFD in the label and
// detail, while target keeps the address unchanged, since build_rows matches parents against it.
TEST(LsTable, DetailLabelsAndSafeText) {
  struct Case {
    const char* terminal;
    const char* label;
    const char* target;
    const char* detail;
  } cases[] = {
      {R"({"address":"t1","name":"w","labels":{"where":"repo"},"argv":["x"],"cwd":"/a/b"})", "t1", "t1", "w \u00B7 repo"},
      {R"({"address":"t2","name":"w","labels":{"where":""},"argv":["x"],"cwd":"/a/b"})", "t2", "t2",
       "w \u00B7 x \u00B7 b"},
      {R"({"state":"live"})", "?", "", " \u00B7 "},
      {R"({"address":""})", "", "", " \u00B7 "},
      {R"({"address":"t\u001b3","name":"a\u001b[2Jb","argv":["/x/e\u0007v"],"cwd":"/\u009b"})", "t\uFFFD3", "t\u001b3",
       "a\uFFFD[2Jb \u00B7 e\uFFFDv \u00B7 \uFFFD"},
  };
  for (const auto& c : cases) {
    const auto rows = ls_table({parse(c.terminal)}, false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, c.label) << c.terminal;
    EXPECT_EQ(rows[0].target, c.target) << c.terminal;
    EXPECT_EQ(rows[0].detail, c.detail) << c.terminal;
  }
  // The WHERE cell is the label; the NAME column takes the safe text's width.
  const auto rows = ls_table({parse(R"({"name":"a\u0001b","labels":{"where":"r\u007f"},"argv":["x"]})")}, true);
  // The replacement character counts as one column: the name is 3 wide in the 4 of NAME, leaving 1
  // + 2 spaces.
  EXPECT_EQ(rows[1].line, "a\uFFFDb   x      r\uFFFD     " + dim("ended"));
}

// Reduces a view to its addresses so that an order can be compared as one list. The result of find
// is dereferenced unchecked, so each terminal passed in needs an address.
std::vector<std::string> names(const SortView& view) {
  std::vector<std::string> out;
  for (const json::Value& t : view.terminals) out.push_back(t.find("address")->as_string());
  return out;
}

// Recent order uses status_ms, falls back to created_ms, and puts the newest first: t2 and t4 have
// 70, t1 and t6 have 50, t3 has 10, and t5 comes last because -4 is not accepted. Ties keep the
// input order.
TEST(SortViews, RecentStatusAndName) {
  const json::Array list = parse_list(R"([
      {"address":"t1","state":"live","status":{"state":"idle"},"status_ms":50,"created_ms":1,"name":"Beta"},
      {"address":"t2","state":"live","status_ms":null,"created_ms":70,"name":"alpha"},
      {"address":"t3","state":"live","status":{"state":"blocked"},"status_ms":10,"labels":{"where":"BETA"}},
      {"address":"t4","state":"finished","exit_code":0,"created_ms":70,"cwd":"/x/Gamma"},
      {"address":"t5","state":"live","status":{"state":"working"},"status_ms":-4,"name":"\u00c9cole"},
      {"address":"t6","state":"live","status":{"state":"done"},"status_ms":50,"name":"ALPHA"}])");
  const auto views = sort_views(list);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].label, "recent");
  EXPECT_EQ(names(views[0]), (std::vector<std::string>{"t2", "t4", "t1", "t6", "t3", "t5"}));
  EXPECT_EQ(views[1].label, "status");
  EXPECT_EQ(names(views[1]), (std::vector<std::string>{"t3", "t5", "t1", "t6", "t2", "t4"}));
  EXPECT_EQ(views[2].label, "name");
  // The keys are the lowercased name, where label or folder: alpha twice, beta twice, gamma,
  // école. The last sorts after gamma because comparison goes by character code, not by a
  // language's alphabet.
  EXPECT_EQ(names(views[2]), (std::vector<std::string>{"t2", "t6", "t1", "t3", "t4", "t5"}));
}

TEST(SortViews, RanksAndNameKeys) {
  EXPECT_EQ(status_rank(parse(R"({"state":"live","status":{"state":"error"}})")), 0);
  EXPECT_EQ(status_rank(parse(R"({"state":"live","status":{"state":"working"}})")), 1);
  EXPECT_EQ(status_rank(parse(R"({"state":"live","status":{"state":"done"}})")), 2);
  // A state without a rank of its own, such as "waiting", shares the last place with finished
  // terminals.
  EXPECT_EQ(status_rank(parse(R"({"state":"live","status":{"state":"waiting"}})")), 3);
  EXPECT_EQ(status_rank(parse(R"({"state":"finished","exit_code":1})")), 3);
  EXPECT_EQ(name_key(parse(R"({"name":"\u00c9T\u00c9 \u0394\u0416 \u0130"})")), "\u00e9t\u00e9 \u03b4\u0436 i");
  EXPECT_EQ(name_key(parse(R"({"name":"","labels":{"where":"Repo"}})")), "repo");
  EXPECT_TRUE(name_order(parse(R"({"name":"ab"})"), parse(R"({"name":"abc"})")));
  // Names that differ just in case have equal keys, and a sort comparator has to answer false for
  // equal keys.
  EXPECT_FALSE(name_order(parse(R"({"name":"AB"})"), parse(R"({"name":"ab"})")));
}

}  // namespace
}  // namespace zc::cli
