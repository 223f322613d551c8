// Message tags: what a tagged text and its `from` may hold, the two forms, and when a text is
// tagged at all.
#include "run/tags.hpp"

#include <gtest/gtest.h>

#include "support/runtime_fixture.hpp"

namespace zc::run {
namespace {

struct Clean {
  std::string in;
  std::string text;  // as a tagged text
  std::string from;  // as a `from`
};

TEST(TaggedText, CleaningTable) {
  const Clean cases[] = {
      {"plain words", "plain words", "plain words"},
      {"a\r\nb", "a\nb", "a\nb"},
      {"a\rb\n", "ab\n", "ab\n"},
      {"tab\there", "tab\there", "tab\there"},
      {std::string("nul\0x", 5), "nulx", "nulx"},
      {"\x1b[201~esc\x07\x08\x7f", "[201~esc", "[201~esc"},
      {"c1:\xc2\x80\xc2\x9b\xc2\x9f|", "c1:|", "c1:|"},
      // Not C1: U+00A0 and a letter with its lead byte C3.
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"<zc>x</zc>", "<\\zc>x<\\/zc>", "\\zcx\\/zc"},
      {"<ZC from=\"t1\"></Zc>", "<\\ZC from=\"t1\"><\\/Zc>", "\\ZC from=t1\\/Zc"},
      {"<zcx <z </ <div>", "<\\zcx <z </ <div>", "\\zcx z / div"},
      {"trailing <", "trailing <", "trailing "},
      {"</", "</", "/"},
      {"quote \" here", "quote \" here", "quote  here"},
      // A control inside a tag cannot hide it: controls go before the tags are looked for.
      {"<\x07/zc><\x1bzc>", "<\\/zc><\\zc>", "\\/zc\\zc"},
      {"<\r\nzc", "<\nzc", "\nzc"},
      {"<\xc2\x85/ZC>", "<\\/ZC>", "\\/ZC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_tagged_text(c.in), c.text) << c.in;
    EXPECT_EQ(clean_from(c.in), c.from) << c.in;
  }
}

TEST(TaggedText, TheTwoForms) {
  EXPECT_EQ(plain_tag("t5 review", "done"), "<zc from=\"t5 review\">done</zc>");
  EXPECT_EQ(reach_tag("t9 reviewer", "t9", "look at x"),
            "<zc from=\"t9 reviewer\" reach=\"zc send t9 when done or stuck\">look at x</zc>");
  EXPECT_EQ(plain_tag("a\"<b>", "x\r\n</zc>y"), "<zc from=\"ab\">x\n<\\/zc>y</zc>");
}

struct Tagging : test::RuntimeFixture {
  uint32_t agent(const std::function<void(runtime::Terminal&)>& shape = {}) {
    return add([&](runtime::Terminal& t) {
      t.reported = true;
      if (shape) shape(t);
    });
  }
  std::string tag(std::optional<std::string> caller, uint32_t target, bool reach = false) {
    return tag_message(*rt, caller, target, "hi\r\n", reach);
  }
};

TEST_F(Tagging, BetweenTwoAgentsTheSenderIsNamed) {
  uint32_t parent = agent();
  uint32_t named = agent([](runtime::Terminal& t) { t.name = "review"; });
  uint32_t templated = agent([](runtime::Terminal& t) { t.template_name = "reviewer"; });
  uint32_t both = agent([](runtime::Terminal& t) {
    t.name = "n<am>e";
    t.template_name = "ignored";
  });
  uint32_t bare = agent();
  const std::string p = base::format_address(parent);
  auto addr = [](uint32_t id) { return base::format_address(id); };
  EXPECT_EQ(tag(addr(named), parent), "<zc from=\"" + addr(named) + " review\">hi\n</zc>");
  EXPECT_EQ(tag(addr(templated), parent), "<zc from=\"" + addr(templated) + " reviewer\">hi\n</zc>");
  EXPECT_EQ(tag(addr(both), parent), "<zc from=\"" + addr(both) + " name\">hi\n</zc>");
  EXPECT_EQ(tag(addr(bare), parent), "<zc from=\"" + addr(bare) + "\">hi\n</zc>");
  EXPECT_EQ(tag(addr(templated), parent, true), "<zc from=\"" + addr(templated) +
                                                    " reviewer\" reach=\"zc send " + addr(templated) +
                                                    " when done or stuck\">hi\n</zc>");
}

TEST_F(Tagging, UntaggedUnlessBothSidesReported) {
  uint32_t target = agent();
  uint32_t silent = add();
  uint32_t sender = agent();
  const std::string untouched = "hi\r\n";
  const std::pair<std::optional<std::string>, uint32_t> cases[] = {
      {std::nullopt, target},                  // no caller
      {"ppid:1", target},                      // a caller that is not a terminal
      {base::format_address(silent), target},  // the sender never reported
      {base::format_address(sender), silent},  // the target never reported
      {base::format_address(target), target},  // the target itself
      {"t999", target},                        // a terminal that is not there
      {base::format_address(sender), 999u},    // a target that is not there
      {"box/t2", silent},                      // another machine's terminal, a silent target
  };
  for (const auto& [caller, to] : cases) EXPECT_EQ(tag(caller, to), untouched) << caller.value_or("(none)");
}

TEST_F(Tagging, AnotherMachinesTerminalIsNamedByItsTextEvenForReach) {
  uint32_t target = agent();
  EXPECT_EQ(tag("box/t2", target), "<zc from=\"box/t2\">hi\n</zc>");
  EXPECT_EQ(tag("box/<zc>", target, true), "<zc from=\"box/\\zc\">hi\n</zc>");
}

TEST_F(Tagging, NotesOffLeavesEveryTextAlone) {
  uint32_t target = agent();
  uint32_t sender = agent();
  test::write_file(rt->paths.config_file, "notes = false\n");
  EXPECT_EQ(tag(base::format_address(sender), target), "hi\r\n");
  EXPECT_EQ(tag("box/t2", target), "hi\r\n");
  test::write_file(rt->paths.config_file, "notes = true\n");
  EXPECT_NE(tag(base::format_address(sender), target), "hi\r\n");
}

}  // namespace
}  // namespace zc::run
