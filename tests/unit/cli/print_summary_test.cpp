/*
 * Checks how full terminal and machine views shrink to short JSON summaries, and how a machine's
 * state and age become a phrase. Most cases are rows of a table: the input goes through the shared
 * parse helper, one function runs, and the written result is compared. Where the expected JSON
 * takes the same parse and write round trip, its spacing and key order do not matter. Where it is
 * a plain literal, it has to match json::write exactly, with object keys in sorted order.
 */
#include "cli/summary.hpp"

#include <gtest/gtest.h>

#include "print_support.hpp"

namespace zc::cli {
namespace {

using test::parse;

// The agent comes from status.app when that is text, otherwise from the part of argv[0] after its
// last slash, so "/usr/bin/vim" gives "vim". The agent key is there in each case, even for a null
// view, while other keys appear just when they hold a usable value.
TEST(TerminalSummary, KeepsTheFactsACallerActsOn) {
  struct Case {
    const char* view;
    const char* want;
  } cases[] = {
      // A live plain program: null fields and unknown keys are dropped, no status key.
      {R"({"address":"t1","name":null,"template":null,"parent":"t0","state":"running","turn":"idle",
          "exit_code":null,"signal":null,"reason":null,"cwd":"/tmp","argv":["/usr/bin/vim","x"],
          "labels":{},"pid":42,"status":null})",
       R"({"address":"t1","agent":"vim","cwd":"/tmp","parent":"t0","state":"running","turn":"idle"})"},
      // A finished one keeps exit_code 0 with its type; a reported app wins over argv.
      {R"({"address":"t2","name":"w","state":"exited","exit_code":0,"signal":"SIGTERM","reason":"done",
          "template":"claude","argv":["bash"],"status":{"state":"working","app":"claude"},
          "labels":{"where":"repo"}})",
       R"({"address":"t2","agent":"claude","exit_code":0,"name":"w","reason":"done","signal":"SIGTERM",
          "state":"exited","status":"working","template":"claude","where":"repo"})"},
      // A backslash is not a separator; an empty app is still the app; an empty where is no where.
      {R"({"argv":["C:\\tools\\agent.exe"],"labels":{"where":""}})", R"({"agent":"C:\\tools\\agent.exe"})"},
      {R"({"argv":["/bin/sh"],"status":{"app":""}})", R"({"agent":""})"},
      {R"({"argv":["/opt/dir/"]})", R"({"agent":""})"},
      {R"({"argv":[]})", R"({"agent":""})"},
      {R"({"argv":[7,"x"]})", R"({"agent":""})"},
      {R"({"address":"t3"})", R"({"address":"t3","agent":""})"},
      // Odd shapes: a status without text state, labels that are not an object, a non-object view.
      {R"({"status":{"state":3},"labels":["where"],"argv":"sh"})", R"({"agent":""})"},
      {R"("t1")", R"({"agent":""})"},
      {R"(null)", R"({"agent":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(terminal_summary(parse(c.view))), json::write(parse(c.want))) << c.view;
}

// The argument is a pointer, so the result of a lookup that found nothing can be passed straight
// in: null and a value that is not an array both give an empty array.
TEST(TerminalSummary, ListsFollowTheArrayOrder) {
  const json::Value list = parse(R"([{"address":"t2"},{"address":"t1","argv":["a/b"]}])");
  EXPECT_EQ(json::write(terminal_summaries(&list)), R"([{"address":"t2","agent":""},{"address":"t1","agent":"b"}])");
  EXPECT_EQ(json::write(terminal_summaries(nullptr)), "[]");
  const json::Value not_array = parse(R"({"address":"t1"})");
  EXPECT_EQ(json::write(terminal_summaries(&not_array)), "[]");
}

// A null "why" and the unlisted "host" are dropped, and the second machine gets no state because
// it had none.
TEST(MachineSummary, CopiesOnlyPresentFields) {
  const json::Value machines =
      parse(R"([{"name":"box","state":"connected","since_ms":5,"why":null,"host":"h"},{"name":"b2","why":"x"}])");
  EXPECT_EQ(json::write(machine_summaries(machines)),
            R"([{"name":"box","since_ms":5,"state":"connected"},{"name":"b2","why":"x"}])");
}

// The age is now minus since_ms, rounded down to one unit: 10,000,000 - 9,910,000 is 90 s, shown
// as 1m, and 59,999 ms is still 59s. A start in the future counts as 0s; a negative or text
// since_ms leaves the age out. needs_login and needs_update replace the reason with a command to
// run, with "?" for a name that is not text.
TEST(MachineStatePhrase, ByStateAndAge) {
  constexpr uint64_t now = 10'000'000;
  struct Case {
    const char* machine;
    uint64_t now;
    const char* want;
  } cases[] = {
      {R"({"name":"box","state":"unreachable","since_ms":9910000,"why":"timed out"})", now,
       "unreachable for 1m (timed out)"},
      {R"({"state":"connecting","since_ms":9940001})", now, "connecting for 59s"},
      {R"({"state":"connecting","since_ms":6400000})", now, "connecting for 1h"},
      {R"({"state":"connecting","since_ms":0})", now, "connecting for 2h"},
      {R"({"state":"connecting","since_ms":20000000})", now, "connecting for 0s"},
      {R"({"state":"connecting","since_ms":-5,"why":7})", now, "connecting"},
      {R"({"state":"connecting","since_ms":"9"})", now, "connecting"},
      {R"({"name":"box","state":"needs_login","since_ms":9995000,"why":"denied"})", now,
       "needs login for 5s: set up its SSH keys, then zc machine login box"},
      {R"({"state":"needs_login"})", now, "needs login: set up its SSH keys, then zc machine login ?"},
      {R"({"name":"box","state":"needs_update","since_ms":1,"why":"old"})", now,
       "needs an zc update: zc machine update box"},
      {R"({"name":7,"state":"needs_update"})", now, "needs an zc update: zc machine update ?"},
      {R"({"name":"box","state":null,"why":"x"})", now, "?"},
      {R"({"name":"box"})", now, "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_state_phrase(parse(c.machine), c.now), c.want) << c.machine;
}

// Just the unit is checked, because the number of hours grows with the clock.
TEST(MachineStatePhrase, MeasuresAgainstTheWallClock) {
  // since_ms of 0 is decades ago: hours, however long the test takes.
  EXPECT_TRUE(machine_state_phrase(parse(R"({"state":"up","since_ms":0})")).ends_with("h"));
}

}  // namespace
}  // namespace zc::cli
