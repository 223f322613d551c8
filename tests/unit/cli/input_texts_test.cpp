/*
 * Compares the text shown for answers to wait, send, interrupt, read and put with exact expected
 * wording. Each case parses a JSON text and hands the value to a printing function, so no server
 * or terminal is needed. Many rows leave keys out or give them the wrong type, because the
 * printers must cope with both. `send_text` includes the wait wording when its answer carries a
 * wait, so a change there shows up in two places.
 */
#include <gtest/gtest.h>

#include "cli/input/texts.hpp"

namespace zc::cli {
namespace {

// A text that is not JSON throws, which fails the test.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// `reason` picks the sentence, and an unknown one such as brand_new falls back to the form used
// for status. `turn` is shown as JSON, so a missing one reads null and the text "9" keeps its
// quotes. A terminal that is missing or not text becomes ?, and such a status becomes "no status".
TEST(PrintWait, OneLineByReason) {
  struct Case {
    // Control characters in a terminal name or status are replaced: 0x07 and 0x1b each come out as
    // U+FFFD, the three bytes EF BF BD.
    std::string result, text;
  } cases[] = {
      {R"({"terminal":"t1","ended":true,"reason":"exit","status":null,"turn":2,"exit_code":0})",
       "t1 exited (exit 0, turn 2)"},
      {R"({"terminal":"t1","reason":"exit","turn":2})", "t1 exited (exit null, turn 2)"},
      {R"({"terminal":"t1","reason":"exit","exit_code":-3,"turn":1})", "t1 exited (exit -3, turn 1)"},
      {R"({"terminal":"t2","ended":false,"reason":"timeout","status":"working","turn":5})",
       "t2 still running: working, turn 5 (wait again to keep waiting)"},
      {R"({"terminal":"t2","reason":"running","status":"working","turn":5})",
       "t2 still running: working, turn 5"},
      {R"({"terminal":"t2","reason":"output","status":null,"turn":0})", "t2 printed it (no status, turn 0)"},
      {R"({"terminal":"t2","reason":"not_started","status":"idle","turn":4})",
       "t2 hasn't started on it (idle): zc read t2, then zc wait t2"},
      {R"({"terminal":"t2","reason":"status","status":"idle","turn":4})",
       "t2 idle, turn 4. Read: zc read t2"},
      {R"({"terminal":"t2","reason":"brand_new","status":"done","turn":4})",
       "t2 done, turn 4. Read: zc read t2"},
      {R"({"reason":"status","status":"idle","turn":4})", "? idle, turn 4. Read: zc read ?"},
      {R"({"terminal":"t2","status":"idle"})", "t2 idle, turn null. Read: zc read t2"},
      {R"({"terminal":7,"status":8,"turn":"9"})", R"(? no status, turn "9". Read: zc read ?)"},
      {R"({"terminal":"t\u0007x","reason":"running","status":"work\u001bing","turn":1})",
       "t\xEF\xBF\xBDx still running: work\xEF\xBF\xBDing, turn 1"},
      {"null", "? no status, turn null. Read: zc read ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(output::print_wait(parse(c.result)), c.text) << c.result;
}

// A message is announced when the reason is message or when `from` is set; a sender that is not
// text counts as a person. With `ended` true the announcement stands alone, with false the normal
// text follows it. A non-empty child list replaces the terminal's own line, even under the reason
// status, and the children print in list order. So a message from t9, `ended` false and a running
// child t3 give two lines, t9's message and then t3.
TEST(PrintWait, ChildrenAndMessages) {
  struct Case {
    // `what` names the case in a failure message, since the JSON is long. Raw literals that follow
    // one another are joined into one JSON text.
    std::string what, result, text;
  } cases[] = {
      {"no child working", R"({"terminal":"t1","reason":"children","children":[],"turn":1})",
       "no children are working"},
      {"children missing", R"({"terminal":"t1","reason":"children"})", "no children are working"},
      {"two children in order",
       R"({"terminal":"t1","reason":"children","children":[)"
       R"({"terminal":"t3","reason":"status","status":"idle","turn":2},)"
       R"({"terminal":"t2","reason":"exit","exit_code":1,"turn":1}]})",
       "t3 idle, turn 2. Read: zc read t3\nt2 exited (exit 1, turn 1)"},
      {"children under another reason",
       R"({"terminal":"t1","reason":"status","children":[{"terminal":"t3","reason":"running","status":"working","turn":2}]})",
       "t3 still running: working, turn 2"},
      {"a person's message while still working",
       R"({"terminal":"t1","ended":false,"reason":"message","status":"working","turn":3,"from":null})",
       "a message from a person (already in your input)\nt1 still running: working, turn 3 (wait again to "
       "keep "
       "waiting)"},
      {"a message from an agent, ended",
       R"({"terminal":"t1","ended":true,"reason":"message","status":"idle","turn":3,"from":"t9"})",
       "a message from t9 (already in your input)"},
      {"from set under another reason",
       R"({"terminal":"t1","ended":false,"reason":"timeout","status":"working","turn":3,"from":"t9"})",
       "a message from t9 (already in your input)\nt1 still running: working, turn 3 (wait again to keep "
       "waiting)"},
      {"from that is not text", R"({"terminal":"t1","ended":true,"reason":"status","from":5})",
       "a message from a person (already in your input)"},
      {"a message beside children",
       R"({"terminal":"t1","ended":false,"reason":"message","turn":1,"from":"t9",)"
       R"("children":[{"terminal":"t3","reason":"running","status":"working","turn":2}]})",
       "a message from t9 (already in your input)\nt3 still running: working, turn 2"},
      {"a child with a message of its own",
       R"({"terminal":"t1","reason":"children","children":[{"terminal":"t3","reason":"message","from":"t1",)"
       R"("ended":true}]})",
       "a message from t1 (already in your input)"},
  };
  for (const auto& c : cases) EXPECT_EQ(output::print_wait(parse(c.result)), c.text) << c.what;
}

// `started` has three outcomes: true, false and anything else, so the text "yes" counts as not
// reporting. A `wait` that is null or absent adds nothing, while an object adds its own line below
// the send line.
TEST(SendText, TheSendLineAndTheWait) {
  struct Case {
    std::string result, text;
  } cases[] = {
      {R"({"status":"idle","turn":3,"started":true})", "sent at turn 3 (idle); it started working"},
      {R"({"status":"working","turn":3,"started":false})",
       "sent at turn 3 (working); it did not start working"},
      {R"({"status":null,"turn":0,"started":null})", "sent at turn 0 (no status); it doesn't report status"},
      {R"({"turn":1})", "sent at turn 1 (no status); it doesn't report status"},
      {R"({"status":"idle","turn":1,"started":"yes"})", "sent at turn 1 (idle); it doesn't report status"},
      {R"({"status":"idle"})", "sent at turn null (idle); it doesn't report status"},
      {R"({"status":"idle","turn":2,"started":true,"wait":null})",
       "sent at turn 2 (idle); it started working"},
      {R"({"status":"working","turn":2,"started":true,)"
       R"("wait":{"terminal":"t4","ended":false,"reason":"timeout","status":"working","turn":2}})",
       "sent at turn 2 (working); it started working\nt4 still running: working, turn 2 (wait again to keep "
       "waiting)"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_text(parse(c.result)), c.text) << c.result;
}

TEST(InterruptText, KeyAndOutcome) {
  EXPECT_EQ(interrupt_text(parse(R"({"key":"esc","outcome":"stopped"})")), "sent esc: stopped");
  EXPECT_EQ(interrupt_text(parse(R"({"key":"ctrl+c","outcome":"still_working"})")),
            "sent ctrl+c: still_working");
  EXPECT_EQ(interrupt_text(parse(R"({"outcome":"exited"})")), "sent ?: exited");
  // A key of the wrong type is treated like a missing one, and each field falls back to ? on its
  // own.
  EXPECT_EQ(interrupt_text(parse(R"({"key":1})")), "sent ?: ?");
}

// A known `why` outranks `complete`: error gives a note even when `complete` is true. Otherwise
// only a `complete` of false adds the incomplete note; a missing one or the text "no" does not.
// Unlike the wait lines, the screen text keeps its control bytes, so escape sequences such as bold
// pass through.
TEST(ReadText, ScreenAndItsNote) {
  struct Case {
    std::string result, text;
  } cases[] = {
      {R"({"text":"$ ls\na b","complete":true,"how":"history","why":null})", "$ ls\na b"},
      {R"({"text":"screen","complete":false,"how":"screen","why":"working"})",
       "screen\n[zc] only its screen: it is working; read again once it stops for its history"},
      {R"({"text":"screen","complete":false,"why":"blocked"})",
       "screen\n[zc] only its screen: it is blocked; history is not scrolled in this state"},
      {R"({"text":"screen","complete":true,"why":"error"})",
       "screen\n[zc] only its screen: it is error; history is not scrolled in this state"},
      {R"({"text":"x","complete":false,"why":"other"})", "x\n[zc] incomplete: older output may be missing"},
      {R"({"text":"x","complete":false})", "x\n[zc] incomplete: older output may be missing"},
      {R"({"text":"x"})", "x"},
      {R"({"text":"x","complete":"no"})", "x"},
      {R"({"complete":true})", ""},
      {R"({"text":"\u001b[1mbold\u0007","complete":true})", "\x1b[1mbold\x07"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(parse(c.result)), c.text) << c.result;
}

TEST(PutText, WhereItLanded) {
  EXPECT_EQ(put_text(parse(R"({"path":"/tmp/zc/t1/shot.png","bytes":12})")), "/tmp/zc/t1/shot.png");
  // Without a path the text is empty; `bytes` is not printed in either case.
  EXPECT_EQ(put_text(parse(R"({"bytes":12})")), "");
}

}  // namespace
}  // namespace zc::cli
