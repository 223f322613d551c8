// zc file read, write and edit: the one request each makes (where a path starts, what is piped
// in, the edits paired), the refusals made before any call, and the texts of their results.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "api/base64.hpp"
#include "cli/run/request.hpp"
#include "cli/tools/file.hpp"
#include "unit/cli/tools_fixture.hpp"

namespace zc::cli {
namespace {

using test::ToolsOnAFakeCore;

json::Value parse(const std::string& text) { return json::parse(text).value(); }

// Wraps a bare result as the core's answer to request 1, so the tables need to hold only the part
// that differs.
std::string reply(const std::string& result) { return R"({"id":1,"result":)" + result + "}"; }

TEST_F(ToolsOnAFakeCore, EachFileCommandSendsOneRequest) {
  const std::string here = current_dir().value();
  // Reads and edits get this reply too: under the fixture's written --json the result is passed on
  // without being interpreted, so its shape need not fit the method.
  const std::string wrote = R"({"path":"/abs/f.txt","bytes":5})";
  struct Case {
    std::string what;
    // The type stored here picks the subcommand. An edit carries its old and new texts as two
    // separate lists, which are paired by position only when the request is built.
    FileCommand sub;
    std::string input;
    std::string method, params;
  } cases[] = {
      {"read: the current folder as cwd",
       api::FileReadParams{.at = {.path = "notes.txt"}},
       "",
       "file.read",
       R"({"cwd":")" + here + R"(","path":"notes.txt"})"},
      {"read: a relative --cwd from here, offset and limit",
       api::FileReadParams{.at = {.path = "a.txt", .cwd = "sub"}, .offset = 3, .limit = 2},
       "",
       "file.read",
       R"({"cwd":")" + here + R"(/sub","limit":2,"offset":3,"path":"a.txt"})"},
      {"read: an absolute --cwd replaces the folder",
       api::FileReadParams{.at = {.path = "a.txt", .cwd = "/srv"}},
       "",
       "file.read",
       R"({"cwd":"/srv","path":"a.txt"})"},
      {"read on a machine without --cwd: no cwd",
       api::FileReadParams{.at = {.path = "a.txt", .on = "vps"}},
       "",
       "file.read",
       R"({"on":"vps","path":"a.txt"})"},
      {"write on a machine with --cwd: as typed; the piped bytes as data",
       api::FileWriteParams{.at = {.path = "f.txt", .on = "vps", .cwd = "src"}},
       std::string("hi\0\xff\n", 5),
       "file.write",
       R"({"cwd":"src","data":")" + api::encode_base64(std::string("hi\0\xff\n", 5)) +
           R"(","on":"vps","path":"f.txt"})"},
      {"write with nothing piped: empty data",
       api::FileWriteParams{.at = {.path = "/abs/f.txt"}},
       "",
       "file.write",
       R"({"cwd":")" + here + R"(","data":"","path":"/abs/f.txt"})"},
      {"edit: pairs in the order typed",
       FileEditArgs{.at = {.path = "f.txt"}, .old_texts = {"a", "b"}, .new_texts = {"A", ""}},
       "",
       "file.edit",
       R"({"cwd":")" + here + R"(","edits":[{"new":"A","old":"a"},{"new":"","old":"b"}],"path":"f.txt"})"},
      {"edit without pairs: an empty list, for the core to judge",
       FileEditArgs{.at = {.path = "f.txt", .on = "vps"}},
       "",
       "file.edit",
       R"({"edits":[],"on":"vps","path":"f.txt"})"},
  };
  for (auto& c : cases) {
    Answer answer;
    const auto lines = run({Cmd::file, c.sub}, reply(wrote), answer, c.input);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    const json::Value sent = parse(lines[0]);
    // json::write gives a string with its quotes, so the expected name needs them as well.
    EXPECT_EQ(json::write(*sent.find("method")), "\"" + c.method + "\"") << c.what;
    EXPECT_EQ(json::write(*sent.find("params")), c.params) << c.what;
    // The error is read only when there is one; calling error() on a success would be undefined.
    ASSERT_TRUE(answer && answer->has_value()) << c.what << ": " << (answer ? "" : answer.error().message);
    EXPECT_EQ((*answer)->json, parse(wrote)) << c.what;
  }
}

// A path that is missing or no string becomes empty text, while the byte count is written as JSON,
// so {"path":7} gives "wrote  (null bytes)" with two spaces. An edit leaves the count out.
TEST_F(ToolsOnAFakeCore, WriteAndEditSayWhatTheyDid) {
  struct Case {
    FileCommand sub;
    std::string result, text;
  } cases[] = {
      {api::FileWriteParams{.at = {.path = "f"}}, R"({"path":"/abs/f","bytes":0})", "wrote /abs/f (0 bytes)"},
      {api::FileWriteParams{.at = {.path = "f"}}, R"({"bytes":12})", "wrote  (12 bytes)"},
      {api::FileWriteParams{.at = {.path = "f"}}, R"({"path":7})", "wrote  (null bytes)"},
      {FileEditArgs{.at = {.path = "f"}, .old_texts = {"a"}, .new_texts = {"b"}}, R"({"path":"/abs/f","bytes":3})",
       "edited /abs/f"},
      {FileEditArgs{.at = {.path = "f"}, .old_texts = {"a"}, .new_texts = {"b"}}, R"({})", "edited "},
  };
  ctx.explicit_json = ctx.json = false;  // the text is the same in either mode; main picks
  for (auto& c : cases) {
    Answer answer;
    run({Cmd::file, c.sub}, reply(c.result), answer);
    ASSERT_TRUE(answer && answer->has_value()) << c.result;
    EXPECT_EQ((*answer)->text, c.text);
    // Text and record are both filled in, which lets the caller choose between them afterwards.
    EXPECT_EQ((*answer)->json, parse(c.result));
  }
}

TEST_F(ToolsOnAFakeCore, RefusalsComeBeforeAnyCallAndCoreErrorsComeBackUnchanged) {
  Answer answer;
  // Two old texts against one new text: "b" would have no partner, so the command refuses before
  // it sends anything.
  auto lines = run({Cmd::file, FileEditArgs{.at = {.path = "f"}, .old_texts = {"a", "b"}, .new_texts = {"A"}}},
                   reply("{}"), answer);
  EXPECT_TRUE(lines.empty());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcError::app("usage", "give a --new for each --old", "--old X --new Y"));

  lines = run({Cmd::file, api::FileWriteParams{.at = {.path = "f"}}}, reply("{}"), answer,
              std::string((size_t{8} << 20) + 1, 'z'));
  EXPECT_TRUE(lines.empty());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcError::invalid_params("at most 8 MB piped in"));

  const std::string refused =
      R"({"id":1,"error":{"code":-32000,"message":"the old text is not in /x/f","data":{"kind":"edit_failed","hint":""}}})";
  lines = run({Cmd::file, FileEditArgs{.at = {.path = "f"}, .old_texts = {"a"}, .new_texts = {"b"}}}, refused,
              answer);
  // The request was made this time: only the core can know whether the old text is in the file.
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_FALSE(answer);
  // Built without a hint, which equals the empty hint in the reply.
  EXPECT_EQ(answer.error(), RpcError::app("edit_failed", "the old text is not in /x/f"));
}

TEST_F(ToolsOnAFakeCore, ReadPrintsTheTextAsItIsAndThePartOnStandardError) {
  const std::string result = R"({"text":"three\nfour","first":3,"last":4,"lines":9})";
  ctx.explicit_json = false;  // piped all the same: the text, not JSON
  // Opened before the swap and closed after it; FdSwap puts the old descriptors back but does not
  // close the ones it was given.
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Answer answer;
  {
    // The inner block ends both swaps before the checks, so that test messages go to the real
    // streams again. The command's output must have reached the descriptors by then; bytes still
    // held in a buffer would miss these files.
    test::FdSwap to_out(1, out);
    test::FdSwap to_err(2, err);
    run({Cmd::file, api::FileReadParams{.at = {.path = "f"}, .offset = 3, .limit = 2}}, reply(result), answer);
  }
  ::close(out);
  ::close(err);
  ASSERT_TRUE(answer);
  // A success without a value: the text is already out, and the caller has nothing left to print.
  EXPECT_FALSE(answer->has_value());
  // No line end is added after "four", and the note goes to the other stream, so a redirected read
  // yields exactly the file's text.
  EXPECT_EQ(dir.read("out"), "three\nfour");
  EXPECT_EQ(dir.read("err"), "[zc] lines 3-4 of 9\n");

  // With a written --json: the record, nothing printed here.
  ctx.explicit_json = true;
  run({Cmd::file, api::FileReadParams{.at = {.path = "f"}}}, reply(result), answer);
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ((*answer)->text, "");
  EXPECT_EQ((*answer)->json, parse(result));
}

// The note appears when first is above 1 or last is below lines. A last or lines that is missing
// or no number counts as 0: without last, 0 < 10 gives a note; without lines, 3 < 0 does not. The
// 18446744073709551615 cases (2^64 - 1) show that large values must not wrap to -1, which would
// turn both answers round.
TEST(ReadRangeLine, OnlyWhenTheTextIsNotTheWholeFile) {
  struct Case {
    // Values enter the note as JSON, so a missing one shows as null and a string keeps its quotes.
    std::string result, line;
  } cases[] = {
      {R"({"first":1,"last":10,"lines":10})", ""},
      {R"({"first":3,"last":10,"lines":10})", "[zc] lines 3-10 of 10\n"},
      {R"({"first":1,"last":2,"lines":10})", "[zc] lines 1-2 of 10\n"},
      {R"({"first":5,"last":4,"lines":4})", "[zc] lines 5-4 of 4\n"},  // past the end: none given
      {R"({"first":1,"last":0,"lines":0})", ""},                       // an empty file
      {R"({"first":1,"lines":10})", "[zc] lines 1-null of 10\n"},     // a last that is missing is below
      {R"({"first":1,"last":"10","lines":10})", "[zc] lines 1-\"10\" of 10\n"},
      {R"({"first":1,"last":3})", ""},  // without lines there is nothing to fall short of
      {R"({"first":2,"last":3})", "[zc] lines 2-3 of null\n"},
      {R"({"first":1,"last":3,"lines":"9"})", ""},
      {R"({"first":"3","last":3,"lines":3})", ""},
      {R"({"first":1,"last":-1,"lines":0})", "[zc] lines 1--1 of 0\n"},
      {R"({"first":1,"last":5,"lines":18446744073709551615})", "[zc] lines 1-5 of 18446744073709551615\n"},
      {R"({"first":1,"last":18446744073709551615,"lines":5})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(output::read_range_line(parse(c.result)), c.line) << c.result;
}

}  // namespace
}  // namespace zc::cli
