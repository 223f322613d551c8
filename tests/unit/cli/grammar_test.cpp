/*
 * Checks that well-formed command lines are read into the `Cli` value they stand for, from bare
 * `zc` down to nested subcommands. One table pairs the words of a line with the wanted result, and
 * one loop parses each row and compares. `words_of` puts "zc" in front, as in a real argument
 * list, and `cli` wraps a command, its arguments and an optional JSON flag into the wanted value.
 * No row depends on another, so a new form of a command needs just one more row.
 */
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include "unit/cli/grammar_expect.hpp"
#include "unit/cli/grammar_words.hpp"

namespace zc::cli::grammar {
namespace {

// A row names the fields its words decide and leaves the rest at the record's defaults, so
// changing a default changes what rows expect. Repeated options follow two rules: labels and
// environment entries are keyed and the last value of a key wins, while `--old` and `--new` pile
// up in the order typed. So `--label k=1 --label k=2` ends as k=2, but `--old x --old=-z` ends as
// the two texts x and -z.
TEST(GrammarParse, GoodCommandLines) {
  api::SendParams send_plain{.terminal = "t3", .text = "hello"};
  // The `--` lets the text begin with a dash: in `t3 -- -x` the last word is taken as text, not as
  // an option. The timeout must come out as a set value of 0.0, since a timeout left out is a
  // different state from zero seconds.
  api::SendParams send_all{.terminal = "t3",
                           .text = "-x",
                           .force = true,
                           .only_if = api::IdleOrWorking::Working,
                           .wait = true,
                           .timeout = 0.0};
  // The first word after `keys` is the terminal and the rest are key names in the order typed, so
  // `keys t7 esc enter` gives t7 and two keys.
  api::KeysParams keys{.terminal = "t7", .keys = {"esc", "enter"}};
  // Parsing keeps the file name as typed and the row needs no ./shot.png on disk. `data` stays
  // unset here, because `with_file_data` fills it in a separate step.
  api::PutParams put{.terminal = "t7", .name = "./shot.png"};

  // For `run` and `exec`, the program's first word ends option reading, and what follows belongs
  // to the program even if it looks like an option. In `run ls --name x` the name stays unset and
  // argv gets three words, while `run --name web npm start` sets the name and argv gets two. A
  // `--` before the program is dropped as a marker; one after it, as in `run make -- x --json`,
  // stays in argv, and that `--json` does not turn on JSON output.
  struct Case {
    // The whole argument list with "zc" at index 0, handed to `parse` as it stands. The strings
    // hold raw bytes, so the 0xff in the `--from` path, which is not valid UTF-8, reaches the
    // parser unchanged.
    std::vector<std::string> words;
    // Designated initializers must follow the order in which members are declared, so reordering a
    // record means reordering its rows. Numbers are wanted in converted form, `--lines +50` as 50,
    // but the release 00.01.004 stays text with its leading zeros.
    Cli want;
  } cases[] = {
      {words_of({}), Cli{}},
      {words_of({"--json"}), Cli{.json = true}},
      // run: trailing argv, options only before the program, `--` ending them.
      {words_of({"run"}), cli(Cmd::run, RunArgs{})},
      {words_of({"run", "--bg", "make", "--rm"}),
       cli(Cmd::run, RunArgs{.params = {.argv = {"make", "--rm"}}, .bg = true})},
      {words_of({"run", "--name", "web", "--", "npm", "start"}),
       cli(Cmd::run, RunArgs{.params = {.argv = {"npm", "start"}, .name = "web"}})},
      {words_of({"run", "--name", "web", "npm", "start"}),
       cli(Cmd::run, RunArgs{.params = {.argv = {"npm", "start"}, .name = "web"}})},
      {words_of({"run", "ls", "--name", "x"}),
       cli(Cmd::run, RunArgs{.params = {.argv = {"ls", "--name", "x"}}})},
      // A program whose name begins with "-" comes after "--"; before the program such a word is an
      // option (an unknown one is refused), after it the program's.
      {words_of({"run", "--", "-x", "foo"}), cli(Cmd::run, RunArgs{.params = {.argv = {"-x", "foo"}}})},
      {words_of({"run", "--bg", "--", "--frob", "--bg"}),
       cli(Cmd::run, RunArgs{.params = {.argv = {"--frob", "--bg"}}, .bg = true})},
      {words_of({"run", "sleep", "--nmae", "-x", "--"}),
       cli(Cmd::run, RunArgs{.params = {.argv = {"sleep", "--nmae", "-x", "--"}}})},
      {words_of({"run", "make", "--", "x", "--json"}),
       cli(Cmd::run, RunArgs{.params = {.argv = {"make", "--", "x", "--json"}}})},
      {words_of({"run", "--json", "make"}), cli(Cmd::run, RunArgs{.params = {.argv = {"make"}}}, true)},
      {words_of({"run", "--label", "k=1", "--label", "k=2", "--label", "a=b=c", "--label", "e=", "x"}),
       cli(Cmd::run, RunArgs{.params = {.argv = {"x"}, .labels = {{"k", "2"}, {"a", "b=c"}, {"e", ""}}}})},
      {words_of({"run", "--cwd=/tmp", "--on", "vps", "--parent", "t3", "--no-notify", "--outlive-parent",
                 "--die-with-parent", "--keep", "--rm", "--timeout", "1.5", "sh"}),
       cli(Cmd::run, RunArgs{.params = {.argv = {"sh"},
                                        .cwd = "/tmp",
                                        .on = "vps",
                                        .parent = "t3",
                                        .no_notify = true,
                                        .outlive_parent = true,
                                        .die_with_parent = true,
                                        .rm = true,
                                        .keep = true,
                                        .timeout = 1.5}})},
      {words_of({"run", "--no-parent", "--timeout=0", "x"}),
       cli(Cmd::run, RunArgs{.params = {.argv = {"x"}, .no_parent = true, .timeout = 0.0}})},
      // --json anywhere before a trailing list, at every depth.
      {words_of({"--json", "ls"}), cli(Cmd::ls, ListArgs{}, true)},
      {words_of({"ls", "--json"}), cli(Cmd::ls, ListArgs{}, true)},
      {words_of({"--json", "ls", "--json"}), cli(Cmd::ls, ListArgs{}, true)},
      {words_of({"file", "read", "--json", "notes.txt"}),
       cli(Cmd::file, FileCommand{api::FileReadParams{.at = {.path = "notes.txt"}}}, true)},
      {words_of({"ls", "--all", "--label", "a=1", "--label", "b=2"}),
       cli(Cmd::ls, ListArgs{.all = true, .labels = {{"a", "1"}, {"b", "2"}}})},
      {words_of({"ls", "--label", "a=1", "--label", "b=", "--label", "a=2", "--label", "c=x=y"}),
       cli(Cmd::ls, ListArgs{.labels = {{"a", "2"}, {"b", ""}, {"c", "x=y"}}})},
      // Terminals left out are the empty text.
      {words_of({"get"}), cli(Cmd::get, TerminalArgs{})},
      {words_of({"get", "t7"}), cli(Cmd::get, TerminalArgs{.terminal = "t7"})},
      {words_of({"kill", "box/t2"}), cli(Cmd::kill, TerminalArgs{.terminal = "box/t2"})},
      {words_of({"rm"}), cli(Cmd::rm, TerminalArgs{})},
      {words_of({"label", "t7"}), cli(Cmd::label, LabelArgs{.terminal = "t7"})},
      // A key given twice keeps its last value.
      {words_of({"label", "t7", "a=1", "b=", "a=2", "c=x=y"}),
       cli(Cmd::label, LabelArgs{.terminal = "t7", .labels = {{"a", "2"}, {"b", ""}, {"c", "x=y"}}})},
      {words_of({"keep", "t7"}), cli(Cmd::keep, KeepArgs{.terminal = "t7", .keep = true})},
      {words_of({"keep", "t7", "--off"}), cli(Cmd::keep, KeepArgs{.terminal = "t7", .keep = false})},
      {words_of({"send", "t3", "hello"}), cli(Cmd::send, send_plain)},
      {words_of({"send", "--force", "--if", "working", "--wait", "--timeout", "0", "t3", "--", "-x"}),
       cli(Cmd::send, send_all)},
      {words_of({"wait"}), cli(Cmd::wait, api::WaitParams{})},
      {words_of({"wait", "--children", "any"}),
       cli(Cmd::wait, api::WaitParams{.children = api::Children::Any})},
      {words_of({"wait", "t2", "--children=all", "--output", "ready now", "--timeout", "2.5"}),
       cli(Cmd::wait,
           api::WaitParams{
               .terminal = "t2", .children = api::Children::All, .output = "ready now", .timeout = 2.5})},
      {words_of({"keys", "t7", "esc", "enter"}), cli(Cmd::keys, keys)},
      {words_of({"interrupt"}), cli(Cmd::interrupt, api::InterruptParams{})},
      {words_of({"interrupt", "t1", "--timeout", "3"}), cli(Cmd::interrupt, api::InterruptParams{"t1", 3.0})},
      {words_of({"attach"}), cli(Cmd::attach, AttachArgs{})},
      {words_of({"attach", "t3", "--history", "200", "--observe"}),
       cli(Cmd::attach, AttachArgs{.terminal = "t3", .observe = true, .history = 200})},
      {words_of({"read", "t7"}), cli(Cmd::read, ReadArgs{.terminal = "t7"})},
      {words_of({"read", "t7", "--lines", "+50"}), cli(Cmd::read, ReadArgs{.terminal = "t7", .lines = 50})},
      {words_of({"put", "t7", "./shot.png"}), cli(Cmd::put, put)},
      {words_of({"exec", "--on", "kestrel", "ls", "-la"}),
       cli(Cmd::exec, ExecArgs{.params = {.argv = {"ls", "-la"}, .on = "kestrel"}})},
      {words_of({"exec", "ls", "--on", "kestrel"}),
       cli(Cmd::exec, ExecArgs{.params = {.argv = {"ls", "--on", "kestrel"}}})},
      // exec's program may begin with "-" even before "--".
      {words_of({"exec", "-x", "foo"}), cli(Cmd::exec, ExecArgs{.params = {.argv = {"-x", "foo"}}})},
      {words_of({"exec", "-i", "--env", "A=1", "--env", "A=", "--env", "B=b=c", "--cwd", "/", "--timeout",
                 "9", "cat", "-i"}),
       cli(Cmd::exec,
           ExecArgs{.params =
                        {.argv = {"cat", "-i"}, .cwd = "/", .env = {{"A", ""}, {"B", "b=c"}}, .timeout = 9.0},
                    .stdin = true})},
      {words_of({"file", "read", "notes.txt", "--on", "kestrel", "--cwd", "/tmp", "--offset", "0", "--limit",
                 "5"}),
       cli(Cmd::file,
           FileCommand{api::FileReadParams{
               .at = {.path = "notes.txt", .on = "kestrel", .cwd = "/tmp"}, .offset = 0, .limit = 5}})},
      {words_of({"file", "write", "out.txt"}),
       cli(Cmd::file, FileCommand{api::FileWriteParams{.at = {.path = "out.txt"}}})},
      {words_of({"file", "edit", "a.c", "--old", "x", "--new", "y", "--old=-z", "--new", ""}),
       cli(Cmd::file, FileCommand{FileEditArgs{
                          .at = {.path = "a.c"}, .old_texts = {"x", "-z"}, .new_texts = {"y", ""}}})},
      {words_of({"server", "start"}), cli(Cmd::server, ServerCommand::start)},
      {words_of({"server", "stop"}), cli(Cmd::server, ServerCommand::stop)},
      {words_of({"server", "status", "--json"}), cli(Cmd::server, ServerCommand::status, true)},
      {words_of({"server", "restart"}), cli(Cmd::server, ServerCommand::restart)},
      {words_of({"machine", "add", "vps"}),
       cli(Cmd::machine, MachineCommand{api::MachineAddParams{.target = "vps"}})},
      {words_of({"machine", "add", "--via", "fly ssh console -a app --pty=false -C", "--name", "kestrel"}),
       cli(Cmd::machine, MachineCommand{api::MachineAddParams{.via = "fly ssh console -a app --pty=false -C",
                                                              .name = "kestrel"}})},
      {words_of({"machine", "add", "--temp", "--install", "vps", "--session", "s1"}),
       cli(Cmd::machine, MachineCommand{api::MachineAddParams{
                             .target = "vps", .temporary = true, .install = true, .session = "s1"}})},
      {words_of({"machine", "ls"}), cli(Cmd::machine, MachineCommand{MachineLs{}})},
      {words_of({"machine", "login", "box"}), cli(Cmd::machine, MachineCommand{MachineLogin{{"box"}}})},
      {words_of({"machine", "update", "box"}), cli(Cmd::machine, MachineCommand{MachineUpdate{{"box"}}})},
      {words_of({"machine", "rename", "kestrel", "heron"}),
       cli(Cmd::machine, MachineCommand{api::MachineRenameParams{"kestrel", "heron"}})},
      {words_of({"machine", "rm", "box"}), cli(Cmd::machine, MachineCommand{MachineRm{{"box"}}})},
      {words_of({"events"}), cli(Cmd::events, EventsArgs{})},
      {words_of({"events", "--terminal", "t1", "--children-of", "t2", "--label", "a=1", "--label", "b=2",
                 "--label", "a=3"}),
       cli(Cmd::events,
           EventsArgs{.terminal = "t1", .children_of = "t2", .labels = {{"a", "3"}, {"b", "2"}}})},
      {words_of({"templates"}), cli(Cmd::templates, std::monostate{})},
      {words_of({"update"}), cli(Cmd::update, UpdateArgs{})},
      {words_of({"update", "--force"}), cli(Cmd::update, UpdateArgs{.force = true})},
      {words_of({"update", "--version", "00.01.004"}), cli(Cmd::update, UpdateArgs{.version = "00.01.004"})},
      {words_of({"update", "--from", "/tmp/zc\xff"}), cli(Cmd::update, UpdateArgs{.from = "/tmp/zc\xff"})},
      {words_of({"schema"}), cli(Cmd::schema, std::monostate{})},
      {words_of({"connect"}), cli(Cmd::connect, ConnectArgs{})},
      {words_of({"connect", "--session", "work"}), cli(Cmd::connect, ConnectArgs{.session = "work"})},
      {words_of({"serve"}), cli(Cmd::serve, std::monostate{})},
      {words_of({"hold", "--socket", "/run/h.sock"}), cli(Cmd::hold, HoldArgs{.socket = "/run/h.sock"})},
  };
  for (const auto& c : cases) {
    // A bad line is reported through the return value, which holds either a `Cli` or an error with
    // a `report` text, so it has to be tested before it is read.
    const auto got = parse(c.words, false);
    // An assertion, not an expectation, because the next line dereferences the result. It leaves
    // the test at the first refused row, so later rows go untried. The report is streamed only
    // when the check fails, which is when there is an error to read.
    ASSERT_TRUE(got.has_value()) << joined(c.words) << "\n" << got.error().report;
    // A mismatch is recorded and the loop goes on, so one run can show several wrong rows. The
    // message gives the line as typed, which is enough to find its row.
    EXPECT_TRUE(same(*got, c.want)) << joined(c.words);
  }
}

}  // namespace
}  // namespace zc::cli::grammar
