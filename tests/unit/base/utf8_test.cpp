/*
 * Checks UTF-8 validation together with the lossy conversion. Valid text, a zero byte included,
 * must come through unchanged. A sequence cut short gives one replacement, while an overlong form,
 * a surrogate or a value above the range gives one for each byte.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zc::base {
namespace {

TEST(Utf8, ValidationAndLossyConversion) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff" "b", false, "a" + R + "b"},
      {"\xe2\x82", false, R},                  // truncated sequence: one replacement
      {"\xe2\x82z", false, R + "z"},
      {"\xc0\xaf", false, R + R},              // overlong
      {"\xed\xa0\x80", false, R + R + R},      // surrogate
      {"\xf4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"\xf0\x9f\x98", false, R},
      {std::string("\0", 1), true, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

}  // namespace
}  // namespace zc::base
