// Colour texts, the headless size setting and the size reports kept from programs.
#include <gtest/gtest.h>

#include "runtime/viewer_facts.hpp"

namespace zc::runtime {
namespace {

// Checks three small conversions of text: a colour into its three bytes, the headless setting into
// a size, and terminal input into the same input without size reports. Each test is a table run in
// one loop. Colours simply give no value on bad input, while a bad size must give a config error
// whose text is compared in full.
TEST(ViewerFacts, HexColours) {
  struct Case {
    std::optional<std::string> text;
    std::optional<vt::Rgb> want;
  } cases[] = {
      {"#12AbEf", vt::Rgb{0x12, 0xAB, 0xEF}},
      {"#000000", vt::Rgb{0, 0, 0}},
      {"#ffffff", vt::Rgb{255, 255, 255}},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"#12345", std::nullopt},     // five digits
      {"123456", std::nullopt},     // no "#"
      {"#1234567", std::nullopt},   // seven digits
      {"#12345g", std::nullopt},    // not hexadecimal
      {"#-12345", std::nullopt},
      {"\xc3\xa9#1234", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex_color(c.text), c.want) << c.text.value_or("(none)");
}

// Blanks and a plus sign around either number are accepted, but a blank inside a number, a capital
// X or a zero is not. Each side must fit 16 bits: 65535 passes and 70000 fails. With no setting
// the size is 200 by 120.
TEST(ViewerFacts, HeadlessSize) {
  struct Case {
    std::optional<std::string> text;
    uint16_t cols, rows;  // 0: an error
  } cases[] = {
      {std::nullopt, 200, 120},
      {"132 x 43", 132, 43},
      {"\t80x24 ", 80, 24},
      {"+80x+24", 80, 24},
      {"65535x1", 65535, 1},
      {"132X43", 0, 0},
      {"0x43", 0, 0},
      {"132x", 0, 0},
      {"x43", 0, 0},
      {"70000x10", 0, 0},
      {"80x24x2", 0, 0},
      {"8 0x24", 0, 0},
      {"-80x24", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    settings::config::Config cfg;
    cfg.headless = c.text;
    auto got = headless_size(cfg);
    // Zero columns mark an error case. Each of those has a text, so it can be dereferenced here.
    if (c.cols == 0) {
      ASSERT_FALSE(got) << *c.text;
      EXPECT_EQ(got.error().kind, "config");
      EXPECT_EQ(got.error().code, kAppErrorCode);
      EXPECT_EQ(got.error().message, "headless " + *c.text + ": use COLSxROWS, like \"200x120\"");
      EXPECT_EQ(got.error().hint, "fix ~/.config/zorvan-core/config.toml");
    } else {
      ASSERT_TRUE(got) << c.text.value_or("(unset)") << ": " << got.error().message;
      EXPECT_EQ(got->cols, c.cols);
      EXPECT_EQ(got->rows, c.rows);
    }
  }
}

// Both sides fit 16 bits, so only their product can be refused. 4096 times 1024 is exactly the
// limit of 4194304 cells, and one more row goes over it.
TEST(ViewerFacts, HeadlessSizeKeepsTheCellBound) {
  settings::config::Config cfg;
  cfg.headless = "4096x1025";
  auto got = headless_size(cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "config");
  EXPECT_EQ(got.error().message, "headless size 4096x1025 is too large: at most 4194304 cells");
  cfg.headless = "4096x1024";
  EXPECT_TRUE(headless_size(cfg));
}

// A report starts with ESC [48; and ends with t, with only digits and semicolons between. Anything
// else passes through unchanged, including a report cut off at the end. An ESC inside an
// unfinished report starts the search afresh, so the second report is still removed.
TEST(ViewerFacts, SizeReportsAreStripped) {
  const std::string E = "\x1b";
  struct Case {
    std::string in, want;
  } cases[] = {
      {E + "[48;24;80;480;800t", ""},
      {"a" + E + "[48;24;80;480;800tb" + E + "[48;1;1;20;10t", "ab"},
      {E + "[0n" + E + "[48;24;80;480;800t" + E + "[1;1R", E + "[0n" + E + "[1;1R"},
      {E + "[48;24", E + "[48;24"},                          // cut off at the end
      {E + "[48;24;80x", E + "[48;24;80x"},                  // another final byte
      {E + "[48t", E + "[48t"},                              // no ";" after 48
      {E + "[8;24;80t", E + "[8;24;80t"},                    // a size answer the program asked for
      {E + "[48;" + E + "[48;1t", E + "[48;"},               // the first start is no report
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_size_reports(c.in), c.want);
}

}  // namespace
}  // namespace zc::runtime
