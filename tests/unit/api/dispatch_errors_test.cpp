// The shared timeout reading and the dispatcher's own errors.

#include "api/dispatch_errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zc::api {
namespace {

using namespace std::chrono_literals;

// Success comes in two layers: the outer result says the value was accepted, the inner optional
// says a timeout was given at all.
TEST(ParseTimeout, AcceptsZeroAndPositiveSecondsRoundedToTheNanosecond) {
  struct Case {
    double in;
    std::chrono::nanoseconds want;
  };
  // 0.1 ns becomes 0 and 0.6 ns becomes 1, so the reading rounds to nearest instead of cutting
  // off.
  const Case cases[] = {
      {0.0, 0ns}, {-0.0, 0ns}, {0.0000000001, 0ns}, {0.0000000006, 1ns}, {1.5, 1500ms}, {86400.0, 86400s},
  };
  for (const Case& c : cases) {
    auto r = parse_timeout(c.in);
    ASSERT_TRUE(r) << c.in;
    ASSERT_TRUE(r->has_value()) << c.in;
    EXPECT_EQ(**r, c.want) << c.in;
  }
  // An absent timeout is a success holding an empty optional, which keeps it apart from a timeout
  // of zero.
  auto none = parse_timeout(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ParseTimeout, JustBelowTwoToTheSixtyFourIsAcceptedAndSaturates) {
  // Doubles just under 2^64 are 2048 apart, so this is 18446744073709549568 seconds. It passes the
  // range check, yet as nanoseconds it overflows the duration, hence the clamp to max.
  double below = std::nextafter(18446744073709551616.0, 0.0);
  auto r = parse_timeout(below);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, std::chrono::nanoseconds::max());
}

TEST(ParseTimeout, RefusesNegativeNotANumberAndTooLargeNamingTheValuePlainly) {
  struct Case {
    double in;
    const char* shown;
  };
  // 2^64 itself is the first value refused at the top. The last row has no text to compare, so it
  // goes through the code, kind, hint and exponent checks alone.
  const Case cases[] = {
      {-1.0, "-1"},
      {-2.0, "-2"},
      {-0.5, "-0.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {18446744073709551616.0, "18446744073709551616"},
      {1e300 * -1, nullptr},
  };
  for (const Case& c : cases) {
    auto r = parse_timeout(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().code, kInvalidParamsCode);
    EXPECT_EQ(r.error().kind, "invalid_params");
    EXPECT_EQ(r.error().hint, "see `zc schema`");
    if (c.shown) {
      EXPECT_EQ(r.error().message, std::string("timeout must be 0 or more seconds, not ") + c.shown);
    }
    // The value is the last word of the message, so cutting after the last space isolates it.
    std::string shown = r.error().message.substr(r.error().message.rfind(' ') + 1);
    EXPECT_EQ(shown.find_first_of("eE"), std::string::npos) << "no exponent: " << shown;
  }
}

TEST(DispatcherErrors, UnknownMethodKeepsTheNameAsSent) {
  // Case and trailing spaces count, and an empty name leaves the message ending in a space.
  for (std::string_view name : {"Hello", "hello ", "terminal.list2", ""}) {
    RpcError e = unknown_method(name);
    EXPECT_EQ(e.code, kUnknownMethodCode);
    EXPECT_EQ(e.kind, "unknown_method");
    EXPECT_EQ(e.message, "unknown method " + std::string(name));
    EXPECT_EQ(e.hint, "see `zc schema`");
  }
}

TEST(DispatcherErrors, AWriterErrorIsInternalAndPositionedWhenItCanBe) {
  // A ParseError carries a line and column that are appended to its text; a plain string error
  // passes through as it is.
  auto positioned = json_error(std::expected<json::Value, json::ParseError>(
      std::unexpected(json::ParseError{"key must be a string", 3, 7})));
  ASSERT_FALSE(positioned);
  EXPECT_EQ(positioned.error(), RpcError::internal("key must be a string at line 3 column 7"));
  EXPECT_EQ(positioned.error().code, kInternalCode);
  EXPECT_EQ(positioned.error().hint, "");
  auto plain = json_error(std::expected<json::Value, std::string>(std::unexpected(std::string("bad float"))));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "bad float");
  auto ok = json_error(std::expected<json::Value, std::string>(json::Value(5)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, json::Value(5));
}

}  // namespace
}  // namespace zc::api
