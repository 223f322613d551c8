// file.edit: each old text found exactly once in the file as read (overlapping matches count),
// matched ranges that must not overlap, labels in the messages, and all or nothing written.
#include <sys/stat.h>

#include "unit/tools/files_fixture.hpp"

namespace zc::tools::files::test {
namespace {

using EditFile = FilesTest;

TEST_F(EditFile, TheEditsAreMadeOnTheTextAsRead) {
  struct Case {
    std::string content;
    std::vector<api::Edit> edits;
    std::string result;
  } cases[] = {
      {"hello world\n", {{"world", "there"}}, "hello there\n"},
      {"abcd", {{"ab", "X"}, {"cd", "Y"}}, "XY"},                  // ranges that touch
      {"abcd", {{"cd", "2"}, {"ab", "1"}}, "12"},                  // given out of file order
      {"ab", {{"a", "b"}, {"b", "a"}}, "ba"},                      // new texts are never searched
      {"a\r\nb\r\n", {{"a\r\nb", "c"}}, "c\r\n"},                  // carriage returns are bytes
      {"x = 1;\n", {{"1", ""}}, "x = ;\n"},
      {"caf\xC3\xA9!", {{"\xC3\xA9", "e"}}, "cafe!"},
  };
  for (const auto& c : cases) {
    dir.write("f.txt", c.content);
    auto r = edit_at(at("f.txt"), c.edits);
    ASSERT_TRUE(r) << testing::PrintToString(c.content) << ": " << r.error().message;
    EXPECT_EQ(dir.read("f.txt"), c.result);
    EXPECT_EQ(r->path, at("f.txt"));
    EXPECT_EQ(r->bytes.value, c.result.size());
  }
}

TEST_F(EditFile, ARefusedEditChangesNothing) {
  struct Case {
    std::string content;
    std::vector<api::Edit> edits;
    RpcError error;
  } cases[] = {
      {"abc", {}, bad("no edits")},
      {"abc", {{"", "x"}}, bad("the old text: old is empty")},
      {"abc", {{"a", "x"}, {"", "y"}}, bad("edit 2: old is empty")},
      {"abc", {{"z", "x"}}, app("edit_failed", "the old text is not in the file", "read it again: exact text")},
      {"abc", {{"a", "x"}, {"z", "y"}}, app("edit_failed", "edit 2 is not in the file", "read it again: exact text")},
      // The first failing edit in the given order ends the request.
      {"abc", {{"z", "x"}, {"", "y"}}, app("edit_failed", "edit 1 is not in the file", "read it again: exact text")},
      {"aaa", {{"aa", "b"}}, app("edit_failed", "the old text is in the file 2 times", "add lines around it")},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", {{"\xC3\xA9\xC3\xA9", "e"}},
       app("edit_failed", "the old text is in the file 2 times", "add lines around it")},
      {"x x x x", {{"b", "c"}, {"x", "y"}}, app("edit_failed", "edit 1 is not in the file", "read it again: exact text")},
      {"x1 x2 x3", {{"1", "c"}, {"x", "y"}}, app("edit_failed", "edit 2 is in the file 3 times", "add lines around it")},
      {"a\r\nb", {{"a\nb", "c"}}, app("edit_failed", "the old text is not in the file", "read it again: exact text")},
      {"abc", {{"b", "1"}, {"b", "2"}}, app("edit_failed", "edits 1 and 2 overlap", "make them one edit")},
      {"abcd", {{"bc", "1"}, {"ab", "2"}}, app("edit_failed", "edits 2 and 1 overlap", "make them one edit")},
      // The first overlapping pair in file order is the one named.
      {"abcdef", {{"ef", "1"}, {"de", "2"}, {"bc", "3"}, {"ab", "4"}},
       app("edit_failed", "edits 4 and 3 overlap", "make them one edit")},
  };
  for (const auto& c : cases) {
    dir.write("f.txt", c.content);
    auto r = edit_at(at("f.txt"), c.edits);
    ASSERT_FALSE(r) << c.error.message;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(dir.read("f.txt"), c.content) << c.error.message;
    EXPECT_EQ(dir.listing(), "f.txt") << c.error.message;
  }
}

TEST_F(EditFile, TheFileIsReadWithTheChecksOfARead) {
  dir.write("bytes", "\xff old");
  struct Case {
    std::string path;
    RpcError error;
  } cases[] = {
      {at("none"), app("not_found", "no file " + at("none"), "check the path, or zc exec ls")},
      {dir.path(), bad(dir.path() + " is not a regular file")},
      {at("bytes"), app("not_text", at("bytes") + " is not UTF-8 text", "for bytes: zc exec cat")},
  };
  for (const auto& c : cases) {
    // The read comes before the edits are looked at, so even no edits meets the read's error.
    auto r = edit_at(c.path, {});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(EditFile, AnEditWritesThroughALinkAndKeepsTheMode) {
  dir.write("real.sh", "echo old\n");
  ASSERT_EQ(::chmod(at("real.sh").c_str(), 0750), 0);
  link("real.sh", "link.sh");
  auto r = edit_at(at("link.sh"), {{"old", "new"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, at("real.sh"));
  EXPECT_EQ(dir.read("real.sh"), "echo new\n");
  EXPECT_EQ(dir.mode("real.sh"), 0750u);
  EXPECT_TRUE(is_link("link.sh"));
}

}  // namespace
}  // namespace zc::tools::files::test
