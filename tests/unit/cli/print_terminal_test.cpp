/*
 * Checks both ends of the terminal commands: the text and JSON they print from an answer, and the
 * params they send. The printed side covers the block for one terminal, the ls listing with its
 * wide and narrow forms, and the template list. The params side takes records built by hand and
 * records read from a command line by the real grammar, so defaults and flags are covered too.
 * Printed text has control characters replaced by U+FFFD, whereas JSON output keeps the original
 * values.
 */
#include "cli/print/terminal.hpp"

#include <gtest/gtest.h>

#include "print_support.hpp"

#include "cli/grammar.hpp"
#include "cli/picker/rows.hpp"

namespace zc::cli {
namespace {

using test::dim;

using test::parse;

// The first line depends on the state. A live terminal adds its status and turn just when
// status.state is text; any other state prints as finished, with the reason and then the exit code
// or signal. Gaps are shown in different ways: "-" for name, parent, cwd and labels, nothing for
// the command, null for the pid. Items of argv that are not text are skipped, so ["sh",7,"-c"]
// prints "sh -c", but a label whose value is not text keeps its key, as in "n=". The turn is
// written as JSON, which is why a text turn appears quoted and escaped.
TEST(PrintGet, TheSevenLineBlock) {
  struct Case {
    const char* view;
    const char* want;
  } cases[] = {
      {R"({"address":"t3","state":"live","status":{"state":"working"},"turn":2,"name":"api","parent":"t1",
          "argv":["claude","--resume"],"cwd":"/srv","foreground":{"cwd":"/srv/api"},"pid":4242,
          "labels":{"b":"2","a":"1","n":5}})",
       "t3 live, working (turn 2)\n  name: api\n  parent: t1\n  command: claude --resume\n  cwd: /srv/api\n"
       "  pid: 4242\n  labels: a=1 b=2 n="},
      {R"({"address":"t4","state":"live","status":null,"argv":[],"cwd":"/srv","pid":null,"labels":{}})",
       "t4 live\n  name: -\n  parent: -\n  command: \n  cwd: /srv\n  pid: null\n  labels: -"},
      {R"({"address":"t4","state":"live","status":{"state":"idle"},"foreground":{"cwd":3}})",
       "t4 live, idle (turn null)\n  name: -\n  parent: -\n  command: \n  cwd: -\n  pid: null\n  labels: -"},
      {R"({"address":"t5","state":"finished","reason":"exited","exit_code":0,"signal":9,"argv":["sh",7,"-c"]})",
       "t5 finished (exited, exit 0)\n  name: -\n  parent: -\n  command: sh -c\n  cwd: -\n  pid: null\n  labels: -"},
      {R"({"address":"t6","state":"finished","reason":"signaled","exit_code":null,"signal":9})",
       "t6 finished (signaled, signal 9)\n  name: -\n  parent: -\n  command: \n  cwd: -\n  pid: null\n  labels: -"},
      {R"({"address":"t7","state":"finished","reason":"killed","exit_code":1.5})",
       "t7 finished (killed)\n  name: -\n  parent: -\n  command: \n  cwd: -\n  pid: null\n  labels: -"},
      {R"({"state":"exited","labels":[1]})",
       "? finished (finished)\n  name: -\n  parent: -\n  command: \n  cwd: -\n  pid: null\n  labels: -"},
      // A launch whose first message was not sent says why on an eighth line.
      {R"({"address":"t8","state":"live","first_message":{"sent":false,"reason":"no prompt in 30 s"}})",
       "t8 live\n  name: -\n  parent: -\n  command: \n  cwd: -\n  pid: null\n  labels: -\n"
       "  first message NOT sent: no prompt in 30 s"},
      {R"({"address":"t8","state":"live","first_message":{"sent":false}})",
       "t8 live\n  name: -\n  parent: -\n  command: \n  cwd: -\n  pid: null\n  labels: -\n"
       "  first message NOT sent: ?"},
      {R"({"address":"t8","state":"live","first_message":{"sent":true,"reason":"x"}})",
       "t8 live\n  name: -\n  parent: -\n  command: \n  cwd: -\n  pid: null\n  labels: -"},
      {R"({"address":"t8","state":"live","first_message":{"sent":"no","reason":"x"}})",
       "t8 live\n  name: -\n  parent: -\n  command: \n  cwd: -\n  pid: null\n  labels: -"},
      // Fields from the API cannot steer the terminal they are printed on.
      {R"({"address":"t9","state":"finished","reason":"ex\u001b[1mited","name":"n\u0007","parent":"p\r",
          "argv":["a\nb"],"cwd":"/\u009b","labels":{"k\u001b":"v\u007f"},"status":{"state":"x\u0000"}})",
       "t9 finished (ex\uFFFD[1mited)\n  name: n\uFFFD\n  parent: p\uFFFD\n  command: a\uFFFDb\n  cwd: /\uFFFD\n"
       "  pid: null\n  labels: k\uFFFD=v\uFFFD"},
      {R"({"address":"t9","state":"live","status":{"state":"x\u001b"},"turn":"\u001b"})",
       "t9 live, x\uFFFD (turn \"\\u001b\")\n  name: -\n  parent: -\n  command: \n  cwd: -\n  pid: null\n  labels: -"},
  };
  for (const auto& c : cases) EXPECT_EQ(print_get(parse(c.view)), c.want) << c.view;
}

// A null value still yields its key with the equals sign, and labels that are not an object give
// no pairs.
TEST(LabelPairs, InKeyOrder) {
  EXPECT_EQ(label_pairs(parse(R"({"z":"1","a":"","m":null})")), (std::vector<std::string>{"a=", "m=", "z=1"}));
  EXPECT_TRUE(label_pairs(parse(R"(["a=1"])")).empty());
}

// Three terminals, two of them children of the first, and one machine that is not connected.
constexpr const char* kList = R"({"terminals":[
    {"address":"t1","name":"api","state":"live","argv":["/usr/bin/claude"],"template":"claude","cwd":"/srv/api",
     "status":{"state":"working"}},
    {"address":"t2","state":"live","parent":"t1","argv":["make","test"],"cwd":"/srv/api"},
    {"address":"t3","state":"live","parent":"t1","argv":["sh"],"cwd":"/srv/web","labels":{"where":"web"}}],
  "hidden_finished":2,
  "machines":[{"name":"box","state":"connected"},{"name":"pi","state":"needs_update","why":"old"},{"state":3}]})";

// Three spaces follow AGENT because its column is as wide as "claude", 6 characters, one more than
// the title.
const std::string kHeader = dim("NAME") + "  " + dim("AGENT") + "   " + dim("TEMPLATE") + "  " + dim("WHERE") + "  " + dim("STATUS");
const std::string kWorking = "\x1b[33m\u25CF\x1b[39m";
const std::string kRunning = dim("\u25CB");
// A connected machine gets no line here. The machine whose state is the number 3 still gets one,
// with "?" for both its name and its state, and the hidden count closes the text.
const std::string kTail = "pi: needs an zc update: zc machine update pi\n?: ?\n2 finished hidden (--all)";

// The header starts after 9 characters: marker, space, the 5 of a label with its tree branch, and
// the gap of 2. The columns then add 4 + 2, 6 + 2, 8 + 2 and 5 + 2, and the status 7, which makes
// the 47 of the widest line.
TEST(PrintLs, TreeOfTerminalsThenMachinesThenHidden) {
  const std::string want = "         " + kHeader + "\n" +
                           kWorking + " t1     api   claude  " + dim("claude") + "    api    " + dim("working") + "\n" +
                           kRunning + " \u251C\u2500 t2        make    " + dim("") + "          api    " + dim("running") + "\n" +
                           kRunning + " \u2514\u2500 t3        sh      " + dim("") + "          web    " + dim("running") + "\n" + kTail;
  // The widest line has 47 characters.
  EXPECT_EQ(print_ls(parse(kList), picker::kUnlimited), want);
  // The limit is inclusive: a console exactly as wide as the widest line keeps the wide form.
  EXPECT_EQ(print_ls(parse(kList), 47), want);
}

// In the narrow form the detail gets what the label column, the row's own status and 6 fixed
// characters leave over. At 40 that is 40 - 5 - 7 - 6 = 22 for "working", and 23 for the header
// because STATUS has 6 characters, so the statuses end in the same column rather than start in it.
TEST(PrintLs, NarrowConsolesShowDetailAndStatus) {
  const std::string at40 = std::string(34, ' ') + dim("STATUS") + "\n" +
                           kWorking + " t1     api \u00B7 claude \u00B7 api      " + dim("working") + "\n" +
                           kRunning + " \u251C\u2500 t2  make \u00B7 api              " + dim("running") + "\n" +
                           kRunning + " \u2514\u2500 t3  web                     " + dim("running") + "\n" + kTail;
  // One character short of the widest line narrows every line, the header's too.
  EXPECT_EQ(print_ls(parse(kList), 46).substr(0, 41), std::string(40, ' ') + "\x1b");
  // The detail of t3 is just "web", since its where label stands in for agent and folder.
  EXPECT_EQ(print_ls(parse(kList), 40), at40);
  const std::string at30 = print_ls(parse(kList), 30);
  // At 30 the room is 30 - 5 - 7 - 6 = 12 characters: 11 of the detail and the ellipsis.
  EXPECT_NE(at30.find(kWorking + " t1     api \u00B7 claud\u2026  " + dim("working") + "\n"), std::string::npos) << at30;
}

// A terminals value that is not an array counts as an empty list, and a machines value that is not
// an array is left out of the JSON. The text mentions hidden terminals just for a positive count,
// while the JSON passes -3 through and writes null when the count is missing. Control characters
// are replaced in the text but kept in the JSON.
TEST(PrintLs, EmptyAndOddAnswers) {
  struct Case {
    const char* answer;
    const char* text;
    const char* json;
  } cases[] = {
      {R"({"terminals":[],"hidden_finished":0})", "no live terminals", R"({"hidden_finished":0,"terminals":[]})"},
      {R"({"terminals":[],"hidden_finished":3})", "no live terminals\n3 finished hidden (--all)",
       R"({"hidden_finished":3,"terminals":[]})"},
      {R"({"terminals":{},"hidden_finished":-3,"machines":{}})", "no live terminals", R"({"hidden_finished":-3,"terminals":[]})"},
      {R"({})", "no live terminals", R"({"hidden_finished":null,"terminals":[]})"},
      {R"({"terminals":[],"machines":[{"name":"b\u001b","state":"unreachable","why":"x\u0007"}]})",
       "no live terminals\nb\uFFFD: unreachable (x\uFFFD)",
       R"({"hidden_finished":null,"machines":[{"name":"b\u001b","state":"unreachable","why":"x\u0007"}],"terminals":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print_ls(parse(c.answer), picker::kUnlimited), c.text) << c.answer;
    EXPECT_EQ(json::write(ls_json(parse(c.answer))), json::write(parse(c.json))) << c.answer;
  }
}

// Unlike the text listing, the JSON keeps the connected machine, and it copies the state 3 as it
// is. For the terminals, argv shrinks to agent and labels to where.
TEST(LsJson, OnlySummaries) {
  EXPECT_EQ(json::write(ls_json(parse(kList))),
            R"({"hidden_finished":2,"machines":[{"name":"box","state":"connected"},{"name":"pi","state":"needs_update","why":"old"},{"state":3}],)"
            R"("terminals":[{"address":"t1","agent":"claude","cwd":"/srv/api","name":"api","state":"live","status":"working","template":"claude"},)"
            R"({"address":"t2","agent":"make","cwd":"/srv/api","parent":"t1","state":"live"},)"
            R"({"address":"t3","agent":"sh","cwd":"/srv/web","parent":"t1","state":"live","where":"web"}]})");
}

// The name is padded to 16 characters and followed by one space, counted in characters rather than
// bytes, so "été" gets 13 + 1 spaces. A longer name is not cut; it pushes the description to the
// right. An error that is not null takes the place of the description.
TEST(Templates, OneLinePerTemplate) {
  struct Case {
    const char* info;
    const char* want;
  } cases[] = {
      {R"({"name":"review","description":"Review the diff","command":"claude","error":null})",
       "review           Review the diff"},
      {R"({"name":"bad","description":"x","error":"bad.md: no command"})", "bad              (broken: bad.md: no command)"},
      {R"({"name":"plain"})", "plain            "},
      {R"({"name":"a-twenty-char-name!!","description":"d"})", "a-twenty-char-name!! d"},
      {R"({"name":"\u00e9t\u00e9","description":"d"})", "\u00e9t\u00e9              d"},
      {R"({"description":"d\u001b[2J"})", "?                d\uFFFD[2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(template_line(parse(c.info)), c.want) << c.info;
  EXPECT_EQ(print_templates(parse(R"({"templates":[{"name":"a","description":"x"},{"name":"b","error":"e"}]})"), "/d"),
            "a                x\nb                (broken: e)");
  // The folder is named just when there is nothing to list, and an answer without a templates key
  // is treated like an empty list.
  EXPECT_EQ(print_templates(parse(R"({"templates":[]})"), "/home/me/.config/zc/templates"),
            "no templates yet: add markdown files to /home/me/.config/zc/templates");
  EXPECT_EQ(print_templates(parse(R"({})"), "/t"), "no templates yet: add markdown files to /t");
}

// The record a command line fills, as the grammar reads it.
template <class R>
R parsed(std::vector<std::string> words) {
  // The grammar expects the program's name as the first word, so callers pass just what follows
  // it.
  words.insert(words.begin(), "zc");
  auto cli = grammar::parse(words, false);
  EXPECT_TRUE(cli && cli->command) << (cli ? "" : cli.error().report);
  // R has to be the record that belongs to the subcommand in words, because std::get throws when
  // the variant holds another type. A command line that does not parse has already failed the
  // expectation above, and the default record lets the test run on to its own comparison.
  return cli && cli->command ? std::get<R>(cli->command->args) : R{};
}

// A label given twice keeps its last value, so a=1 followed by a=2 sends "2", and "b=" is sent
// with an empty value instead of being dropped.
TEST(Params, WhatTheTerminalCommandsSend) {
  EXPECT_EQ(json::write(label_params(parsed<LabelArgs>({"label", "t3", "a=1", "b=", "a=2"}))),
            R"({"labels":{"a":"2","b":""},"terminal":"t3"})");
  EXPECT_EQ(json::write(label_params({.terminal = "t3", .labels = {}})), R"({"labels":{},"terminal":"t3"})");
  EXPECT_EQ(json::write(keep_params({.terminal = "w", .keep = false})), R"({"keep":false,"terminal":"w"})");
  // Without --off the grammar fills in keep as true, so the plain command and the flag send
  // opposite values.
  EXPECT_EQ(json::write(keep_params(parsed<KeepArgs>({"keep", "w"}))), R"({"keep":true,"terminal":"w"})");
  EXPECT_EQ(json::write(keep_params(parsed<KeepArgs>({"keep", "w", "--off"}))), R"({"keep":false,"terminal":"w"})");
  // A missing caller is sent as null; the key itself stays in the request.
  EXPECT_EQ(json::write(terminal_params("t1", std::nullopt)), R"({"caller":null,"terminal":"t1"})");
  // An address with a machine in front is passed on whole, not split at the slash.
  EXPECT_EQ(json::write(terminal_params("box/t1", "ppid:42")), R"({"caller":"ppid:42","terminal":"box/t1"})");
  EXPECT_EQ(json::write(list_params(parsed<ListArgs>({"ls", "--all", "--label", "k=1", "--label", "k=2"}))),
            R"({"all":true,"labels":{"k":"2"}})");
  // A default record still sends both keys, with all set to false and no labels.
  EXPECT_EQ(json::write(list_params({})), R"({"all":false,"labels":{}})");
}

}  // namespace
}  // namespace zc::cli
