/*
 * Turns JSON answers about a run into what a person at the shell gets, and compares both halves:
 * the printed text and the exit status. Literals pass through parse, then run_end yields text and
 * status together, exit_status folds a program's code into the range a process can end with, and
 * print_run ends the process with the result. started_text is the separate path for a run that was
 * only started and gives one line without a line feed. The odd answers in the tables fix the
 * fallbacks: a missing or wrongly typed member becomes "?" or a default instead of an error.
 */
#include <gtest/gtest.h>

#include "cli/run/output.hpp"

namespace zc::cli::output {
namespace {

// A text that is not JSON throws, which fails the test.
json::Value parse(std::string_view text) {
  return json::parse(text).value();
}

// The program's output comes first, without its leading line feeds and trailing white space, and
// closed by one line feed; the [zc] notices follow, with a failed first message before the
// outcome. Empty output leaves no blank line before a notice, but exit 0 with no notice still
// gives a lone line feed. Exit 0 adds no notice of its own. An answer without "wait" counts as not
// waited on, and its output is left out.
TEST(RunEnd, TextAndStatusOfAWaitedRun) {
  struct Case {
    std::string what, result, text;
    // A program's own code is passed on (3 gives 3), a signal gives 128 plus its number (9 gives
    // 137, 15 gives 143), and a timeout gives 124. An end with neither a usable code nor a signal
    // gives 1, so it can't pass for success. A code counts only as an integer that fits 64 signed
    // bits: "3", 3.0 and 18446744073709551615 all fall through to the signal, if there is one. An
    // agent that is idle, blocked or in error gives 0, because the wait itself succeeded.
    int status;
  } cases[] = {
      {"exit 0, nothing printed", R"({"address":"t1","wait":{"reason":"exit","exit_code":0},"output":""})",
       "\n", 0},
      {"exit 3", R"({"address":"t1","wait":{"reason":"exit","exit_code":3},"output":"hi"})",
       "hi\n[zc] t1 exited (exit 3)\n", 3},
      {"exit 3 with nothing printed",
       R"({"address":"t1","wait":{"reason":"exit","exit_code":3},"output":""})", "[zc] t1 exited (exit 3)\n",
       3},
      {"signal 9", R"({"address":"t2","wait":{"reason":"exit","exit_code":null,"signal":9},"output":"x\n"})",
       "x\n[zc] t2 ended by signal 9\n", 137},
      {"neither code nor signal", R"({"address":"t2","wait":{"reason":"exit"},"output":"x"})",
       "x\n[zc] t2 ended\n", 1},
      {"a code that is not a number",
       R"({"address":"t2","wait":{"reason":"exit","exit_code":"3"},"output":""})", "[zc] t2 ended\n", 1},
      {"a code that is not an integer",
       R"({"address":"t2","wait":{"reason":"exit","exit_code":3.0,"signal":2}})",
       "[zc] t2 ended by signal 2\n", 130},
      {"a code past 64 bits", R"({"address":"t2","wait":{"reason":"exit","exit_code":18446744073709551615}})",
       "[zc] t2 ended\n", 1},
      {"timeout", R"({"address":"t4","wait":{"reason":"timeout","status":"working"},"output":"so far\n"})",
       "so far\n[zc] still running as t4: zc wait t4, zc read t4\n", 124},
      {"idle agent", R"({"address":"t5","wait":{"reason":"status","status":"idle"},"output":"> done\n\n"})",
       "> done\n[zc] t5 is idle: zc send t5 <text>\n", 0},
      {"blocked agent", R"({"address":"t5","wait":{"reason":"status","status":"blocked"},"output":"Allow?"})",
       "Allow?\n[zc] t5 is blocked: read it, then answer with zc send or zc keys\n", 0},
      {"error status exits 0", R"({"address":"t5","wait":{"reason":"status","status":"error"},"output":"E"})",
       "E\n[zc] t5 is error: zc send t5 <text>\n", 0},
      {"no status word", R"({"address":"t5","wait":{"reason":"output"},"output":"x"})",
       "x\n[zc] t5 is no status: zc send t5 <text>\n", 0},
      {"no reason, blocked", R"({"address":"t5","wait":{"status":"blocked"}})",
       "[zc] t5 is blocked: read it, then answer with zc send or zc keys\n", 0},
      {"wait that is not an object", R"({"address":"t6","wait":7,"output":"x"})",
       "x\n[zc] t6 is no status: zc send t6 <text>\n", 0},
      {"first message not sent",
       R"({"address":"t7","first_message":{"sent":false,"reason":"it never got idle"},)"
       R"("wait":{"reason":"status","status":"idle"},"output":"screen"})",
       "screen\n[zc] first message NOT sent: it never got idle\n[zc] t7 is idle: zc send t7 <text>\n", 0},
      {"first message not sent, no reason, exit 0",
       R"({"address":"t7","first_message":{"sent":"yes"},"wait":{"reason":"exit","exit_code":0},"output":""})",
       "[zc] first message NOT sent: ?\n", 0},
      {"first message sent",
       R"({"address":"t7","first_message":{"sent":true},"wait":{"reason":"exit","exit_code":0},"output":"ok"})",
       "ok\n", 0},
      {"not waited on, local", R"({"address":"t8"})", "[zc] started as t8, not waited on: that zc is older\n",
       0},
      {"not waited on, remote", R"({"address":"vps/t8","output":"ignored"})",
       "[zc] started as vps/t8, not waited on: that zc is older: zc machine update vps\n", 0},
      {"not an object", R"([1,2])", "[zc] started as ?, not waited on: that zc is older\n", 0},
      {"no address", R"({"wait":{"reason":"exit","exit_code":2}})", "[zc] ? exited (exit 2)\n", 2},
      {"leading spaces stay, leading line feeds go",
       R"({"address":"t1","wait":{"reason":"exit","exit_code":0},"output":"\n\n  a\r\n b \t\n\u00a0\u3000\n"})",
       "  a\r\n b\n", 0},
      {"only line feeds at the very start",
       R"({"address":"t1","wait":{"reason":"exit","exit_code":0},"output":" \nx"})", " \nx\n", 0},
      {"output that is not text", R"({"address":"t1","wait":{"reason":"exit","exit_code":1},"output":5})",
       "[zc] t1 exited (exit 1)\n", 1},
      {"the program's bytes stay as sent",
       R"({"address":"t1","wait":{"reason":"exit","exit_code":0},"output":"\u001b[31mred\u001b[0m"})",
       "\x1b[31mred\x1b[0m\n", 0},
      {"an address shown safely", R"({"address":"t\u001b1","wait":{"reason":"exit","exit_code":4}})",
       "[zc] t\xEF\xBF\xBD"
       "1 exited (exit 4)\n",
       4},
      {"exit 256", R"({"address":"t1","wait":{"reason":"exit","exit_code":256}})",
       "[zc] t1 exited (exit 256)\n", 1},
      {"exit 300", R"({"address":"t1","wait":{"reason":"exit","exit_code":300}})",
       "[zc] t1 exited (exit 300)\n", 44},
      {"exit -1", R"({"address":"t1","wait":{"reason":"exit","exit_code":-1}})", "[zc] t1 exited (exit -1)\n",
       255},
      {"signal 15", R"({"address":"t1","wait":{"reason":"exit","signal":15}})",
       "[zc] t1 ended by signal 15\n", 143},
  };
  for (const auto& c : cases) {
    const RunEnd end = run_end(parse(c.result));
    EXPECT_EQ(end.text, c.text) << c.what;
    EXPECT_EQ(end.status, c.status) << c.what;
  }
}

// Only the low eight bits of a code reach the parent process, so 300 becomes 300 - 256 = 44 and -1
// becomes 255. A code that isn't zero but whose low byte is, such as 256, 512 or INT64_MIN, gives
// 1; plain truncation would report those failures as success.
TEST(RunEnd, ExitStatusOfACode) {
  struct Case {
    int64_t code;
    int status;
  } cases[] = {{0, 0},   {1, 1},    {3, 3},    {255, 255},     {256, 1},          {257, 1},
               {512, 1}, {-1, 255}, {-256, 1}, {INT64_MIN, 1}, {0x7FFFFFFF, 255}, {137, 137}};
  for (const auto& c : cases) EXPECT_EQ(exit_status(c.code), c.status) << c.code;
}

TEST(PrintRun, EndsTheProcessWithTheStatus) {
  const json::Value result =
      parse(R"({"address":"t1","wait":{"reason":"exit","exit_code":3},"output":"hi"})");
  // EXPECT_EXIT runs the statement in a child process, so the exit inside print_run doesn't end
  // the test program. The empty pattern accepts whatever the child writes to standard error.
  EXPECT_EXIT(print_run(result), ::testing::ExitedWithCode(3), "");
  const json::Value timeout = parse(R"({"address":"t1","wait":{"reason":"timeout"}})");
  EXPECT_EXIT(print_run(timeout), ::testing::ExitedWithCode(124), "");
}

// Whether the member is there matters, not just its value: without "first_message" the line says
// nothing about a message, while null counts as one that was not sent. A missing reason shows as
// "?", and so does an address that is not text or an answer that is not an object.
TEST(StartedText, OneLineWithTheFirstMessage) {
  struct Case {
    std::string result, text;
  } cases[] = {
      {R"({"address":"t3","state":"live"})", "t3 started"},
      {R"({"address":"t3","first_message":{"sent":true,"reason":null}})", "t3 started; first message sent"},
      {R"({"address":"t3","first_message":{"sent":false,"reason":"busy"}})",
       "t3 started; first message NOT sent: busy"},
      {R"({"address":"t3","first_message":{"sent":false}})", "t3 started; first message NOT sent: ?"},
      {R"({"address":"t3","first_message":null})", "t3 started; first message NOT sent: ?"},
      {R"({"address":3})", "? started"},
      {R"("t3")", "? started"},
  };
  for (const auto& c : cases) EXPECT_EQ(started_text(parse(c.result)), c.text) << c.result;
}

}  // namespace
}  // namespace zc::cli::output
