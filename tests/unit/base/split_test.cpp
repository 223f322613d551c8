/*
 * Tests a splitter that hands out the fields of a text one by one, at either of two separators.
 * `next` advances, `rest` shows the unread tail without advancing, and `done` tells whether a
 * field is still to come. Counting fields must agree with walking them.
 */
#include "base/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zc::base {
namespace {

// Takes the splitter by value and copies the fields into strings, so the results do not depend on
// the lifetime of the text.
std::vector<std::string> fields_of(Split s) {
  std::vector<std::string> out;
  for (const std::string_view f : s) out.emplace_back(f);
  return out;
}

// There is one field more than there are separators, so an empty text has one empty field. Giving
// the same character twice means a single separator.
TEST(Split, EveryFieldEmptyOnesIncluded) {
  struct Case {
    std::string text;
    char sep, other;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"", ';', ';', {""}},
      {"1", ';', ';', {"1"}},
      {"38;5;244", ';', ';', {"38", "5", "244"}},
      {";", ';', ';', {"", ""}},
      {"a;", ';', ';', {"a", ""}},
      {";a", ';', ';', {"", "a"}},
      {"1;;3", ';', ';', {"1", "", "3"}},
      {"38:2::1:2:3;1", ';', ';', {"38:2::1:2:3", "1"}},
      {"38:2::1:2:3;1", ':', ':', {"38", "2", "", "1", "2", "3;1"}},
      {"38:2::1;2", ';', ':', {"38", "2", "", "1", "2"}},
      {"id=x:state=idle:", ':', ':', {"id=x", "state=idle", ""}},
      {"a/b", '/', '/', {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fields_of(Split(c.text, c.sep, c.other)), c.fields) << '"' << c.text << '"';
    EXPECT_EQ(field_count(c.text, c.sep, c.other), c.fields.size()) << '"' << c.text << '"';
  }
}

TEST(Split, NextAndRestLeaveTheTailWhole) {
  // An OSC 8 body: parameters, then a URI that may hold the separator itself.
  Split s("id=a:b;http://h/x;y", ';');
  EXPECT_EQ(s.next(), "id=a:b");
  EXPECT_FALSE(s.done());
  EXPECT_EQ(s.rest(), "http://h/x;y");
  EXPECT_EQ(s.next(), "http://h/x");
  EXPECT_EQ(s.next(), "y");
  EXPECT_TRUE(s.done());
  EXPECT_EQ(s.rest(), "");
  EXPECT_EQ(s.next(), std::nullopt);
  EXPECT_EQ(s.next(), std::nullopt);

  // A trailing separator leaves one empty field still to come.
  Split t("5;", ';');
  EXPECT_EQ(t.next(), "5");
  EXPECT_EQ(t.rest(), "");
  // An empty rest does not mean the end; only `done` tells a pending empty field from none.
  EXPECT_FALSE(t.done());
  EXPECT_EQ(t.next(), "");
  EXPECT_TRUE(t.done());

  // Ranging over a splitter leaves the splitter itself where it was.
  Split u("1;2", ';');
  EXPECT_EQ(fields_of(u).size(), 2u);
  EXPECT_EQ(u.next(), "1");
  EXPECT_EQ(fields_of(u), (std::vector<std::string>{"2"}));
}

// These are evaluated at compile time, so the splitter must stay usable in constant expressions.
static_assert(field_count("1;2:3", ';', ':') == 3);
static_assert(*Split("a;b", ';').next() == "a");

}  // namespace
}  // namespace zc::base
