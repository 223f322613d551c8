// file.read: line counting, the offset and limit rules, the reply budget, and what read_text
// refuses (anything but a regular UTF-8 file of at most 64 MiB) without ever waiting on it.
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "unit/tools/files_fixture.hpp"

namespace zc::tools::files::test {
namespace {

using Read = FilesTest;

// Tests reading from the line counter up to whole requests. Most cases write a file into the
// test's folder, read it by offset and limit, and compare the text with the first, last and total
// line numbers reported. Lines count from 1, and two separate limits apply: one on the size of the
// file and a smaller one on the escaped size of the reply. Where the reply limit or the file size
// is tested, contents are built from the constants, so the cases move with them.
TEST(CountLines, ALineEndsAtItsLineFeedOrTheEndOfTheText) {
  // Text after the last line feed is a line of its own, so "a\nb" and "a\nb\n" both count 2. A
  // carriage return alone ends nothing.
  struct Case {
    std::string text;
    uint64_t lines;
  } cases[] = {
      {"", 0}, {"\n", 1}, {"a", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n", 2}, {"a\r\nb\r\n", 2}, {"a\rb", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(count_lines(c.text), c.lines) << testing::PrintToString(c.text);
}

TEST_F(Read, OffsetAndLimitPickTheLines) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  // An empty pick is reported with last one below first: limit 0 at offset 3 gives 3 and 2, and an
  // empty file gives 1 and 0. A limit past the end stops at the last line, so offset 9 with limit
  // 100 gives 9 to 10. Line endings and a byte order mark come back as they are in the file.
  struct Case {
    std::string content;
    std::optional<uint64_t> offset, limit;
    std::string text;
    uint64_t first, last, lines;
  } cases[] = {
      {"", std::nullopt, std::nullopt, "", 1, 0, 0},
      {"", 1, 5, "", 1, 0, 0},
      {ten, std::nullopt, std::nullopt, ten, 1, 10, 10},
      {ten, 10, std::nullopt, "l10\n", 10, 10, 10},
      {ten, 2, 3, "l2\nl3\nl4\n", 2, 4, 10},
      {ten, 3, 0, "", 3, 2, 10},
      {ten, 9, 100, "l9\nl10\n", 9, 10, 10},
      {"a\nb", std::nullopt, std::nullopt, "a\nb", 1, 2, 2},
      {"a\nb", 2, std::nullopt, "b", 2, 2, 2},
      {"a\r\nb\r\n", 2, std::nullopt, "b\r\n", 2, 2, 2},
      {"\n", std::nullopt, std::nullopt, "\n", 1, 1, 1},
      {"\xEF\xBB\xBFx\n", std::nullopt, std::nullopt, "\xEF\xBB\xBFx\n", 1, 1, 1},
  };
  for (const auto& c : cases) {
    dir.write("f.txt", c.content);
    auto r = read_at(at("f.txt"), c.offset, c.limit);
    const auto what = testing::PrintToString(c.content) + " offset " + testing::PrintToString(c.offset) +
                      " limit " + testing::PrintToString(c.limit);
    ASSERT_TRUE(r) << what << ": " << r.error().message;
    EXPECT_EQ(r->text, c.text) << what;
    EXPECT_EQ(r->first.value, c.first) << what;
    EXPECT_EQ(r->last.value, c.last) << what;
    EXPECT_EQ(r->lines.value, c.lines) << what;
  }
}

TEST_F(Read, AnOffsetOutsideTheFileIsRefused) {
  // An offset must lie between 1 and the number of lines. The one exception is offset 1 in an
  // empty file, which the test above accepts.
  struct Case {
    std::string content;
    uint64_t offset;
    std::string message;
  } cases[] = {
      {"", 2, "offset 2: the file has 0 lines"},
      {"", 0, "offset 0: the file has 0 lines"},
      {"a\nb\n", 0, "offset 0: the file has 2 lines"},
      {"a\nb\n", 3, "offset 3: the file has 2 lines"},
      {"a\nb\n", UINT64_MAX, "offset 18446744073709551615: the file has 2 lines"},
  };
  for (const auto& c : cases) {
    dir.write("f.txt", c.content);
    auto r = read_at(at("f.txt"), c.offset);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), bad(c.message));
  }
}

TEST_F(Read, TheBudgetCountsEscapedBytesAndCutsBetweenLines) {
  const uint64_t budget = kReadBudget;
  // A line whose line feed (six escaped bytes) brings it to the budget exactly.
  const std::string exact = std::string(budget - 6, 'a') + "\n";
  // One byte more than the budget: budget - 5 letters and six for the line feed.
  const std::string over = std::string(budget - 5, 'a') + "\n";
  // Control bytes, quotes and backslashes each count six.
  const std::string escaped = std::string(budget / 6 - 1, '\x01') + "\"\\\n";  // 6 * (budget/6 + 2) > budget
  struct Case {
    std::string content;
    uint64_t offset;
    std::optional<std::string> error;
    uint64_t last;
  } cases[] = {
      {exact + "b\n", 1, std::nullopt, 1},
      {"b\n" + exact, 1, std::nullopt, 1},
      {over, 1, "line 1 is over 8 MB", 0},
      {"b\n" + over + "c\n", 1, std::nullopt, 1},
      {"b\n" + over + "c\n", 2, "line 2 is over 8 MB", 0},
      {"b\n" + escaped, 2, "line 2 is over 8 MB", 0},
      {"b\n" + over + "c\n", 3, std::nullopt, 3},
  };
  // Cases are labelled by index, as the contents are far too long to print.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    dir.write("f.txt", c.content);
    auto r = read_at(at("f.txt"), c.offset);
    if (c.error) {
      ASSERT_FALSE(r) << "case " << i;
      EXPECT_EQ(r.error(), bad(*c.error)) << "case " << i;
      continue;
    }
    ASSERT_TRUE(r) << "case " << i << ": " << r.error().message;
    EXPECT_EQ(r->last.value, c.last) << "case " << i;
    // The total covers the whole file even when the reply is cut short.
    EXPECT_EQ(r->lines.value, count_lines(c.content)) << "case " << i;
    // Works out the expected text without the code under test, by stepping from line feed to line
    // feed: offset 3 takes two steps to find the start, and last 3 one more to find the end. Each
    // line stepped over has to end in a line feed, or find returns npos and the position wraps to
    // 0.
    size_t from = 0;
    for (uint64_t n = 1; n < c.offset; ++n) from = c.content.find('\n', from) + 1;
    size_t to = from;
    for (uint64_t n = c.offset; n <= c.last; ++n) to = c.content.find('\n', to) + 1;
    EXPECT_EQ(r->text, c.content.substr(from, to - from)) << "case " << i;
  }
}

TEST_F(Read, ALimitOfZeroNeverMeetsTheBudget) {
  // This line is six over the budget and would be refused if it were picked; limit 0 picks
  // nothing, yet the line is still counted.
  dir.write("f.txt", std::string(kReadBudget, 'a') + "\n");
  auto r = read_at(at("f.txt"), 1, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->last.value, 0u);
  EXPECT_EQ(r->lines.value, 1u);
}

TEST_F(Read, FilesUpTo64MiBAreRead) {
  dir.write("exact", std::string(kTextLimit, 'a'));
  // Calls read_text directly, since a full read would refuse this single long line for the reply
  // budget.
  auto r = read_text(at("exact"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), kTextLimit);

  dir.write("over", std::string(kTextLimit + 1, 'a'));
  auto over = read_text(at("over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), bad(at("over") + " is over 64 MB"));
}

TEST_F(Read, WhatIsNoRegularTextFileIsRefused) {
  dir.write("bytes", "ok\xff\n");
  dir.write("real", "x\n");
  dir.write("plain", "p\n");
  std::filesystem::create_directory(at("folder"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  link(at("real"), "good-link");
  link(at("gone"), "dangling");
  link("fifo", "fifo-link");
  const std::string missing_hint = "check the path, or zc exec ls";
  // A dangling link reads as a missing file, and errors name the path asked for, not a link's
  // target. A path that goes through a regular file is an io error instead of not_found, with no
  // hint.
  struct Case {
    std::string path;
    RpcError error;
  } cases[] = {
      {at("nothing"), app("not_found", "no file " + at("nothing"), missing_hint)},
      {at("dangling"), app("not_found", "no file " + at("dangling"), missing_hint)},
      {at("folder"), bad(at("folder") + " is not a regular file")},
      {at("fifo"), bad(at("fifo") + " is not a regular file")},
      {at("fifo-link"), bad(at("fifo-link") + " is not a regular file")},
      {"/dev/null", bad("/dev/null is not a regular file")},
      {at("bytes"), app("not_text", at("bytes") + " is not UTF-8 text", "for bytes: zc exec cat")},
      {at("plain/sub"), app("io", at("plain/sub") + ": Not a directory (os error 20)", "")},
  };
  for (const auto& c : cases) {
    // A FIFO without a writer would block an ordinary open for ever.
    auto done = std::async(std::launch::async, [&] { return read_at(c.path); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.path;
    auto r = done.get();
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  // Links as such are not refused; only what they lead to decides.
  auto through = read_at(at("good-link"));
  ASSERT_TRUE(through) << through.error().message;
  EXPECT_EQ(through->text, "x\n");
}

TEST_F(Read, ARelativePathStartsAtCwd) {
  dir.write("sub/f.txt", "here\n");
  // The job is filled by hand because read_at leaves cwd unset.
  ReadJob job;
  job.params.at.path = "f.txt";
  job.params.at.cwd = dir / "sub";
  auto r = read(job);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "here\n");
}

TEST_F(Read, NulBytesInPathOrCwdAreRefusedFirst) {
  ReadJob job;
  // The explicit length keeps the NUL in the string; built from the bare literal it would end at
  // "f".
  job.params.at.path = std::string("f\0x", 3);
  EXPECT_EQ(read(job).error(), bad("path holds a NUL byte"));
  // The path has to be valid again, or its own error would come before the one for cwd.
  job.params.at.path = "f.txt";
  job.params.at.cwd = std::string("/tmp\0", 5);
  EXPECT_EQ(read(job).error(), bad("cwd holds a NUL byte"));
}

}  // namespace
}  // namespace zc::tools::files::test
