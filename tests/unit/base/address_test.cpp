/*
 * Checks the mapping between numeric ids and short addresses such as t7, and the rules for names
 * that must not be confused with them. An address is `t`, a first digit from 1 to 9, then digits
 * in base 30. Formatting and parsing are tested as inverses over the 32-bit range's edges. The
 * name tests rest on the same shape: a name that would read as an address is refused, and
 * sanitizing falls back to "local" when nothing usable is left.
 */
#include "base/address.hpp"

#include "runtime/live.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zc::base {
namespace {

// Each length is a group with 9 first digits and 30 values for each further one: ids 1-9, then
// 10-279, then 280-8379. Id 40 is 30 past the start of its group, which is one full step of the
// first digit, so it is t20. The last row is the largest 32-bit id.
TEST(Address, FormatsAndParsesGroupBoundaries) {
  struct Case {
    uint32_t id;
    const char* text;
  };
  const Case cases[] = {
      {1, "t1"},       {9, "t9"},        {10, "t10"},         {11, "t11"},
      {39, "t1z"},     {40, "t20"},      {279, "t9z"},        {280, "t100"},
      {281, "t101"},   {8379, "t9zz"},   {8380, "t1000"},     {4294967295u, "t6kf3jk5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_address(c.id), c.text) << c.id;
    EXPECT_EQ(parse_address(c.text), c.id) << c.text;
  }
}

TEST(Address, RoundTripsAndOrdersShortestFirst) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i <= 20000; ++i) ids.push_back(i);
  // Around the starts of the longer groups and the top of the range.
  for (uint64_t start : {251380ull, 7541380ull, 226241380ull}) {
    // Takes two ids before each start and two from it on, so the change of length falls in the
    // middle.
    for (uint64_t d = 0; d < 4; ++d) ids.push_back(static_cast<uint32_t>(start - 2 + d));
  }
  for (uint32_t d = 0; d < 50; ++d) ids.push_back(4294967295u - d);
  // The order check compares neighbours, so ids must ascend; the block from the top of the range
  // was added descending.
  std::sort(ids.begin(), ids.end());
  std::string prev;
  for (uint32_t id : ids) {
    std::string a = format_address(id);
    ASSERT_EQ(parse_address(a), id) << a;
    ASSERT_LE(a.size(), 8u);
    if (!prev.empty()) {
      // Shorter addresses come first; within a length, alphabet order follows id order.
      bool later = a.size() > prev.size();
      if (a.size() == prev.size()) {
        // Starts after the leading `t`; the first digit that differs decides.
        for (size_t i = 1; i < a.size(); ++i) {
          if (a[i] != prev[i]) {
            later = address_digit(a[i]) > address_digit(prev[i]);
            break;
          }
        }
      }
      ASSERT_TRUE(later) << prev << " then " << a;
    }
    prev = a;
  }
}

// Covers leading zero, letters outside the alphabet, upper case, stray spaces and overflow:
// t6kf3jk6 is one past the address of the largest id.
TEST(Address, RefusesTextsThatAreNotAddresses) {
  const char* cases[] = {
      "",          "t",          "t0",         "T7",         "t7a",        "t7l",
      "t7B",       "x7",         " t7",        "t7 ",        "t6kf3jk6",   "t9zzzzzz",
      "t10000000", "t123456789012", "t1234567890123", "t7\xc3\xa9", "tt7",
  };
  for (const char* c : cases) EXPECT_EQ(parse_address(c), std::nullopt) << c;
  // The explicit length keeps the zero byte in the text. Without it the string would end after t7,
  // which is a valid address.
  EXPECT_EQ(parse_address(std::string("t7\0", 3)), std::nullopt);
}

// The letters a, e, i, l, o and u are left out, so 10 digits and 20 letters make 30 values.
TEST(Address, DigitValues) {
  EXPECT_EQ(address_digit('0'), 0);
  EXPECT_EQ(address_digit('9'), 9);
  EXPECT_EQ(address_digit('b'), 10);
  EXPECT_EQ(address_digit('z'), 29);
  for (char c : {'a', 'e', 'i', 'l', 'o', 'u', 'A', '\0', '/'}) EXPECT_EQ(address_digit(c), -1) << c;
}

// Only texts that parse as addresses are reserved: t0 and t1a pass because 0 cannot lead and `a`
// is no digit, while t1b is refused. The longest accepted name here has 32 characters, and one
// with 33 fails.
TEST(Names, CheckAcceptsAndRefuses) {
  for (const char* ok : {"t", "t0", "t1a", "t7-x", "build.2", "x_y", "a", "9lives",
                         "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(check_name(ok).has_value()) << ok;
  }
  const std::string refused[] = {"",   "-x", ".x", "_x", "Build", "a b", "t7", "t1b", "t9zz",
                                 "abcdefghijklmnopqrstuvwxyz0123456", "caf\xc3\xa9", "a/b",
                                 std::string("a\0b", 3)};
  for (const auto& bad : refused) {
    auto r = check_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().kind, "invalid_params");
    EXPECT_EQ(r.error().hint, "see `zc schema`");
    EXPECT_EQ(r.error().message,
              "bad name " + debug_quote(bad) +
                  ": use 1-32 of a-z 0-9 - _ . starting with a letter or digit, not shaped like an "
                  "id (t7)");
  }
}

// Upper case is lowered before the shape check, so T9Z becomes "local". Leading characters that
// cannot start a name are dropped before the cut to 32, so the dots in front of the y's cost no
// length.
TEST(Names, Sanitize) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"My PC.local", "my-pc.local"},
      {"--\xc3\x84rger", "rger"},
      {"t7", "local"},
      {"", "local"},
      {"---", "local"},
      {"Box_1", "box_1"},
      {"\xe2\x82\xac" "a\xe2\x82\xac" "b", "a-b"},
      {std::string(40, 'x'), std::string(32, 'x')},
      {"..." + std::string(40, 'y'), std::string(32, 'y')},
      {"T9Z", "local"},
      {"t7 box", "t7-box"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
    // Whatever comes out must itself be an acceptable name, the fallback included.
    EXPECT_TRUE(check_name(sanitize_name(c.in)).has_value());
  }
}

}  // namespace
}  // namespace zc::base
