/*
 * Tests the conversion of single option values, such as seconds, releases, labels and counts, and
 * then `extract`, which turns parser matches into a `Cli`. The `extract` tests build `Matches` by
 * hand, one level per command word from the root down, to reach refusals that a parse would have
 * raised earlier.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cli/grammar/extract.hpp"
#include "cli/grammar/values.hpp"
#include "unit/cli/grammar_expect.hpp"

namespace zc::cli::grammar {
namespace {

TEST(ParseSeconds, AcceptsFiniteNumbersFromZero) {
  struct Case {
    std::string_view text;
    double want;
  } cases[] = {{"0", 0},  {"-0", 0},      {"2.5", 2.5},           {".5", 0.5},  {"5.", 5}, {"1e2", 100},
               {"+3", 3}, {"1E-2", 0.01}, {"4.9e-324", 4.9e-324}, {"1e-400", 0}};
  for (const auto& c : cases) {
    const auto got = parse_seconds(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
    // 0.0 and -0.0 compare equal, so the check above would let a negative zero from "-0" through;
    // the sign bit tells them apart.
    EXPECT_FALSE(std::signbit(*got)) << c.text;
  }
}

// Malformed and out-of-range texts share one message. 1e400 is refused because it overflows a
// double, while 1e-400 is accepted in the test above and becomes 0.
TEST(ParseSeconds, RefusesEverythingElseWithOneReason) {
  for (const std::string_view text : {"-1", "-0.001", "inf", "infinity", "NaN", "1e400", "5s", " 1", "1 ", "",
                                      ".", "e5", "1e", "0x10", "1_000", "+-1"}) {
    const auto got = parse_seconds(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), "expected seconds, 0 or more, got \"" + std::string(text) + "\"");
  }
  // The quoted input is escaped, so a tab shows as a backslash and a t, not as raw whitespace.
  EXPECT_EQ(parse_seconds("a\tb").error(), "expected seconds, 0 or more, got \"a\\tb\"");
}

TEST(ParseRelease, ThreeRunsOfDigits) {
  // Digits are returned as typed: 00.01.004 keeps its leading zeros and does not become 0.1.4.
  for (const std::string_view ok : {"0.1.4", "10.20.30", "00.01.004"})
    EXPECT_EQ(parse_release(ok), std::string(ok));
  for (const std::string_view bad :
       {"1.2", "1.2.3.4", "0..4", "0.1.", ".1.4", "v0.1.4", " 0.1.4", "0.1.4-rc1", "", "0.1.x"}) {
    const auto got = parse_release(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), "expected a release like 0.1.4, got \"" + std::string(bad) + "\"");
  }
}

TEST(ParseLabel, SplitsAtTheFirstEquals) {
  using P = std::pair<std::string, std::string>;
  // Splitting at the first sign lets a value hold more of them: a=b=c gives key a and value b=c.
  // An empty value is accepted, an empty key is not.
  EXPECT_EQ(parse_label("a=b=c"), (P{"a", "b=c"}));
  EXPECT_EQ(parse_label("k="), (P{"k", ""}));
  EXPECT_EQ(parse_label(" k = v "), (P{" k ", " v "}));
  EXPECT_EQ(parse_label("=x").error(), "expected key=value, got \"=x\"");
  EXPECT_EQ(parse_label("abc").error(), "expected key=value, got \"abc\"");
  EXPECT_EQ(parse_label("a\\b\n").error(), "expected key=value, got \"a\\\\b\\n\"");
}

TEST(ParseCount, UnsignedDecimal) {
  EXPECT_EQ(parse_count("0"), 0u);
  EXPECT_EQ(parse_count("+50"), 50u);
  // The largest 64-bit value fits; one more, in the list below, must be refused and not wrap to 0.
  EXPECT_EQ(parse_count("18446744073709551615"), UINT64_MAX);
  for (const std::string_view bad : {"", "+", "-1", "1.5", " 1", "18446744073709551616", "0x1"})
    EXPECT_FALSE(parse_count(bad).has_value()) << bad;
}

TEST(Choices, InTheirListedOrderAndExactCase) {
  const auto children = choices(Check::children);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0], "any");
  EXPECT_EQ(children[1], "all");
  // No value back means the word is allowed. `All` on the next line differs only in case and is
  // refused.
  EXPECT_FALSE(refusal(Check::children, "all").has_value());
  EXPECT_EQ(refusal(Check::children, "All"), std::string());
  EXPECT_EQ(refusal(Check::idle_or_working, ""), std::string());
  EXPECT_FALSE(refusal(Check::idle_or_working, "working").has_value());
}

// The reading of matches that the parser cannot produce: values it would have refused first.
const Command* find(const Command& c, std::string_view name) {
  for (const Command& s : c.subs)
    if (s.name == name) return &s;
  // Callers dereference the result at once, so the names they ask for must exist among the
  // subcommands.
  return nullptr;
}

TEST(Extract, RequiredValueMissingNamesItsId) {
  Matches m;
  m.levels.emplace_back(root());
  m.levels.emplace_back(*find(root(), "send"));
  // Only slot 0 is filled, which leaves `text` as the missing argument to report.
  m.levels[1].values[0] = {"t1"};
  const auto got = extract(m, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().report.find("error: the following required argument was not provided: text\n"),
            std::string::npos)
      << got.error().report;

  Matches rename;
  rename.levels.emplace_back(root());
  rename.levels.emplace_back(*find(root(), "machine"));
  rename.levels.emplace_back(*find(*find(root(), "machine"), "rename"));
  const auto missing = extract(rename, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().report.find("not provided: machine\n"), std::string::npos)
      << missing.error().report;
}

TEST(Extract, NestedWordMissingOrUnknown) {
  Matches m;
  m.levels.emplace_back(root());
  m.levels.emplace_back(*find(root(), "server"));
  const auto none = extract(m, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().report.find("error: a subcommand is required but one was not provided\n"),
            std::string::npos);

  constexpr Command kStray{.name = "frob"};
  // Reusing `m` puts the stray word under `server`, so the subcommand that was missing is now an
  // unknown one.
  m.levels.emplace_back(kStray);
  const auto stray = extract(m, false);
  ASSERT_FALSE(stray.has_value());
  EXPECT_NE(stray.error().report.find("error: the subcommand 'frob' wasn't recognized\n"), std::string::npos);

  // At the top level a word of no known command leaves the command absent.
  Matches top;
  // Set to show that the flag survives when no command is recognized.
  top.json = true;
  top.levels.emplace_back(root());
  top.levels.emplace_back(kStray);
  const auto absent = extract(top, false);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(same(*absent, Cli{.json = true}));
}

}  // namespace
}  // namespace zc::cli::grammar
