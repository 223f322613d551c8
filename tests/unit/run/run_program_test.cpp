// A run's own rules: which program it starts, the cut of a waited run's output and the
// environment of a one-off program.
#include <gtest/gtest.h>

#include <filesystem>

#include "run/run.hpp"
#include "support/temp_dir.hpp"

namespace zc::run {
namespace {

// Covers three separate steps of a run: cut_output shortens the text handed back,
// api_child_environment merges two environments for a child program, and choose_program turns a
// request into an argv and, for a template, a first message. The cut tests share this notice line,
// which goes in front of whatever is kept. The program tests write templates and a configuration
// file into a temporary folder, so what a request means depends on the files put there before the
// call.
const std::string kCutLine = "[zc] earlier output cut: zc read t7 --lines 1000\n";

// The last kOutputLimit bytes are taken, then everything up to the first newline among them is
// dropped, so that no partial line leads. Without a newline the text starts at the cut itself,
// moved on if that falls inside a UTF-8 character. The notice comes on top of the limit and is not
// counted in it.
TEST(CutOutput, KeepsTheEndFromALineStart) {
  // The row with x, y, z and w is 10 + 100 + 1 + (limit - 200) + 1 + 89 = limit + 1 bytes. The cut
  // takes one x; the other nine, the y run and its newline then go as a partial line, leaving the
  // z and w lines.
  const struct {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"exactly the limit", std::string(kOutputLimit, 'a'), std::string(kOutputLimit, 'a')},
      {"one byte over, no newline: from the cut", "b" + std::string(kOutputLimit, 'a'),
       kCutLine + std::string(kOutputLimit, 'a')},
      {"one byte over: after the first newline kept",
       std::string(10, 'x') + std::string(100, 'y') + "\n" + std::string(kOutputLimit - 200, 'z') + "\n" +
           std::string(89, 'w'),
       kCutLine + std::string(kOutputLimit - 200, 'z') + "\n" + std::string(89, 'w')},
      {"the cut inside a character moves to the next one", "\xC3\xA9" + std::string(kOutputLimit - 1, 'a'),
       kCutLine + std::string(kOutputLimit - 1, 'a')},
      {"a newline as the last byte leaves nothing", std::string(kOutputLimit, 'a') + "\n", kCutLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut_output(c.text, 7), c.want);
  }
}

// A text read from fewer history lines than the terminal holds is not all of it either: the line
// says so, naming a read deep enough for the whole history.
TEST(CutOutput, SaysSoWhenTheHistoryHeldIsDeeperThanTheRead) {
  const std::string deeper = "[zc] earlier output cut: zc read t7 --lines 299976\n";
  const struct {
    const char* what;
    std::string text;
    // Up to 1000 the read is taken to have covered the history; from 1001 the notice appears even
    // over a tiny text and names this count. When only the byte limit cuts, 1000 is the least it
    // names, so 40 still gives 1000.
    uint64_t held;
    std::string want;
  } cases[] = {
      {"a history as deep as the read: whole", "a\nb", 1000, "a\nb"},
      {"a shallower history: whole", "a\nb", 12, "a\nb"},
      {"one line deeper: the line, the text whole", "a\nb", 1001,
       "[zc] earlier output cut: zc read t7 --lines 1001\na\nb"},
      {"much deeper", "x", 299976, deeper + "x"},
      {"deeper and over the byte limit: one line, naming the history",
       std::string(100, 'y') + "\n" + std::string(kOutputLimit, 'z'), 299976, deeper + std::string(kOutputLimit, 'z')},
      {"over the byte limit, a shallow history: at least 1000", "b" + std::string(kOutputLimit, 'a'), 40,
       kCutLine + std::string(kOutputLimit, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut_output(c.text, 7, c.held), c.want);
  }
}

// Layers go on in order: the base without its terminal and runtime names, then PWD, then the
// caller's values, then the scope. So the caller can replace PWD and bring back TERM, but its
// ZC_SCOPE loses to the new one. Names match by case, which is why "term" stays.
TEST(ApiChildEnvironment, FilteredThenPwdCallerAndScope) {
  api::TextMap base{{"TERM", "x"},       {"COLORTERM", "x"},  {"TERM_PROGRAM", "x"}, {"TERM_PROGRAM_VERSION", "x"},
                    {"ZC_TERMINAL_ID", "t1"}, {"ZC_SCOPE", "0-old"}, {"ZC_RUNTIME", "r"},  {"term", "kept"},
                    {"PATH", "/bin"},     {"PWD", "/old"},     {"ZC_SESSION", "s"}};
  api::TextMap caller{{"PATH", "/mine"}, {"PWD", "/caller"}, {"ZC_SCOPE", "0-caller"}, {"TERM", "dumb"}};
  api::TextMap want{{"PATH", "/mine"}, {"PWD", "/caller"}, {"ZC_SCOPE", "0-new"}, {"TERM", "dumb"},
                    {"ZC_SESSION", "s"}, {"term", "kept"}};
  EXPECT_EQ(api_child_environment(base, caller, "0-new", "/work"), want);
  // Without caller values the folder passed in replaces the base's PWD, and the base's TERM does
  // not come through.
  api::TextMap bare = api_child_environment(base, {}, "0-new", "/work");
  EXPECT_EQ(bare.at("PWD"), "/work");
  EXPECT_FALSE(bare.contains("TERM"));
}

class ChooseProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set here. The file does not exist until a test writes it, so most requests
    // run without a configuration.
    config_ = tmp_.path() + "/config.toml";
    std::filesystem::create_directories(templates_dir(config_));
  }
  void put(const std::string& name, const std::string& text) {
    test::write_file(templates_dir(config_) + "/" + name + ".md", text);
  }
  api::RunParams params(std::vector<std::string> argv, std::optional<std::string> line = std::nullopt) {
    api::RunParams p;
    p.argv = std::move(argv);
    p.line = std::move(line);
    return p;
  }

  test::TempDir tmp_;
  std::string config_;
};

TEST_F(ChooseProgram, TemplateLineArgvOrShell) {
  // Named after a real program on purpose, to show which of the two a bare first word picks.
  put("sh", "---\ncommand: agent --fast\nstop: ctrl+c\n---\nBe brief.\n");
  put("quiet", "---\ncommand: agent\nready: quiet\n---\n");

  // The words after the template's name are no arguments to its command: they are joined by spaces
  // and follow the body after a blank line.
  auto t = choose_program(params({"sh", "fix", "it"}), config_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->argv, (std::vector<std::string>{"sh", "-c", "agent --fast"})) << "a template wins over a program";
  EXPECT_EQ(t->first_message, "Be brief.\n\nfix it");
  ASSERT_TRUE(t->tmpl);
  EXPECT_EQ(t->tmpl->stop, "ctrl+c");

  auto bare = choose_program(params({"quiet"}), config_);
  ASSERT_TRUE(bare && bare->tmpl);
  EXPECT_EQ(bare->first_message, "") << "no body, no task: no first message";
  EXPECT_TRUE(bare->tmpl->ready_quiet);

  auto line = choose_program(params({}, "echo hi"), config_);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->argv, (std::vector<std::string>{"/bin/sh", "-c", "echo hi"}));
  EXPECT_FALSE(line->tmpl);

  // Only a bare name that has a template is looked up as one. A slash or a leading dot keeps these
  // from meaning the sh template above, and their argv passes through unchanged.
  for (std::string first : {"printf", "./sh", "dir/sh", ".sh"}) {
    auto plain = choose_program(params({first, "x"}), config_);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->argv, (std::vector<std::string>{first, "x"}));
    EXPECT_FALSE(plain->tmpl);
    EXPECT_EQ(plain->first_message, "");
  }

  // An empty request takes its argv from this setting as a list, with no sh -c around it.
  test::write_file(config_, "shell = [\"/bin/bash\", \"-l\"]\n");
  auto shell = choose_program(params({}), config_);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->argv, (std::vector<std::string>{"/bin/bash", "-l"}));
}

TEST_F(ChooseProgram, Refusals) {
  put("role", "---\ncommand: agent\n---\n");
  put("broken", "---\nno colon\n---\n");
  // The broken row also gives both argv and line, yet the template's own error is reported: the
  // template is loaded before the two are checked against each other.
  const struct {
    api::RunParams p;
    std::string kind;
    std::string message;
  } cases[] = {
      {params({"role"}, "echo"), "invalid_params", "give argv or line, not both"},
      {params({"printf"}, "echo"), "invalid_params", "give argv or line, not both"},
      {params({"broken"}, "echo"), "invalid_template",
       templates_dir(config_) + "/broken.md: not `key: value`: \"no colon\""},
  };
  for (const auto& c : cases) {
    auto r = choose_program(c.p, config_);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
  // An empty list is valid TOML but names no program; the unclosed one below does not parse. Both
  // come back as a "config" error, with no fallback shell.
  test::write_file(config_, "shell = []\n");
  auto r = choose_program(params({}), config_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "config");
  test::write_file(config_, "shell = [\n");
  r = choose_program(params({}), config_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "config");
}

}  // namespace
}  // namespace zc::run
