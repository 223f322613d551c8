/*
 * Checks the data behind the plain `zc` command: the hints added to the list for programs, the
 * picker rows that open a new shell, the parameters such a row turns into, and the views that put
 * these rows above the terminals. A row's target links the steps: new_shell_rows writes "" or
 * "+m1", and new_shell_params reads it back to decide where the shell starts. JSON results are
 * compared as written text, so key order counts.
 */
#include "cli/plain.hpp"

#include <gtest/gtest.h>

#include "cli/picker/views.hpp"

namespace zc::cli {
namespace {

// A text that does not parse fails the test but yields a default value, so the caller can go on
// without touching an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(PlainCommand, TheListForProgramsCarriesTheCommandHints) {
  // The old "commands" value is replaced, not kept or extended. The keys come out in alphabetical
  // order, whatever their order in the input.
  const json::Value answer = with_command_hints(parse(R"({"terminals":[],"commands":"old","machines":[]})"));
  EXPECT_EQ(json::write(answer),
            R"({"commands":["zc run <cmd>","zc ls","zc read <t>","zc attach <t>","zc --skill"],)"
            R"("machines":[],"terminals":[]})");
}

TEST(PlainCommand, NewShellRowsForConnectedKeptMachinesOnly) {
  const json::Value list = parse(R"({"machines":[
      {"name":"m1","state":"connected"},
      {"name":"m2","state":"connected","temporary":false},
      {"name":"m3","state":"connected","temporary":true},
      {"name":"m4","state":"connecting"},
      {"name":"m5","state":"unreachable"},
      {"name":"m6","state":"needs_login"},
      {"name":7,"state":"connected"},
      {"name":"m8","state":"Connected"},
      "m9"]})");
  const auto rows = new_shell_rows(list);
  // The row for a shell here, then m1 and m2. A missing "temporary" counts as false, the state
  // must match "connected" exactly, and entries whose name is no string or that are no objects are
  // skipped.
  ASSERT_EQ(rows.size(), 3u);
  const picker::Row here{.target = "",
                         .marker = "\x1b[36m+\x1b[39m",
                         .label = "new",
                         .line = "\x1b[2ma shell here\x1b[22m",
                         .detail = "a shell here",
                         .status = "",
                         .parent = std::nullopt};
  EXPECT_EQ(rows[0], here);
  const picker::Row there{.target = "+m1",
                          .marker = "\x1b[36m+\x1b[39m",
                          .label = "new on m1",
                          .line = "\x1b[2ma shell there, in its home\x1b[22m",
                          .detail = "a shell on m1",
                          .status = "",
                          .parent = std::nullopt};
  EXPECT_EQ(rows[1], there);
  EXPECT_EQ(rows[2].target, "+m2");

  // A missing list, a list of the wrong type and an answer that is no object all leave just the
  // row for a shell here.
  for (const char* none : {R"({})", R"({"machines":{}})", R"([])"})
    EXPECT_EQ(new_shell_rows(parse(none)).size(), 1u);
}

TEST(PlainCommand, NewShellParams) {
  const api::TextMap env{{"TERM", "xterm-256color"}};
  // An empty target means this machine: a missing shell gives an empty argv and a missing cwd
  // gives null. With "+m1" the plus is removed to form "on", and both the local shell and the
  // folder are left out, though they were given.
  struct Case {
    std::string target;
    std::optional<std::string> shell, cwd;
    std::string want;
  };
  const std::vector<Case> cases{
      // SHELL is one word, never split.
      {"", "/bin/zsh -l", "/home/p",
       R"({"argv":["/bin/zsh -l"],"cwd":"/home/p","env":{"TERM":"xterm-256color"}})"},
      {"", std::nullopt, std::nullopt, R"({"argv":[],"cwd":null,"env":{"TERM":"xterm-256color"}})"},
      // On a machine: no folder, the shell starts in its home.
      {"+m1", "/bin/bash", "/home/p", R"({"env":{"TERM":"xterm-256color"},"on":"m1"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write(new_shell_params(c.target, c.shell, c.cwd, env)), c.want);
}

TEST(PickerViews, ThreeOrdersEachWithTheRowsOnTop) {
  // The names run against the input order, so the check by name below cannot pass on unsorted
  // rows.
  const json::Value terminals = parse(R"([
      {"address":"t1","name":"b","state":"live","status":"idle","created_at":1,"last_activity":5},
      {"address":"t2","name":"a","state":"live","status":"working","created_at":2,"last_activity":9}])");
  // An object without machines gives a single top row, so each view holds that row plus the two
  // terminals.
  const auto top = new_shell_rows(json::Value::object());
  const auto views = picker::terminal_views(terminals.as_array(), top);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].label, "recent");
  EXPECT_EQ(views[1].label, "status");
  EXPECT_EQ(views[2].label, "name");
  for (const auto& v : views) {
    ASSERT_EQ(v.rows.size(), 3u) << v.label;
    EXPECT_EQ(v.rows[0], top[0]) << v.label;
  }
  // Sorted by name, a before b.
  EXPECT_EQ(views[2].rows[1].target, "t2");
  EXPECT_EQ(views[2].rows[2].target, "t1");
  // No terminals still gives three views, each with the rows on top alone.
  for (const auto& v : picker::terminal_views({}, top)) EXPECT_EQ(v.rows.size(), 1u);
}

}  // namespace
}  // namespace zc::cli
