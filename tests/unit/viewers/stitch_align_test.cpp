// Comparing and splicing captures of a full-screen program's screen while its view is scrolled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "runtime/viewers/stitch/align.hpp"

namespace zc::stitch {
namespace {

constexpr size_t kWidth = 20;

size_t chars(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::utf8_step(s, i).len) ++n;
  return n;
}

// A row as the emulator gives it: padded with spaces to the width.
std::string row(const std::string& text, size_t width = kWidth) {
  std::string r = text;
  while (chars(r) < width) r += ' ';
  return r;
}

// A row with a scroll-bar cell in the last column.
std::string bar_row(const std::string& text, const char* cell) { return row(text, kWidth - 1) + cell; }

Capture screen(const std::vector<std::string>& texts) {
  Capture c;
  for (const auto& t : texts) c.push_back(row(t));
  return c;
}

// Rows "line <from>" .. "line <from+n-1>", oldest at the top.
Capture lines(int from, int n) {
  std::vector<std::string> t;
  for (int i = from; i < from + n; ++i) t.push_back("line " + std::to_string(i));
  return screen(t);
}

const char* const kTrack = "\u2502";
const char* const kThumb = "\u2588";
const char* const kHeavy = "\u2503";

TEST(NormaliseLines, TrimsTrailingWhiteSpaceOnly) {
  const Capture c = {"  lead kept  ", "nbsp\u00a0\u00a0", "ideographic\u3000", "tab\t \u2009", "", "\u3000 \u00a0",
                     "x\u200b"};
  const std::vector<std::string> want = {"  lead kept", "nbsp", "ideographic", "tab", "", "", "x\u200b"};
  EXPECT_EQ(normalise_lines(c), want);
}

TEST(NormaliseLines, ScrollBarRuns) {
  struct Case {
    const char* name;
    Capture c;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"track with a light thumb: the bar goes",
       {bar_row("a", kTrack), bar_row("b", kThumb), bar_row("c", kTrack), row("plain")},
       {"a", "b", "c", "plain"}},
      {"a heavy thumb counts as well",
       {bar_row("a", kHeavy), bar_row("b", kTrack), bar_row("c", kTrack)},
       {"a", "b", "c"}},
      {"two rows are too short",
       {bar_row("a", kTrack), bar_row("b", kThumb), row("plain")},
       {"a                  \u2502", "b                  \u2588", "plain"}},
      {"a border without a thumb stays",
       {bar_row("a", kTrack), bar_row("b", kTrack), bar_row("c", kTrack), bar_row("d", kTrack)},
       {"a                  \u2502", "b                  \u2502", "c                  \u2502",
        "d                  \u2502"}},
      {"thumbs without a track stay",
       {bar_row("a", kThumb), bar_row("b", kHeavy), bar_row("c", kThumb)},
       {"a                  \u2588", "b                  \u2503", "c                  \u2588"}},
      {"a row of another width ends the run before it is long enough",
       {bar_row("a", kTrack), bar_row("b", kThumb), std::string("c  ") + kTrack, bar_row("d", kTrack)},
       {"a                  \u2502", "b                  \u2588", "c  \u2502", "d                  \u2502"}},
      {"width counts characters, not bytes",
       {bar_row("\u00e9\u00e9", kTrack), bar_row("ab", kThumb), bar_row("\u4e00", kTrack)},
       {"\u00e9\u00e9", "ab", "\u4e00"}},
      {"a row ending in plain text splits two runs",
       {bar_row("a", kTrack), bar_row("b", kThumb), bar_row("c", kTrack), row("plain"), bar_row("d", kTrack),
        bar_row("e", kThumb)},
       {"a", "b", "c", "plain", "d                  \u2502", "e                  \u2588"}},
      {"the run starts after rows that are not in it",
       {row("title"), bar_row("a", kThumb), bar_row("b", kTrack), bar_row("c", kTrack)},
       {"title", "a", "b", "c"}},
      {"blank text before the bar is trimmed once the bar is gone",
       {bar_row("", kTrack), bar_row("", kThumb), bar_row("", kTrack)},
       {"", "", ""}},
      {"an empty row ends a run", {"", "", ""}, {"", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalise_lines(c.c), c.want) << c.name;
}

TEST(SameView, Table) {
  auto ten = [](int agree) {
    std::vector<std::string> a, b;
    for (int i = 0; i < 10; ++i) {
      a.push_back("row " + std::to_string(i));
      b.push_back(i < agree ? "row " + std::to_string(i) : "other " + std::to_string(i));
    }
    // Blank rows on both sides take no part in the share.
    a.push_back("");
    b.push_back("");
    return std::pair{screen(a), screen(b)};
  };
  struct Case {
    const char* name;
    Capture a, b;
    bool want;
  };
  const Case cases[] = {
      {"7 of 10 rows agree", ten(7).first, ten(7).second, true},
      {"6 of 10 rows agree", ten(6).first, ten(6).second, false},
      {"both blank", screen({"", ""}), screen({"", "  "}), true},
      {"only trailing blanks differ", {"a  ", "b\u3000"}, {"a", "b\u00a0 "}, true},
      {"a moved thumb",
       {bar_row("a", kThumb), bar_row("b", kTrack), bar_row("c", kTrack)},
       {bar_row("a", kTrack), bar_row("b", kTrack), bar_row("c", kHeavy)},
       true},
      {"different row counts", screen({"a", "b"}), screen({"a", "b", ""}), false},
      {"a row blank on one side only counts", screen({"a", "b", "c", ""}), screen({"a", "b", "", "d"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_view(c.a, c.b), c.want) << c.name;
}

TEST(CountLines, CountsEveryTextEmptyIncluded) {
  const std::vector<std::string> l = {"a", "", "b", "a", ""};
  const auto counts = count_lines(l);
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts.at("a"), 2u);
  EXPECT_EQ(counts.at("b"), 1u);
  EXPECT_EQ(counts.at(""), 2u);
}

TEST(AlignAndMerge, ShiftOfThreeGainsThreeRows) {
  const Capture a = lines(10, 10);
  const Capture b = lines(7, 10);
  std::vector<std::string> history(a.begin(), a.end());
  EXPECT_EQ(align_and_merge(history, a, b), Alignment::Merged);
  std::vector<std::string> want(b.begin(), b.begin() + 3);
  want.insert(want.end(), a.begin(), a.end());
  EXPECT_EQ(history, want);
}

TEST(AlignAndMerge, LeadingBlankRowsAreReplacedByTheNewRows) {
  // A view whose top row is blank: the anchor is the first row with text, and the blank row the
  // history held above it is replaced by what the new view shows there.
  Capture a = lines(10, 10);
  a[0] = row("");
  Capture b = lines(7, 10);
  std::vector<std::string> history(a.begin(), a.end());
  EXPECT_EQ(align_and_merge(history, a, b), Alignment::Merged);
  std::vector<std::string> want(b.begin(), b.begin() + 4);
  want.insert(want.end(), a.begin() + 1, a.end());
  EXPECT_EQ(history, want);
  EXPECT_EQ(history.size(), 13u);
}

TEST(AlignAndMerge, KeepsGrowingAcrossScrollsWithAScrollBar) {
  // A 30-line document in a 10-row view with a bar whose thumb moves up as the view does.
  auto view = [](int top) {
    Capture c;
    for (int y = 0; y < 10; ++y) {
      const bool thumb = y == top / 3;
      c.push_back(bar_row("doc " + std::to_string(top + y), thumb ? kThumb : kTrack));
    }
    return c;
  };
  Capture prev = view(20);
  std::vector<std::string> history(prev.begin(), prev.end());
  for (int top = 17; top >= 2; top -= 3) {
    const Capture next = view(top);
    ASSERT_EQ(align_and_merge(history, prev, next), Alignment::Merged) << top;
    prev = next;
  }
  ASSERT_EQ(history.size(), 28u);
  // The rows above the anchor are copies of the latest view as captured, bar cell included.
  EXPECT_EQ(history.front(), view(2).front());
  std::vector<std::string> texts = normalise_lines(history);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], "doc " + std::to_string(i + 2)) << i;
}

TEST(AlignAndMerge, OutcomesWithoutAMerge) {
  auto distinct = [](std::vector<int> ids) {
    std::vector<std::string> t;
    for (int i : ids) t.push_back(i < 100 ? "A" + std::to_string(i) : "X" + std::to_string(i));
    return screen(t);
  };
  const Capture a = distinct({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Shift 2 carries A0..A2 and shift 5 carries A3, A4: each passes on its own, with a unique anchor.
  const Capture both = distinct({100, 101, 0, 1, 2, 105, 106, 107, 3, 4});
  const Capture only_two = distinct({100, 101, 0, 1, 2, 105, 106, 107, 108, 109});

  struct Case {
    const char* name;
    Capture a, b;
    Alignment want;
  };
  Capture a_blanks;
  for (const auto& r : a) a_blanks.push_back(std::string(base::trim_end_white_space(r)) + "\u3000\t");
  const Case cases[] = {
      {"only trailing blanks differ", a, a_blanks, Alignment::Unchanged},
      {"a moved thumb only",
       {bar_row("a", kThumb), bar_row("b", kTrack), bar_row("c", kTrack)},
       {bar_row("a", kTrack), bar_row("b", kThumb), bar_row("c", kTrack)},
       Alignment::Unchanged},
      {"one repeated text, a row changed: no unique anchor, same view", screen(std::vector<std::string>(10, "same")),
       [] {
         auto t = std::vector<std::string>(10, "same");
         t[9] = "new";
         return screen(t);
       }(),
       Alignment::Unchanged},
      {"one repeated text, half changed: no unique anchor, another view",
       screen(std::vector<std::string>(10, "same")),
       [] {
         auto t = std::vector<std::string>(10, "same");
         for (int i = 5; i < 10; ++i) t[i] = "new " + std::to_string(i);
         return screen(t);
       }(),
       Alignment::Failed},
      {"shifts 2 and 5 both pass: ambiguous, another view", a, both, Alignment::Failed},
      {"a resized screen", a, distinct({0, 1, 2, 3, 4, 5, 6, 7, 8}), Alignment::Failed},
      {"under 30 percent agree", a, distinct({100, 101, 0, 103, 104, 105, 106, 107, 108, 109}), Alignment::Failed},
  };
  for (const Case& c : cases) {
    std::vector<std::string> history(c.a.begin(), c.a.end());
    history.insert(history.begin(), "older");
    const std::vector<std::string> before = history;
    EXPECT_EQ(align_and_merge(history, c.a, c.b), c.want) << c.name;
    EXPECT_EQ(history, before) << c.name;
  }

  // Without the rows that make shift 5 pass, shift 2 alone merges.
  std::vector<std::string> history(a.begin(), a.end());
  EXPECT_EQ(align_and_merge(history, a, only_two), Alignment::Merged);
  EXPECT_EQ(history.size(), 12u);
  EXPECT_EQ(history[0], only_two[0]);
  EXPECT_EQ(history[1], only_two[1]);
}

TEST(AlignAndMerge, RepeatedRowsAreNoAnchorButStillCount) {
  // Shift 1: the first equal pair repeats on the old screen, so the anchor is the next unique one.
  const Capture a = screen({"dup", "dup", "one", "two", "three"});
  const Capture b = screen({"new", "dup", "dup", "one", "two"});
  std::vector<std::string> history(a.begin(), a.end());
  EXPECT_EQ(align_and_merge(history, a, b), Alignment::Merged);
  // Anchor "one" is a[2], shown at b[3]: b[0..3] replace the history's first 2 rows.
  const std::vector<std::string> want = {b[0], b[1], b[2], a[2], a[3], a[4]};
  EXPECT_EQ(history, want);
}

TEST(AlignAndMerge, AnchorMissingFromTheHistoryFails) {
  const Capture a = lines(10, 10);
  const Capture b = lines(7, 10);
  struct Case {
    const char* name;
    std::vector<std::string> history;
  };
  std::vector<std::string> late(10, row("filler"));
  late.push_back(a[0]);  // the anchor sits just past the first n rows
  const Case cases[] = {
      {"unrelated rows", std::vector<std::string>(12, row("other"))},
      {"the anchor beyond the first n rows", late},
      {"an empty history", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> history = c.history;
    EXPECT_EQ(align_and_merge(history, a, b), Alignment::Failed) << c.name;
    EXPECT_EQ(history, c.history) << c.name;
  }
}

TEST(AlignAndMerge, AnchorMatchesTheOldRowAsCapturedWhenTheHistoryKeepsItsBar) {
  // The old screen's bar run is stripped, but in the history the anchor row stands among rows
  // without a bar, so it keeps its bar cell there: it is found by its captured text.
  Capture a;
  for (int y = 0; y < 4; ++y) a.push_back(bar_row("v" + std::to_string(y), y == 0 ? kThumb : kTrack));
  Capture b;
  b.push_back(bar_row("new", kThumb));
  for (int y = 0; y < 3; ++y) b.push_back(bar_row("v" + std::to_string(y), kTrack));
  std::vector<std::string> history = {row("plain"), a[0], row("x1"), row("x2")};
  EXPECT_EQ(align_and_merge(history, a, b), Alignment::Merged);
  const std::vector<std::string> want = {b[0], a[0], row("x1"), row("x2")};
  EXPECT_EQ(history, want);
}

TEST(JoinTrimmedLines, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::string want;
  };
  const Case cases[] = {
      {"blank rows inside stay, those at the end go", {"a  ", "", "b", "", "  "}, "a\n\nb"},
      {"an empty list", {}, ""},
      {"every row blank", {"  ", "\u3000", ""}, ""},
      {"leading blanks and blank rows at the top stay", {"", "  x\u00a0"}, "\n  x"},
      {"no newline at the end", {"one", "two"}, "one\ntwo"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_trimmed_lines(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace zc::stitch
