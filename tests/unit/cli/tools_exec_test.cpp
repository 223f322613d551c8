// zc exec: the request it makes of its arguments and what is piped in, and how it turns the
// command's result into bytes on our streams and an exit status.
#include <gtest/gtest.h>

#include "api/base64.hpp"
#include "cli/run/request.hpp"
#include "cli/tools/exec.hpp"
#include "unit/cli/tools_fixture.hpp"

namespace zc::cli {
namespace {

using test::ToolsOnAFakeCore;

json::Value parse(const std::string& text) { return json::parse(text).value(); }

// Its stdout is "hi" in base64, so bytes decoded and printed by mistake would differ from the
// empty text expected below.
const std::string kResult = R"({"code":0,"signal":null,"stdout":"aGk=","stderr":"","truncated":false,)"
                            R"("timed_out":false,"ms":3})";

// A lone word is sent as `line` only when it has a space: "make" stays an argv of one, "ls | wc
// -l" becomes a line. Among several words a space changes nothing, so "a b" stays one argument and
// no shell splits it.
TEST_F(ToolsOnAFakeCore, ExecSendsItsArgumentsAsTheRequest) {
  const std::string here = current_dir().value();
  struct Case {
    std::string what;
    ExecArgs args;
    // Input with a NUL is built with an explicit length; from the bare literal, std::string would
    // stop at the NUL and keep just "a".
    std::string input;
    // Compared as text, so the order of keys counts: they stand in alphabetical order here,
    // whatever order the arguments were given in.
    std::string params;
  } cases[] = {
      {"several words: argv, the current folder, env always written",
       {.params = {.argv = {"ls", "-la", "a b"}}},
       "",
       R"({"argv":["ls","-la","a b"],"cwd":")" + here + R"(","env":{}})"},
      {"one word with a space: a shell line",
       {.params = {.argv = {"ls | wc -l"}}},
       "",
       R"({"cwd":")" + here + R"(","env":{},"line":"ls | wc -l"})"},
      {"a relative --cwd from here, env pairs, the timeout in seconds",
       {.params = {.argv = {"make"}, .cwd = "sub/dir", .env = {{"A", "2"}, {"B", ""}}, .timeout = 2.5}},
       "",
       R"({"argv":["make"],"cwd":")" + here + R"(/sub/dir","env":{"A":"2","B":""},"timeout":2.5})"},
      {"an absolute --cwd replaces the current folder",
       {.params = {.argv = {"pwd"}, .cwd = "/srv/x"}},
       "",
       R"({"argv":["pwd"],"cwd":"/srv/x","env":{}})"},
      {"--on without --cwd: that machine's home",
       {.params = {.argv = {"uname"}, .on = "vps"}},
       "",
       R"({"argv":["uname"],"env":{},"on":"vps"})"},
      {"--on with --cwd: as typed",
       {.params = {.argv = {"uname"}, .on = "vps", .cwd = "src"}},
       "",
       R"({"argv":["uname"],"cwd":"src","env":{},"on":"vps"})"},
      {"-i with nothing piped: an empty input",
       {.params = {.argv = {"cat"}}, .stdin = true},
       "",
       R"({"argv":["cat"],"cwd":")" + here + R"(","env":{},"input":""})"},
      {"-i with bytes, NUL included",
       {.params = {.argv = {"cat"}}, .stdin = true},
       std::string("a\0\xff\n", 4),
       R"({"argv":["cat"],"cwd":")" + here + R"(","env":{},"input":")" +
           api::encode_base64(std::string("a\0\xff\n", 4)) + R"("})"},
  };
  for (auto& c : cases) {
    Answer answer;
    const auto lines = run({Cmd::exec, c.args}, R"({"id":1,"result":)" + kResult + "}", answer, c.input);
    // Stops the test here when no request was made, since lines[0] below would then read past the
    // end.
    ASSERT_EQ(lines.size(), 1u) << c.what;
    const json::Value sent = parse(lines[0]);
    EXPECT_EQ(json::write(*sent.find("method")), R"("machine.exec")") << c.what;
    EXPECT_EQ(json::write(*sent.find("params")), c.params) << c.what;
    // A written --json: the result as it came, nothing of the command's bytes.
    ASSERT_TRUE(answer && answer->has_value()) << c.what;
    EXPECT_EQ((*answer)->text, "") << c.what;
    EXPECT_EQ((*answer)->json, parse(kResult)) << c.what;
  }
}

TEST_F(ToolsOnAFakeCore, ExecRefusalsComeBeforeAnyCallAndCoreErrorsComeBackUnchanged) {
  // A success is ready to be sent, so an error in the first case can only come from the command's
  // own check.
  const std::string reply = R"({"id":1,"result":)" + kResult + "}";
  Answer answer;
  // One byte more than 8 MiB piped in.
  auto lines = run({Cmd::exec, ExecArgs{.params = {.argv = {"cat"}}, .stdin = true}}, reply, answer,
                   std::string((size_t{8} << 20) + 1, 'x'));
  // The limit is 8388608 bytes and 8388609 are piped in; the refusal comes before the core sees a
  // line.
  EXPECT_TRUE(lines.empty());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcError::invalid_params("at most 8 MB piped in"));

  // Without -i nothing is read, even with something there, and no input key goes.
  lines = run({Cmd::exec, ExecArgs{.params = {.argv = {"cat"}}}}, reply, answer, "ignored");
  EXPECT_EQ(params_of(lines).find("input"), nullptr);

  const std::string refused =
      R"({"id":1,"error":{"code":-32602,"message":"timeout must be more than 0 and at most 600 s, not 600.5",)"
      R"("data":{"kind":"invalid_params","hint":"see `zc schema`"}}})";
  lines = run({Cmd::exec, ExecArgs{.params = {.argv = {"true"}, .timeout = 600.5}}}, refused, answer);
  // One line did go out: the range of the timeout is judged by the core, and the command passes
  // 600.5 on as typed.
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcError::invalid_params("timeout must be more than 0 and at most 600 s, not 600.5"));
}

TEST(ExecEnd, BytesNotesAndStatus) {
  // Expected whole, line end included, because a second note may follow it directly.
  const std::string cut = "[zc] output cut: kept the first 8 MB of stdout, 1 MB of stderr\n";
  struct Case {
    std::string what, result, out, err;
    // A code is cut to its low 32 bits, then to its low byte: 4294967303 is 2^32 + 7 and gives 7,
    // -1 gives 255. A code that is not 0 after the first cut but has a zero low byte, such as 256,
    // gives 1, so a failure never reads as success. A signal gives 128 plus its number, and a
    // timeout gives 124 over both.
    int status;
  } cases[] = {
      {"exit 0: the bytes, no note", R"({"code":0,"signal":null,"stdout":"aGk=","stderr":"b29w"})", "hi", "oop", 0},
      {"exit 7", R"({"code":7,"stdout":"","stderr":""})", "", "", 7},
      {"256 has no low byte: 1", R"({"code":256})", "", "", 1},
      {"-1 is 255", R"({"code":-1})", "", "", 255},
      {"only the low 32 bits of a code count", R"({"code":4294967303})", "", "", 7},
      {"a code that is a whole 2^32 is 0", R"({"code":4294967296})", "", "", 0},
      {"signal 15: 143", R"({"code":null,"signal":15})", "", "", 143},
      {"signal 9: 137", R"({"signal":9})", "", "", 137},
      {"neither code nor signal: 1", R"({"code":null,"signal":null,"stdout":"eA=="})", "x", "", 1},
      {"a code that is no integer counts as none", R"({"code":7.0,"signal":"15"})", "", "", 1},
      {"timed out: 124 even with a code, after what it wrote",
       R"({"code":3,"signal":9,"timed_out":true,"ms":1500,"stdout":"YmVmb3Jl","stderr":"ZXJy"})", "before",
       "err[zc] timed out after 1500 ms: ended\n", 124},
      {"timed out without ms", R"({"timed_out":true})", "", "[zc] timed out after null ms: ended\n", 124},
      {"timed_out that is not the boolean true", R"({"timed_out":"true","code":0})", "", "", 0},
      {"cut output: the note after its stderr", R"({"code":2,"truncated":true,"stderr":"ZQ=="})", "", "e" + cut, 2},
      {"cut and timed out: both notes, cut first", R"({"truncated":true,"timed_out":true,"ms":7})", "",
       cut + "[zc] timed out after 7 ms: ended\n", 124},
      {"bytes that are not UTF-8 pass as they are", R"({"code":0,"stdout":"/wDA"})", std::string("\xff\0\xc0", 3),
       "", 0},
      {"bad base64 prints nothing for that stream, the status still counts",
       R"({"code":5,"stdout":"a!!=","stderr":"b2s="})", "", "ok", 5},
      {"a stream that is not text prints nothing", R"({"code":0,"stdout":12,"stderr":null})", "", "", 0},
  };
  for (const auto& c : cases) {
    // The result goes in as parsed JSON, so the table can also hold missing keys and values of the
    // wrong type, which must end in a defined status.
    const output::ExecEnd end = output::exec_end(parse(c.result));
    EXPECT_EQ(end.out, c.out) << c.what;
    EXPECT_EQ(end.err, c.err) << c.what;
    EXPECT_EQ(end.status, c.status) << c.what;
  }
}

TEST(PrintExec, WritesBothStreamsAndEndsWithTheStatus) {
  // The pattern is matched against the child's standard error only. "b29wcw==" is "oops", and the
  // $ right after it shows that no line end is added to the command's bytes.
  EXPECT_EXIT(output::print_exec(parse(R"({"code":7,"stdout":"","stderr":"b29wcw=="})")),
              ::testing::ExitedWithCode(7), "oops$");
  // The result holds a code of 0 and a signal 9 (137 alone), yet the timeout decides the status.
  EXPECT_EXIT(output::print_exec(parse(R"({"code":0,"signal":9,"timed_out":true,"ms":1000})")),
              ::testing::ExitedWithCode(124), "timed out after 1000 ms: ended\n$");
}

}  // namespace
}  // namespace zc::cli
