/*
 * Pins the text `parse` gives for command lines that don't run: refusals, help pages and the
 * version. All three come back as a `ParseError`, whose kind tells them apart and whose report
 * holds the text; the second argument of `parse` asks for styling. `usage_error_text` then cuts a
 * report down to a one-line message, which is tested on parsed and on handwritten reports. The
 * last test pins the option list that `run_merge_options` gives. The tests share no state, so
 * their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "cli/grammar.hpp"
#include "unit/cli/grammar_words.hpp"

namespace zc::cli::grammar {
namespace {

// How a value is attached decides which error comes out. In `read t7 --lines -1` the `-1` is taken
// for an option, so the report suggests `--lines=-1`; written as `--lines=-1` it reaches the value
// check and is refused there as invalid. Numbers out of range are refused too, not clamped:
// `1e400` overflows a double and 99999999999999999999 is above the 64-bit limit of about 1.8e19.
TEST(GrammarParse, BadCommandLines) {
  using K = ParseError::Kind;
  // In a conflict the report names the argument given first, then the one that clashes: `--parent
  // t3 --no-parent` and `--no-parent --parent t3` give the two names in opposite order. A bad byte
  // is also reported in two ways: `label` refuses the line for its encoding, while a choice such
  // as `--children` shows the value with U+FFFD in the byte's place.
  struct Case {
    std::vector<std::string> words;
    // Looked for anywhere in the report, so a row pins only the part it spells out. The leading
    // spaces and closing line feed in rows such as `  <FILE>\n` tie the match to the end of a line
    // in the list of missing arguments, as the usage line puts more text after the same name or
    // has one space before it.
    std::string contains;
  } cases[] = {
      // The value checks' reasons, byte for byte.
      {words_of({"run", "--timeout=-1", "x"}),
       "error: invalid value '-1' for '--timeout <TIMEOUT>': expected seconds, 0 or more, got \"-1\"\n"},
      {words_of({"run", "--timeout", "inf"}), "expected seconds, 0 or more, got \"inf\""},
      {words_of({"run", "--timeout", "nan"}), "expected seconds, 0 or more, got \"nan\""},
      {words_of({"run", "--timeout", "soon"}), "expected seconds, 0 or more, got \"soon\""},
      {words_of({"send", "t1", "x", "--timeout", "1e400"}), "got \"1e400\""},
      {words_of({"run", "--label", "=x"}),
       "invalid value '=x' for '--label <K=V>': expected key=value, got \"=x\""},
      {words_of({"run", "--label", "abc"}), "expected key=value, got \"abc\""},
      {words_of({"exec", "--env", "=x", "ls"}), "expected key=value, got \"=x\""},
      {words_of({"label", "t7", "x\"y"}),
       "invalid value 'x\"y' for '[K=V]...': expected key=value, got \"x\\\"y\""},
      {words_of({"update", "--version", "1.2"}),
       "invalid value '1.2' for '--version <X.Y.Z>': expected a release like 0.1.4, got \"1.2\""},
      {words_of({"update", "--version", "v0.1.4"}), "expected a release like 0.1.4, got \"v0.1.4\""},
      {words_of({"update", "--version", "0..4"}), "expected a release like 0.1.4, got \"0..4\""},
      // Choice words, matched exactly and listed in order.
      {words_of({"wait", "--children", "x"}),
       "error: invalid value 'x' for '--children <CHILDREN>'\n  [possible values: any, all]\n"},
      {words_of({"send", "t1", "x", "--if", "IDLE"}), "[possible values: idle, working]"},
      {words_of({"send", "t1", "x", "--if", "IDLE"}), "tip: a similar value exists: 'idle'"},
      // Flags take no value; values need one.
      {words_of({"--json=true"}),
       "error: unexpected value 'true' for '--json' found; no more were expected\n"},
      {words_of({"ls", "--all=1"}), "unexpected value '1' for '--all' found"},
      {words_of({"keep", "t7", "--off=yes"}), "unexpected value 'yes' for '--off' found"},
      {words_of({"ls", "--label"}), "a value is required for '--label <K=V>' but none was supplied"},
      {words_of({"file", "edit", "a", "--old", "-z", "--new", "y"}),
       "tip: to pass '-z' as the value, use '--old=-z'"},
      {words_of({"read", "t7", "--lines", "-1"}), "tip: to pass '-1' as the value, use '--lines=-1'"},
      {words_of({"read", "t7", "--lines=-1"}), "invalid value '-1' for '--lines <LINES>'"},
      {words_of({"attach", "--history", "x"}), "invalid value 'x' for '--history <HISTORY>'"},
      {words_of({"file", "read", "a", "--offset", "99999999999999999999"}),
       "invalid value '99999999999999999999'"},
      // Conflicts and repeats.
      {words_of({"run", "--parent", "t3", "--no-parent", "make"}),
       "error: the argument '--parent <PARENT>' cannot be used with '--no-parent'\n\n"
       "Usage: zc run --parent <PARENT> <ARGV>...\n"},
      {words_of({"run", "--no-parent", "--parent", "t3"}),
       "the argument '--no-parent' cannot be used with '--parent <PARENT>'"},
      {words_of({"run", "--name", "a", "--name", "b"}),
       "the argument '--name <NAME>' cannot be used multiple times"},
      {words_of({"run", "--bg", "--bg", "x"}), "the argument '--bg' cannot be used multiple times"},
      {words_of({"update", "--from", "f", "--version", "0.1.4"}),
       "the argument '--from <FILE>' cannot be used with '--version <X.Y.Z>'"},
      {words_of({"machine", "add", "vps", "--via", "ssh -p 2222 box"}),
       "the argument '<TARGET>' cannot be used with '--via <COMMAND>'"},
      // Missing words.
      {words_of({"keys"}),
       "error: the following required arguments were not provided:\n  <TERMINAL>\n  <KEYS>...\n\n"
       "Usage: zc keys <TERMINAL> <KEYS>...\n"},
      {words_of({"keys", "t7"}), "not provided:\n  <KEYS>...\n\nUsage: zc keys <TERMINAL> <KEYS>...\n"},
      {words_of({"label"}), "  <TERMINAL>\n"},
      {words_of({"keep"}), "  <TERMINAL>\n"},
      {words_of({"put", "t7"}), "  <FILE>\n"},
      {words_of({"send", "t3"}), "  <TEXT>\n"},
      {words_of({"exec"}), "  <ARGV>...\n"},
      {words_of({"exec", "-i"}), "  <ARGV>...\n"},
      {words_of({"file", "read"}), "  <PATH>\n"},
      {words_of({"file", "edit", "a", "--old", "x"}), "  --new <NEW>\n"},
      {words_of({"hold"}), "  --socket <SOCKET>\n"},
      {words_of({"machine", "add"}), "  <TARGET>\n"},
      {words_of({"machine", "rename", "kestrel"}), "  <NEW_NAME>\n"},
      {words_of({"machine", "rm"}), "  <MACHINE>\n"},
      // Words the command does not take.
      {words_of({"ls", "--frob"}),
       "error: unexpected argument '--frob' found\n\nUsage: zc ls [OPTIONS]\n\nFor more information, try "
       "'--help'.\n"},
      {words_of({"ls", "--al"}), "tip: a similar argument exists: '--all'"},
      {words_of({"ls", "--label", "a=1", "b=2"}), "unexpected argument 'b=2' found"},
      {words_of({"get", "t1", "t2"}), "unexpected argument 't2' found"},
      {words_of({"templates", "x"}), "unexpected argument 'x' found"},
      {words_of({"schema", "x"}), "unexpected argument 'x' found"},
      {words_of({"serve", "x"}), "unexpected argument 'x' found"},
      {words_of({"events", "t1"}), "unexpected argument 't1' found"},
      {words_of({"machine", "ls", "kestrel"}), "unexpected argument 'kestrel' found"},
      {words_of({"machine", "add", "vps", "--temporary"}), "unexpected argument '--temporary' found"},
      {words_of({"file", "write", "a", "b"}), "unexpected argument 'b' found"},
      {words_of({"get", "-x"}), "tip: to pass '-x' as a value, use '-- -x'"},
      // Before run's program, a word that begins with "-" is an option of run's or an error.
      {words_of({"run", "--nmae", "web", "sleep", "1"}),
       "error: unexpected argument '--nmae' found\n\n  tip: to pass '--nmae' as a value, use '-- --nmae'\n\n"
       "Usage: zc run"},
      {words_of({"run", "--nam", "web", "sleep", "1"}), "tip: a similar argument exists: '--name'"},
      {words_of({"run", "--bg", "-x", "foo"}), "unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'"},
      {words_of({"run", "--frob"}), "unexpected argument '--frob' found"},
      {words_of({"run", "--name", "web", "--frob=1", "sleep"}), "unexpected argument '--frob=1' found"},
      {words_of({"ls", "--version"}), "unexpected argument '--version' found"},
      {words_of({"frob"}),
       "error: unrecognized subcommand 'frob'\n\nUsage: zc [OPTIONS] [COMMAND]\n\nFor more information, try "
       "'--help'.\n"},
      {words_of({"lss"}), "tip: a similar subcommand exists: 'ls'"},
      {words_of({"file", "frob"}), "unrecognized subcommand 'frob'\n\nUsage: zc file [OPTIONS] <COMMAND>\n"},
      {words_of({"server", "--json"}), "a subcommand is required but one was not provided"},
      {words_of({"label", "t7", "a=\xff"}), "invalid UTF-8 was detected in one or more arguments"},
      {words_of({"wait", "--children", "a\xff"}),
       "invalid value 'a\xEF\xBF\xBD' for '--children <CHILDREN>'\n"},
  };
  for (const auto& c : cases) {
    const auto got = parse(c.words, false);
    // The error is read below, which needs a failed parse. An accepted line therefore ends the
    // whole test here, and the rows after it are not tried.
    ASSERT_FALSE(got.has_value()) << joined(c.words);
    // Help and version are also returned as errors, so a missing value alone doesn't prove that
    // the line was refused.
    EXPECT_EQ(got.error().kind, K::error) << joined(c.words);
    EXPECT_NE(got.error().report.find(c.contains), std::string::npos)
        << joined(c.words) << "\nwant: " << c.contains << "\ngot:  " << got.error().report;
  }
}

// A bare `file`, `server` or `machine` gets its help page as the report, but with the kind of an
// error, unlike the same page asked for with `--help`. Adding an option changes the answer:
// `server --json` is told that a subcommand is required.
TEST(GrammarParse, NestedCommandAloneIsItsHelpAsAnError) {
  for (const auto* name : {"file", "server", "machine"}) {
    const auto got = parse(words_of({name}), false);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().kind, ParseError::Kind::error) << name;
    EXPECT_NE(got.error().report.find(std::string("Usage: zc ") + name + " [OPTIONS] <COMMAND>"),
              std::string::npos)
        << got.error().report;
  }
  const auto server = parse(words_of({"server"}), false);
  // The page has no `error:` line. What stands before `Usage:` is the command's description, so
  // that becomes the one-line message.
  EXPECT_EQ(usage_error_text(server.error()), "Start, stop or inspect the core");
  // Subcommands without a description end right after their name, with no padding, so the line
  // feeds after `start`, `stop` and `status` are part of the check.
  EXPECT_NE(
      server.error().report.find("  start\n  stop\n  status\n  restart  Restart the core (e.g. after an "
                                 "update); programs keep running\n"),
      std::string::npos)
      << server.error().report;
}

TEST(GrammarParse, HelpAndVersion) {
  using K = ParseError::Kind;
  const auto version = parse(words_of({"--version"}), false);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().kind, K::version);
  // The number is spelled out here, so this line and the next must change together with the
  // version that `parse` prints.
  EXPECT_EQ(version.error().report, "zc 0.1.18\n");
  EXPECT_EQ(parse(words_of({"--json", "-V"}), false).error().report, "zc 0.1.18\n");

  // Help is found in several places: after a command, after other options of that command (`run
  // --bg --help`), and as the word `help` with an option before the command's name (`help --json
  // machine`). Missing arguments don't get in its way: `machine add --help` shows the page though
  // a bare `machine add` is refused.
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> contains;
    // Text that must not appear: hidden names such as `serve`, `hold` and `die-with-parent`, an
    // empty `[default: ]`, or the longer explanation that `wait -h` leaves to `wait --help`.
    std::vector<std::string> lacks;
  } cases[] = {
      {words_of({"--json", "--help"}),
       {"zorvan-core: a terminal runtime for coding agents\n\nUsage: zc [OPTIONS] [COMMAND]\n",
        "  run        Start a program, or a template by name with its task: zc run reviewer \"review "
        "src/x.rs\"\n",
        "  connect    Speak the protocol over stdin/stdout (`ssh box zc connect`)\n",
        "      --json     JSON output even in a terminal\n", "  -V, --version  Print version\n"},
       {"  serve\n", "  hold\n"}},
      {words_of({"run", "--help"}),
       {"Usage: zc run [OPTIONS] [ARGV]...\n",
        "  [ARGV]...  Program and arguments, or a template name and its task. With neither argv nor line: "
        "that "
        "machine's own shell\n",
        "--name <NAME>", "--timeout <TIMEOUT>",
        "Seconds before a wait checks in, leaving it running (default: config `wait_timeout`, else 180)\n"},
       {"die-with-parent", "--version"}},
      {words_of({"read", "-h"}),
       {"Print a terminal's screen and history\n",
        "  [TERMINAL]  The terminal: `t7`, a name, or `machine/t7`\n",
        "--lines <LINES>  Lines of history above the screen [default: 0]\n"},
       {"[default: ]"}},
      {words_of({"send", "--help"}),
       {"--if <STATUS>", "Only type if the status is exactly this [possible values: idle, working]"},
       {}},
      {words_of({"exec", "-h"}), {"  -i, --stdin ", "Feed what is piped into zc to its stdin\n"}, {}},
      {words_of({"machine", "add", "--help"}), {"Usage: zc machine add [OPTIONS] [TARGET]\n", "--temp "}, {}},
      {words_of({"file", "read", "--help"}),
       {"Print a text file, or lines of it (--offset, --limit)\n",
        "  <PATH>  The file: absolute, or from `cwd`\n"},
       {"A file here or on a machine"}},
      {words_of({"wait", "-h"}),
       {"Wait on children instead: all = until none is working, any = next news or a message to you "
        "[possible"},
       {"Startup idle"}},
      {words_of({"wait", "--help"}),
       {"          Wait on children instead: all = until none is working, any = next news or a message to "
        "you.\n\n"
        "          `all`: until none",
        "Without a launch task, idle still counts as stopped.\n"},
       {}},
      {words_of({"help", "--json", "machine"}),
       {"  add     Add a machine you reach with ssh: zc machine add vps\n"},
       {}},
      {words_of({"run", "--bg", "--help"}), {"Usage: zc run"}, {}},
      // The flag turns keeping off, and says so.
      {words_of({"keep", "--help"}),
       {"Usage: zc keep [OPTIONS] <TERMINAL>\n", "--off ",
        " Stop keeping it: a lost program is no longer replaced by a shell\n"},
       {"Keep this live terminal"}},
  };
  for (const auto& c : cases) {
    // Parsed with styling on, so that the check for escape characters below means something: help
    // pages stay plain even then, while refusals parsed this way do carry escapes.
    const auto got = parse(c.words, true);
    ASSERT_FALSE(got.has_value()) << joined(c.words);
    EXPECT_EQ(got.error().kind, K::help) << joined(c.words);
    EXPECT_EQ(got.error().report.find('\x1b'), std::string::npos) << joined(c.words);
    for (const auto& s : c.contains)
      EXPECT_NE(got.error().report.find(s), std::string::npos) << joined(c.words) << "\nwant: " << s << "\n"
                                                               << got.error().report;
    for (const auto& s : c.lacks)
      EXPECT_EQ(got.error().report.find(s), std::string::npos) << joined(c.words) << "\nlacks: " << s;
  }
  // After the program, --help is the program's.
  const auto run = parse(words_of({"run", "task", "--help"}), false);
  ASSERT_TRUE(run.has_value());
}

// The first word of each row of a help page's section.
std::vector<std::string> section_words(const std::string& page, std::string_view heading) {
  std::vector<std::string> out;
  // The line feed makes the heading match only where it ends its line. If the section is missing
  // the result is an empty list, which then fails the caller's comparison.
  size_t at = page.find(std::string(heading) + "\n");
  if (at == std::string::npos) return out;
  at = page.find('\n', at) + 1;
  // Rows are indented by at least two spaces, so the first blank or unindented line ends the
  // section.
  while (at < page.size() && page.compare(at, 2, "  ") == 0) {
    // Options without a short form are indented further, to line up with the long names of the
    // others, so all leading spaces are skipped. The word then runs to the next space or line
    // feed: `      --json     JSON output` gives `--json`, and `  -h, --help` gives `-h,` with its
    // comma.
    const size_t start = page.find_first_not_of(' ', at);
    out.push_back(page.substr(start, page.find_first_of(" \n", start) - start));
    // Steps past the row's line feed to the start of the next line, which counts on each row
    // ending in one.
    at = page.find('\n', at) + 1;
  }
  return out;
}

// The lists are compared whole, so adding, moving or hiding a command or option means changing the
// expected list as well.
TEST(GrammarHelp, ListsInDeclarationOrderWithoutHiddenOnes) {
  const auto top = parse(words_of({"--json", "--help"}), false).error().report;
  // `serve` and `hold` are left out as hidden, and `help` comes last, after the declared commands.
  EXPECT_EQ(section_words(top, "Commands:"),
            (std::vector<std::string>{"run",    "ls",        "get",    "kill",   "rm",        "label",
                                      "keep",   "send",      "wait",   "keys",   "interrupt", "attach",
                                      "read",   "put",       "exec",   "file",   "server",    "machine",
                                      "events", "templates", "update", "schema", "connect",   "help"}));
  const auto machine = parse(words_of({"machine", "--help"}), false).error().report;
  EXPECT_EQ(section_words(machine, "Commands:"),
            (std::vector<std::string>{"add", "ls", "login", "update", "rename", "rm", "help"}));
  const auto run = parse(words_of({"run", "--help"}), false).error().report;
  // The options shared with other commands, `--json` and help, follow run's own. `die-with-parent`
  // is accepted by run but hidden, so it's absent here.
  EXPECT_EQ(section_words(run, "Options:"),
            (std::vector<std::string>{"--name", "--cwd", "--on", "--label", "--parent", "--no-parent",
                                      "--no-notify", "--outlive-parent", "--rm", "--keep", "--bg",
                                      "--timeout", "--json", "-h,"}));
  // Only a command with a long help has two forms of its page.
  EXPECT_EQ(parse(words_of({"run", "-h"}), false).error().report, run);
  EXPECT_NE(parse(words_of({"wait", "-h"}), false).error().report,
            parse(words_of({"wait", "--help"}), false).error().report);
  // Hidden commands still parse and show their own page.
  const auto hold = parse(words_of({"hold", "--help"}), false);
  ASSERT_FALSE(hold.has_value());
  // A required option is spelled out in the usage line next to `[OPTIONS]`, so even a hidden
  // command's page shows what it can't run without.
  EXPECT_NE(hold.error().report.find("Usage: zc hold [OPTIONS] --socket <SOCKET>\n"), std::string::npos)
      << hold.error().report;
}

// Styling may add escapes to a report but must not change its words: the same command line, parsed
// plain and styled, has to cut to the same one-line message.
TEST(GrammarParse, StyledReportsCutToTheSameMessage) {
  const std::vector<std::string> lines[] = {
      words_of({"lss"}),
      words_of({"ls", "--al"}),
      words_of({"wait", "--children", "Any"}),
      words_of({"run", "--parent", "t3", "--no-parent"}),
      words_of({"keys"}),
      words_of({"read", "t7", "--lines", "-1"}),
      words_of({"--json=true"}),
      words_of({"get", "-x"}),
      words_of({"server", "--json"}),
  };
  for (const auto& words : lines) {
    const auto plain = parse(words, false);
    const auto styled = parse(words, true);
    ASSERT_FALSE(plain.has_value()) << joined(words);
    ASSERT_FALSE(styled.has_value()) << joined(words);
    // Shows that the styled report really holds escapes. Without this, the comparison of the two
    // messages would also pass if styling did nothing, and would prove nothing about stripping.
    EXPECT_NE(styled.error().report.find("\x1b["), std::string::npos) << joined(words);
    EXPECT_EQ(plain.error().report.find('\x1b'), std::string::npos) << joined(words);
    EXPECT_EQ(usage_error_text(styled.error()), usage_error_text(plain.error())) << joined(words);
  }
  // The report's lines are joined with single spaces, their indentation and the blank lines
  // between them dropped. For `lss`, the error line and the indented tip below it become one
  // sentence, and the usage part is gone. Lists of possible values or subcommands are kept, so the
  // short message still says what would be accepted.
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {words_of({"lss"}), "unrecognized subcommand 'lss' tip: a similar subcommand exists: 'ls'"},
      {words_of({"keys", "t7"}), "the following required arguments were not provided: <KEYS>..."},
      {words_of({"wait", "--children", "x"}),
       "invalid value 'x' for '--children <CHILDREN>' [possible values: any, all]"},
      {words_of({"run", "--timeout", "-1"}),
       "a value is required for '--timeout <TIMEOUT>' but none was supplied tip: to pass '-1' as the value, "
       "use "
       "'--timeout=-1'"},
      {words_of({"server", "--json"}),
       "a subcommand is required but one was not provided [subcommands: start, stop, "
       "status, restart]"},
  };
  // Each row must be a line that `parse` refuses, as its error is taken without checking first.
  for (const auto& c : cases)
    EXPECT_EQ(usage_error_text(parse(c.words, true).error()), c.want) << joined(c.words);
}

// Handwritten reports reach forms the parser's own may not show: CRLF line ends, a doubled
// `error:` prefix, and no-break (U+00A0) or ideographic (U+3000) spaces, which are trimmed like
// plain ones.
TEST(UsageErrorText, CutsTheReportToOneLine) {
  // A line starting with `Usage:` or `For more information` ends the message; it isn't just
  // skipped. In the last row `error: after` comes later and is lost, leaving `x`, and a report
  // that opens with `Usage:` gives an empty message.
  struct Case {
    std::string report, want;
  } cases[] = {
      {"error: unexpected argument '--frob' found\n\nUsage: zc ls [OPTIONS]\n\nFor more information, try "
       "'--help'.\n",
       "unexpected argument '--frob' found"},
      {"\x1b[1m\x1b[31merror:\x1b[0m invalid value 'x' for '--children <CHILDREN>'\r\n  [possible values: "
       "any, "
       "all]\r\n\r\nFor more information, try '\x1b[1m--help\x1b[0m'.\r\n",
       "invalid value 'x' for '--children <CHILDREN>' [possible values: any, all]"},
      {"error: error: twice\n", "twice"},
      {"Usage: zc server [OPTIONS] <COMMAND>\n\nCommands:\n  start\n", ""},
      {"error: a\n\xC2\xA0 tip: b \xE3\x80\x80\nUsage: zc\n  indented after usage\n", "a tip: b"},
      {"error: x\nFor more information, try '--help'.\nerror: after\n", "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(usage_error_text(ParseError{ParseError::Kind::error, c.report}), c.want) << c.report;
}

// Run's long options come first, in declaration order, then the top-level `json`.
// `die-with-parent` is listed although the help page hides it, so this list can't be taken from
// that page.
TEST(RunMergeOptions, RunAndTopLevelLongOptions) {
  std::string got;
  // Folds name, order and whether a value is taken into one string, so a single comparison covers
  // all three: `timeout` takes a value and adds `timeout= `, while the flag `bg` adds `bg `. The
  // space after each entry is why the expected text ends with one.
  for (const auto& o : run_merge_options()) got += o.name + (o.takes_value ? "=" : "") + " ";
  EXPECT_EQ(
      got,
      "name= cwd= on= label= parent= no-parent no-notify outlive-parent die-with-parent rm keep bg timeout= "
      "json ");
}

}  // namespace
}  // namespace zc::cli::grammar
