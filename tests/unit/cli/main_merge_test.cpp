/*
 * Checks how run options written after a template's name are told apart from the task's words and
 * laid over the options written before it. The first two tests feed split_template_words and
 * merge_run_args by hand. The last two send whole `zc run` command lines through the helper
 * merged, which parses them with the real grammar and then calls merge_template_run. That call
 * changes the run and the output mode in place and may return an error, so the tests look at all
 * three. A value written later wins, and a "--" ends the scan for options.
 */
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

// Flattens a word list so that one string comparison checks both the words and their order:
// {"task", "more"} becomes "task|more". An empty list gives "", which is what the cases without
// options or without task words expect.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : "|") + w;
  return out;
}

TEST(TemplateMerge, TaskWordsAreSortedIntoRunOptionsAndTheRest) {
  // Both expected lists are written in joined form. An option is recognised by its whole name up
  // to any "=": "--bg=1" counts as an option although --bg takes no value, while "--bgx" and the
  // short "-n" stay with the task. "--name=b" remains one word, whereas "--name r1" moves two
  // words, because the table says that --name takes a value.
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
      // The first "--" only separates: it is no word of the task; a later one is.
      {{"task", "--", "--name", "x", "--bg"}, "", "task|--name|x|--bg"},
      {{"--bg", "task", "--", "--bg"}, "--bg", "task|--bg"},
      {{"--", "fix", "the", "--name", "flag"}, "", "fix|the|--name|flag"},
      {{"a", "--", "b", "--", "--json"}, "", "a|b|--|--json"},
      {{"--"}, "", ""},
      {{"--cwd", "--bg"}, "--cwd|--bg", ""},  // a value is taken whatever it looks like
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = split_template_words(c.words, kOptions);
    EXPECT_EQ(joined(got.opts), c.opts) << joined(c.words);
    EXPECT_EQ(joined(got.rest), c.rest) << joined(c.words);
  }
}

// Each field shows one merge rule. The argv of the second run replaces the first, so the raw
// "--name b" words disappear. Name "a" gives way to "b", while cwd, timeout and no_notify survive
// because the second run leaves them unset. Labels merge by key: k goes from "1" to "2" and j is
// added with an empty value. A parent and no_parent may both be set here, since this merge does
// not refuse the pair.
TEST(TemplateMerge, ValuesAfterTheNameWinLabelsAddUpFlagsCountFromEither) {
  RunArgs before;
  before.params.argv = {"reviewer", "task", "--name", "b"};
  before.params.name = "a";
  before.params.cwd = "/w";
  before.params.labels = {{"k", "1"}};
  before.params.no_notify = true;
  before.params.timeout = 5;
  RunArgs after;
  after.params.argv = {"reviewer", "task"};
  after.params.name = "b";
  after.params.on = "box";
  after.params.parent = "t3";
  after.params.labels = {{"k", "2"}, {"j", ""}};
  after.bg = true;
  after.params.rm = true;
  after.params.keep = true;
  after.params.outlive_parent = true;
  after.params.die_with_parent = true;
  after.params.no_parent = true;
  merge_run_args(before, after);

  RunArgs want;
  want.params.argv = {"reviewer", "task"};
  want.params.name = "b";
  want.params.cwd = "/w";
  want.params.on = "box";
  want.params.parent = "t3";
  want.params.labels = {{"k", "2"}, {"j", ""}};
  want.params.no_parent = true;
  want.params.no_notify = true;
  want.params.outlive_parent = true;
  want.params.die_with_parent = true;
  want.params.rm = true;
  want.params.keep = true;
  want.bg = true;
  want.params.timeout = 5;
  EXPECT_EQ(before, want);

  // Nothing written after the name keeps everything written before it.
  RunArgs kept = want;
  // Its flags are all left at their defaults, which shows that an unset flag never clears one that
  // was set before. Only argv differs afterwards, because it is replaced rather than merged.
  RunArgs nothing;
  nothing.params.argv = {"reviewer", "x"};
  merge_run_args(kept, nothing);
  want.params.argv = {"reviewer", "x"};
  EXPECT_EQ(kept, want);
}

}  // namespace
}  // namespace zc::cli

namespace zc::cli {
namespace {

// What one command line led to. run is empty when the grammar refused the line, and error is empty
// when the merge succeeded. After a failed merge both run and mode are still filled in, so a test
// can check how the error would be printed.
struct Merged {
  std::optional<RunArgs> run;
  OutputMode mode;
  std::optional<RpcError> error;
};

// Parses `zc run …` with the real grammar, then merges as main does, with "reviewer" the only
// template.
Merged merged(std::vector<std::string> words, OutputMode mode = {}) {
  // Callers pass just the words that follow `zc run`, so the program and command names are put in
  // front before parsing.
  words.insert(words.begin(), {"zc", "run"});
  auto cli = grammar::parse(words, false);
  EXPECT_TRUE(cli) << (cli ? "" : cli.error().report);
  // A gtest ASSERT cannot be used in a function that returns a value, and EXPECT carries on after
  // a failure. This return keeps the lines below from reading a parse result that is not there.
  if (!cli) return {};
  auto run = std::get<RunArgs>(cli->command->args);
  // A --json before the command's words is found by this first parse. It is added to the mode with
  // "or", so a mode passed in as JSON stays JSON.
  mode.explicit_json = mode.explicit_json || cli->json;
  mode.json = mode.json || cli->json;
  auto r = merge_template_run(run, mode, [](const std::string& name) { return name == "reviewer"; });
  // Built after the merge call, so it copies the run and the mode as merge_template_run left them.
  Merged out{run, mode, std::nullopt};
  if (!r) out.error = r.error();
  return out;
}

TEST(TemplateMerge, ThroughTheGrammar) {
  auto a = merged({"reviewer", "fix", "--bg", "--name", "r1"});
  EXPECT_EQ(a.run->params.argv, (std::vector<std::string>{"reviewer", "fix"}));
  EXPECT_TRUE(a.run->bg);
  EXPECT_EQ(a.run->params.name, "r1");
  EXPECT_FALSE(a.error);

  // The same option on both sides of the name: the later "b" wins over "a", and with nothing after
  // the task "a" stays.
  EXPECT_EQ(merged({"--name", "a", "reviewer", "task", "--name", "b"}).run->params.name, "b");
  EXPECT_EQ(merged({"--name", "a", "reviewer", "task"}).run->params.name, "a");
  EXPECT_EQ(merged({"--label", "k=1", "reviewer", "task", "--label", "k=2"}).run->params.labels,
            (api::TextMap{{"k", "2"}}));
  auto t = merged({"--timeout", "5", "reviewer", "task", "--timeout=7", "--rm", "--keep"});
  EXPECT_EQ(t.run->params.timeout, 7.0);
  EXPECT_TRUE(t.run->params.rm && t.run->params.keep);

  // Not a template, or nothing after its name: the words stay the task's.
  EXPECT_EQ(merged({"ls", "--name", "x"}).run->params.argv, (std::vector<std::string>{"ls", "--name", "x"}));
  EXPECT_EQ(merged({"reviewer"}).run->params.argv, (std::vector<std::string>{"reviewer"}));
  // --help is no run option in the merge, so behind a template it is passed on as a word of the
  // task.
  EXPECT_EQ(merged({"reviewer", "task", "--help"}).run->params.argv,
            (std::vector<std::string>{"reviewer", "task", "--help"}));
  // A "--" ends the scan: the run-option words after it are the task's.
  auto d = merged({"reviewer", "task", "--bg", "--", "--name", "x"});
  EXPECT_TRUE(d.run->bg);
  EXPECT_FALSE(d.run->params.name);
  EXPECT_EQ(d.run->params.argv, (std::vector<std::string>{"reviewer", "task", "--name", "x"}));

  // The separator is not sent, with or without run options before it.
  struct Case {
    // words is what follows `zc run`, and argv and bg are what the merged run must hold. In
    // {"reviewer", "a", "--bg", "--", "--", "b"} the scan takes --bg, drops the first "--" and
    // keeps the second, which gives "reviewer a -- b" with bg set.
    std::vector<std::string> words;
    std::vector<std::string> argv;
    bool bg;
  } cases[] = {
      {{"--bg", "reviewer", "--", "fix", "the", "--name", "flag"}, {"reviewer", "fix", "the", "--name", "flag"}, true},
      {{"reviewer", "--", "--bg"}, {"reviewer", "--bg"}, false},
      {{"reviewer", "--", "a", "--", "b"}, {"reviewer", "a", "--", "b"}, false},
      {{"reviewer", "a", "--bg", "--", "--", "b"}, {"reviewer", "a", "--", "b"}, true},
      // Not a template: the program gets its "--".
      {{"ls", "--", "-l"}, {"ls", "--", "-l"}, false},
  };
  for (const auto& c : cases) {
    auto m = merged(c.words);
    // Must stop the test on failure, because the checks below dereference run.
    ASSERT_TRUE(m.run);
    EXPECT_FALSE(m.error);
    EXPECT_EQ(m.run->params.argv, c.argv) << c.words.size();
    EXPECT_EQ(m.run->bg, c.bg) << c.words.size();
  }
}

TEST(TemplateMerge, JsonAfterTheNameAndErrors) {
  // The word stands behind the template name, where the first parse leaves words to the command,
  // so both mode flags have to come from the merge.
  auto j = merged({"reviewer", "task", "--json"});
  EXPECT_TRUE(j.mode.json && j.mode.explicit_json);
  EXPECT_EQ(j.run->params.argv, (std::vector<std::string>{"reviewer", "task"}));

  // The split hands over --name without a value, and the failure appears when the options are
  // parsed. With no --json in the line the mode stays plain.
  auto last = merged({"reviewer", "task", "--name"});
  ASSERT_TRUE(last.error);
  EXPECT_EQ(last.error->kind, "usage");
  EXPECT_EQ(last.error->hint, "see `zc run --help`");
  EXPECT_FALSE(last.error->message.empty());
  EXPECT_FALSE(last.mode.json);

  // A --json among the options makes even the second parse's error JSON.
  auto bad_json = merged({"reviewer", "task", "--json", "--timeout=-1"});
  ASSERT_TRUE(bad_json.error);
  EXPECT_NE(bad_json.error->message.find("expected seconds, 0 or more, got \"-1\""), std::string::npos)
      << bad_json.error->message;
  EXPECT_TRUE(bad_json.mode.json);

  // Each half is valid alone: the first parse sees --parent and the second sees --no-parent. The
  // clash shows up only once the two sides are brought together, so the merge has to check for it.
  auto both = merged({"--parent", "t3", "reviewer", "task", "--no-parent"});
  ASSERT_TRUE(both.error);
  EXPECT_EQ(both.error->kind, "usage");
  EXPECT_EQ(both.error->message, "--parent and --no-parent together");
  EXPECT_EQ(both.error->hint, "see `zc run --help`");
}

}  // namespace
}  // namespace zc::cli
