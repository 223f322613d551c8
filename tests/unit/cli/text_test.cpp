/*
 * Checks the helpers that prepare foreign text for a terminal: shown puts U+FFFD in place of
 * control characters and bytes that aren't UTF-8, while char_count and visible_width measure text
 * for alignment.
 */
#include "cli/text.hpp"

#include <gtest/gtest.h>

namespace zc::cli {
namespace {

TEST(Shown, ReplacesControlsAndBadBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain name", "plain name"},
      {"a\x1b[31mb", "a\xEF\xBF\xBD[31mb"},
      {"tab\there\n", "tab\xEF\xBF\xBDhere\xEF\xBF\xBD"},
      {"del\x7f", "del\xEF\xBF\xBD"},
      {"c1\xC2\x9B" "2J", "c1\xEF\xBF\xBD" "2J"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE2\x94\x80", "caf\xC3\xA9 \xE2\x94\x80"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.want) << c.in;
}

// The style sequence \x1b[2m is four characters, so "\x1b[2mab" counts six with char_count, while
// visible_width skips such sequences.
TEST(Widths, CountCharactersNotBytesAndSkipStyles) {
  EXPECT_EQ(char_count("caf\xC3\xA9"), 4u);
  EXPECT_EQ(visible_width("\x1b[2mcaf\xC3\xA9\x1b[0m"), 4u);
  EXPECT_EQ(char_count("\x1b[2mab"), 6u);
  EXPECT_EQ(visible_width("\xE2\x94\x9C\xE2\x94\x80 x"), 4u);
}

}  // namespace
}  // namespace zc::cli
