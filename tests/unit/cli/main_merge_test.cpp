#include <gtest/gtest.h>

#include "cli/main.hpp"

namespace zc::cli {
namespace {

// The long options of `run` and the top level, as the grammar declares them.
const std::vector<grammar::LongOption> kOptions = {
    {"name", true},       {"cwd", true},           {"on", true},           {"label", true},
    {"parent", true},     {"no-parent", false},    {"no-notify", false},   {"outlive-parent", false},
    {"die-with-parent", false}, {"rm", false},     {"keep", false},        {"bg", false},
    {"timeout", true},    {"json", false},
};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : "|") + w;
  return out;
}

TEST(TemplateMerge, TaskWordsAreSortedIntoRunOptionsAndTheRest) {
  struct Case {
    std::vector<std::string> words;
    std::string opts;
    std::string rest;
  } cases[] = {
      {{"fix", "--bg", "--name", "r1"}, "--bg|--name|r1", "fix"},
      {{"task", "--name=b", "--label", "k=2", "more"}, "--name=b|--label|k=2", "task|more"},
      {{"task", "--name"}, "--name", "task"},  // a value-taking option last: the parse refuses it
      {{"task", "--help", "--version", "-V", "-h"}, "", "task|--help|--version|-V|-h"},
      {{"task", "--frob", "x", "-n", "--bgx", "--bg=1"}, "--bg=1", "task|--frob|x|-n|--bgx"},
      {{"task", "--json", "--timeout", "5"}, "--json|--timeout|5", "task"},
      {{"task", "--", "--name", "x", "--bg"}, "", "task|--|--name|x|--bg"},
      {{"--bg", "task", "--", "--bg"}, "--bg", "task|--|--bg"},
      {{"--cwd", "--bg"}, "--cwd|--bg", ""},  // a value is taken whatever it looks like
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = split_template_words(c.words, kOptions);
    EXPECT_EQ(joined(got.opts), c.opts) << joined(c.words);
    EXPECT_EQ(joined(got.rest), c.rest) << joined(c.words);
  }
}

TEST(TemplateMerge, ValuesAfterTheNameWinLabelsAddUpFlagsCountFromEither) {
  RunArgs before;
  before.argv = {"reviewer", "task", "--name", "b"};
  before.name = "a";
  before.cwd = "/w";
  before.labels = {{"k", "1"}};
  before.no_notify = true;
  before.timeout = 5;
  RunArgs after;
  after.argv = {"reviewer", "task"};
  after.name = "b";
  after.on = "box";
  after.parent = "t3";
  after.labels = {{"k", "2"}, {"j", ""}};
  after.bg = true;
  after.rm = true;
  after.keep = true;
  after.outlive_parent = true;
  after.die_with_parent = true;
  after.no_parent = true;
  merge_run_args(before, after);

  RunArgs want;
  want.argv = {"reviewer", "task"};
  want.name = "b";
  want.cwd = "/w";
  want.on = "box";
  want.parent = "t3";
  want.labels = {{"k", "1"}, {"k", "2"}, {"j", ""}};
  want.no_parent = true;
  want.no_notify = true;
  want.outlive_parent = true;
  want.die_with_parent = true;
  want.rm = true;
  want.keep = true;
  want.bg = true;
  want.timeout = 5;
  EXPECT_EQ(before, want);

  // Nothing written after the name keeps everything written before it.
  RunArgs kept = want;
  RunArgs nothing;
  nothing.argv = {"reviewer", "x"};
  merge_run_args(kept, nothing);
  want.argv = {"reviewer", "x"};
  EXPECT_EQ(kept, want);
}

}  // namespace
}  // namespace zc::cli
