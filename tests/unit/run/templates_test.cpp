// Template files: the parser's table of texts and problems, which names and files are templates
// at all, the listing, the readiness budget and the first message's text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "run/templates.hpp"
#include "support/temp_dir.hpp"

namespace zc::run {
namespace {

namespace fs = std::filesystem;

// Follows template files from raw text to use: parse_template on texts in memory, load_template
// and list_templates on real files in a temporary folder, then the readiness time limit and the
// joining of a first message. A ParseCase with an empty problem must parse and is then looked at
// by its check; any other must fail with that problem after the path. Loading has three outcomes:
// a template, an error for a broken one, and an empty result for a name or file that is no
// template.
struct ParseCase {
  const char* what;
  std::string text;
  std::string problem;  // empty: parses
  // Called only when problem is empty. Failing rows leave it as {}, and calling an empty
  // std::function throws.
  std::function<void(const Template&)> check;
};

// The frontmatter opens with three dashes and a newline and closes at the next newline followed by
// three dashes. That is why "---\n---\n" never closes: its only newline before the second dashes
// belongs to the opening line. Whatever follows the closing dashes, even on the same line, is
// body.
TEST(TemplateParse, TextsAndProblems) {
  const ParseCase cases[] = {
      {"minimal", "---\ncommand: agent\n---\n", "",
       [](const Template& t) {
         EXPECT_EQ(t.name, "role");
         EXPECT_EQ(t.command, "agent");
         EXPECT_EQ(t.description, "");
         EXPECT_EQ(t.body, "");
         // Unset rather than empty: the next row shows that a key with nothing after the colon
         // gives an empty text instead.
         EXPECT_FALSE(t.submit);
         EXPECT_FALSE(t.stop);
         EXPECT_FALSE(t.paste_gap_ms);
         EXPECT_FALSE(t.ready_quiet);
       }},
      {"every key, trimmed, body without its first newline and trailing blanks",
       "---\n  description :  Reviews code \ncommand: agent --model x\nstop: ctrl+c\nsubmit:\nready: quiet\n"
       "paste_gap_ms: +250\nname: other\nunknown: 1\n---\n\n  Read it all.\nThen answer.\n\n \t\n",
       "",
       [](const Template& t) {
         EXPECT_EQ(t.name, "role") << "the file's name wins over a name line";
         EXPECT_EQ(t.description, "Reviews code");
         EXPECT_EQ(t.command, "agent --model x");
         EXPECT_EQ(t.stop, "ctrl+c");
         EXPECT_EQ(t.submit, "") << "an empty value is kept";
         EXPECT_TRUE(t.ready_quiet);
         EXPECT_EQ(t.paste_gap_ms, 250u);
         // Just one newline after the closing dashes is dropped, so the blank line in the file
         // stays as a leading newline and the indent is kept. Blank lines and spaces at the end
         // all go.
         EXPECT_EQ(t.body, "\n  Read it all.\nThen answer.");
       }},
      {"Windows line ends parse alike", "---\r\ncommand: a\r\ndescription: d\r\n---\r\nbody\r\nmore\r\n", "",
       [](const Template& t) {
         EXPECT_EQ(t.command, "a");
         EXPECT_EQ(t.description, "d");
         // Carriage returns are gone from inside the body too, not only from the keys.
         EXPECT_EQ(t.body, "body\nmore");
       }},
      {"a later key wins; a later ready turns quiet off",
       "---\ncommand: a\ncommand: b\nready: quiet\nready: Quiet\n---\n", "",
       [](const Template& t) {
         EXPECT_EQ(t.command, "b");
         // The value is compared by case, so "Quiet" is not quiet, and the later line overwrites
         // the earlier one instead of being ignored.
         EXPECT_FALSE(t.ready_quiet);
       }},
      {"text after the closing dashes begins the body", "---\ncommand: a\n---tail\nnext\n", "",
       [](const Template& t) { EXPECT_EQ(t.body, "tail\nnext"); }},
      {"blank lines and an empty key are skipped", "---\n\n   \n: nothing\ncommand: a\n---", "",
       [](const Template& t) { EXPECT_EQ(t.command, "a"); }},
      {"the largest gap", "---\ncommand: a\npaste_gap_ms: 18446744073709551615\n---\n", "",
       [](const Template& t) { EXPECT_EQ(t.paste_gap_ms, UINT64_MAX); }},
      {"Unicode blanks trim too", "---\ncommand:\u00a0a\u3000\n---\nbody\u2003\n", "",
       [](const Template& t) {
         // The blanks here are U+00A0 and U+3000 around the value and U+2003 after the body, so
         // trimming by ASCII spaces alone would leave them in.
         EXPECT_EQ(t.command, "a");
         EXPECT_EQ(t.body, "body");
       }},
      {"empty file", "", "no frontmatter (start the file with ---)", {}},
      {"three dashes only", "---", "no frontmatter (start the file with ---)", {}},
      {"byte order mark", "\xEF\xBB\xBF---\ncommand: a\n---\n", "no frontmatter (start the file with ---)", {}},
      {"no opening line", "command: a\n---\n", "no frontmatter (start the file with ---)", {}},
      {"never closes", "---\ncommand: a\n", "frontmatter never closes (---)", {}},
      {"an empty frontmatter has no closing newline", "---\n---\n", "frontmatter never closes (---)", {}},
      {"line without a colon, quoted untrimmed", "---\ncommand: a\n  just \"words\"\\\t\n---\n",
       "not `key: value`: \"  just \\\"words\\\"\\\\\\t\"", {}},
      {"negative gap", "---\ncommand: a\npaste_gap_ms: -1\n---\n", "paste_gap_ms must be a number", {}},
      {"fractional gap", "---\ncommand: a\npaste_gap_ms: 1.5\n---\n", "paste_gap_ms must be a number", {}},
      {"empty gap", "---\ncommand: a\npaste_gap_ms:\n---\n", "paste_gap_ms must be a number", {}},
      {"sign alone", "---\ncommand: a\npaste_gap_ms: +\n---\n", "paste_gap_ms must be a number", {}},
      {"gap past 64 bits", "---\ncommand: a\npaste_gap_ms: 18446744073709551616\n---\n",
       "paste_gap_ms must be a number", {}},
      {"no command", "---\ndescription: d\n---\nbody\n", "no command", {}},
      {"empty command", "---\ncommand:   \n---\n", "no command", {}},
      {"the first problem wins", "---\nbroken\ncommand:\n---\n", "not `key: value`: \"broken\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The name comes from the caller and the path serves the message, so the parser needs no file
    // on disk.
    auto t = parse_template("/cfg/templates/role.md", "role", c.text);
    if (c.problem.empty()) {
      ASSERT_TRUE(t) << t.error().message;
      c.check(*t);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().kind, "invalid_template");
      EXPECT_EQ(t.error().code, kAppErrorCode);
      EXPECT_EQ(t.error().message, "/cfg/templates/role.md: " + c.problem);
      EXPECT_EQ(t.error().hint, "see zc templates");
    }
  }
}

class TemplateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = tmp_.path() + "/config.toml";
    dir_ = templates_dir(config_);
    fs::create_directories(dir_);
  }
  // Takes the whole file name, extension included, so that tests can also write files that are no
  // templates.
  void put(const std::string& file, const std::string& text) { test::write_file(dir_ + "/" + file, text); }

  test::TempDir tmp_;
  std::string config_;
  std::string dir_;
};

TEST_F(TemplateFiles, FolderBesideTheConfiguration) { EXPECT_EQ(dir_, tmp_.path() + "/templates"); }

TEST_F(TemplateFiles, NamesAndFilesThatAreNoTemplate) {
  put("ok.md", "---\ncommand: agent\n---\nbody\n");
  put(".hidden.md", "---\ncommand: agent\n---\n");
  put("bad-utf8.md", "---\ncommand: \xff\n---\n");
  // The limit counts the whole file: here the body alone fills it and the frontmatter takes it
  // over.
  put("big.md", "---\ncommand: agent\n---\n" + std::string(kTemplateLimit, 'x'));
  const std::string head = "---\ncommand: agent\n---\n";
  // Padded so that frontmatter and body together are exactly kTemplateLimit bytes, the largest
  // file still read.
  put("edge.md", head + std::string(kTemplateLimit - head.size(), 'x'));
  fs::create_directories(dir_ + "/folder.md");
  // Opening a FIFO for reading blocks until someone writes, so a loader that simply opened it
  // would hang the test.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.md").c_str(), 0600), 0);

  auto ok = load_template(config_, "ok");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->body, "body");
  auto edge = load_template(config_, "edge");
  ASSERT_TRUE(edge && *edge) << "exactly the limit is a template";
  // Some of these would reach a sound file if joined to the folder unchecked: "../templates/ok"
  // and ".hidden" do, and "ok" with a NUL after it would end early as a C path.
  for (std::string name : std::vector<std::string>{"", ".hidden", "../templates/ok", "sub/ok", "missing", "bad-utf8", "big", "folder",
                           "fifo", std::string("ok\0", 3)}) {
    SCOPED_TRACE(name);
    auto t = load_template(config_, name);
    // The call itself succeeds and only the optional inside is empty, which lets a caller go on to
    // treat the word as a program.
    ASSERT_TRUE(t);
    EXPECT_FALSE(*t);
  }
}

// A readable file with a bad text is an error and not an empty result, so a typing mistake in a
// template does not turn its name into a program.
TEST_F(TemplateFiles, BrokenTemplateNamesItsPath) {
  put("broken.md", "no dashes\n");
  auto t = load_template(config_, "broken");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, dir_ + "/broken.md: no frontmatter (start the file with ---)");
}

TEST_F(TemplateFiles, ListingInByteOrderWithErrors) {
  put("b.md", "---\ndescription: bee\ncommand: run-b\n---\n");
  put("C.md", "---\ncommand: run-c\n---\n");
  put("a.md", "nothing\n");
  put("notes.txt", "---\ncommand: x\n---\n");
  put(".hidden.md", "---\ncommand: x\n---\n");
  put(".md", "---\ncommand: x\n---\n");
  fs::create_directories(dir_ + "/x.md");
  // Sorted by byte value: the empty name first, then the dot, capitals before small letters. Files
  // ending in .md that cannot be loaded stay in the list as "unreadable", among them the folder
  // x.md and the bare .md with its empty name; notes.txt is left out.
  std::vector<api::TemplateInfo> want{
      {"", "", "", "unreadable"},
      {".hidden", "", "", "unreadable"},
      {"C", "", "run-c", std::nullopt},
      {"a", "", "", dir_ + "/a.md: no frontmatter (start the file with ---)"},
      {"b", "bee", "run-b", std::nullopt},
      {"x", "", "", "unreadable"},
  };
  auto got = list_templates(config_);
  // Stops on a different count, since the loop below indexes both lists by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].description, want[i].description);
    EXPECT_EQ(got[i].command, want[i].command);
    EXPECT_EQ(got[i].error, want[i].error) << got[i].name;
  }
}

// Neither the folder nor the configuration file exists here, and the result is an empty list
// rather than an error.
TEST(TemplateListing, MissingFolderListsNothing) {
  test::TempDir tmp;
  EXPECT_TRUE(list_templates(tmp.path() + "/config.toml").empty());
}

// Zero is accepted as a limit of its own. A sign other than plus, a fraction, other text or a
// number past 64 bits gives 60000, the same as no value.
TEST(ReadyTimeout, KnobOrSixtySeconds) {
  const struct {
    const char* value;  // nullptr: unset
    int64_t ms;
  } cases[] = {{nullptr, 60000}, {"0", 0},  {"+250", 250}, {"", 60000}, {"abc", 60000},
               {"-5", 60000},    {"+", 60000}, {"1.5", 60000}, {"99999999999999999999", 60000}};
  // The environment belongs to the whole process, so every row sets or clears the variable itself
  // and it is cleared again after the loop.
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("ZC_READY_MS", c.value, 1);
    else
      ::unsetenv("ZC_READY_MS");
    EXPECT_EQ(ready_timeout().count(), c.ms) << (c.value ? c.value : "unset");
  }
  ::unsetenv("ZC_READY_MS");
}

TEST(FirstMessageText, BodyTaskBothOrNothing) {
  using W = std::vector<std::string>;
  EXPECT_EQ(first_message_text("", W{}), "");
  // Blank parts count as nothing: neither a body of white space nor a task of empty words makes a
  // message.
  EXPECT_EQ(first_message_text(" \n", W{" ", ""}), "");
  EXPECT_EQ(first_message_text("Be brief.", W{}), "Be brief.");
  EXPECT_EQ(first_message_text("", W{"fix", "the", "bug"}), "fix the bug");
  // Body and task lose their outer blanks before they are joined, so exactly one blank line stands
  // between them. With only one of the two there is no separator.
  EXPECT_EQ(first_message_text("  Be brief.\n", W{" fix", "it  "}), "Be brief.\n\nfix it");
}

}  // namespace
}  // namespace zc::run
