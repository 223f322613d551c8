/*
 * Checks the helpers that walk a parsed JSON reply by a list of member names. The forgiving ones
 * turn a missing step into a marker, an empty string or a null pointer; the demanding ones record
 * a test failure that names the path. Both groups run against the same small reply.
 */
#include "support/json_path.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace zc::test {
namespace {

json::Value reply() {
  auto v = json::parse(R"({"result":{"address":"a/1","count":3,"list":[1,2],"nothing":null},"id":7})");
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

TEST(JsonPath, ReadsByPathAndMarksWhatIsMissing) {
  const json::Value r = reply();
  // A table of calls rather than of paths: a path is an initializer list, which lives for one call.
  auto check = [&](std::initializer_list<std::string_view> path, const std::string& want_at,
                   const std::string& want_string, bool found) {
    SCOPED_TRACE(path_text(path));
    EXPECT_EQ(at(r, path), want_at);
    EXPECT_EQ(string_at(r, path), want_string);
    EXPECT_EQ(find_at(r, path) != nullptr, found);
  };
  check({}, json::write(r), "", true);
  check({"id"}, "7", "", true);
  check({"result", "address"}, R"("a/1")", "a/1", true);
  check({"result", "count"}, "3", "", true);
  // A member whose value is null is found; only a missing one gives the marker and no pointer.
  check({"result", "nothing"}, "null", "", true);
  check({"result", "missing"}, "<absent>", "", false);
  // A step into something that is no object finds nothing rather than crash.
  check({"result", "address", "deeper"}, "<absent>", "", false);
  // A path can't reach into an array, even with a number as the step.
  check({"result", "list", "0"}, "<absent>", "", false);
  check({"error", "data", "kind"}, "<absent>", "", false);
}

TEST(JsonPath, WhatATestNeedsFailsItWithThePathWhenMissing) {
  const json::Value r = reply();
  EXPECT_EQ(json::write(member_at(r, {"result", "count"})), "3");
  EXPECT_EQ(required_string(r, {"result", "address"}), "a/1");

  // The reply is a temporary that is gone before none is read, so what stands in for a missing
  // member must not live inside it.
  EXPECT_NONFATAL_FAILURE(
      {
        const json::Value& none = member_at(reply(), {"result", "gone"});
        EXPECT_TRUE(none.is_null());
      },
      "no result.gone in {");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(required_string(reply(), {"error", "message"}), ""), "no error.message");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(required_string(reply(), {"result", "count"}), ""),
                          "result.count is no string");
}

}  // namespace
}  // namespace zc::test
