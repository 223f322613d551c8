/*
 * Checks the answer given for a started run, which carries one line for people and a JSON object
 * for programs. started_answer takes the summary that terminal_summary makes of the view and adds
 * "wait", "output" and "first_message" on top, each only when the view has it.
 */
#include <gtest/gtest.h>

#include "cli/run/started.hpp"
#include "cli/summary.hpp"

namespace zc::cli {
namespace {

// A text that is not JSON throws, which fails the test.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(StartedAnswer, SummaryWithTheRunsOwnMembers) {
  const json::Value view = parse(
      R"({"address":"t3","argv":["/usr/bin/make","-j"],"state":"live","labels":{},"cols":80,"rows":24,"pid":77})");
  const CommandOutput bare = started_answer(view);
  EXPECT_EQ(bare.text, "t3 started");
  // A view without those members must give exactly the plain summary, with no null placeholders
  // for them.
  EXPECT_EQ(bare.json, terminal_summary(view));
  EXPECT_EQ(bare.json.find("first_message"), nullptr);
  EXPECT_EQ(bare.json.find("wait"), nullptr);
  EXPECT_EQ(bare.json.find("output"), nullptr);

  json::Value waited = view;
  waited.set("wait", parse(R"({"terminal":"t3","reason":"exit","exit_code":3})"));
  waited.set("output", "hi");
  waited.set("first_message", parse(R"({"sent":false,"reason":"busy"})"));
  const CommandOutput full = started_answer(waited);
  EXPECT_EQ(full.text, "t3 started; first message NOT sent: busy");
  // The base is the summary of the view before the members were added, so the equality shows that
  // those three are the whole difference.
  json::Value want = terminal_summary(view);
  want.set("wait", *waited.find("wait"));
  want.set("output", "hi");
  want.set("first_message", *waited.find("first_message"));
  EXPECT_EQ(full.json, want);
  EXPECT_EQ(full.json.find("pid"), nullptr) << "only the summary of the view";

  // Members copied as they came, also when null or of another type.
  const CommandOutput odd = started_answer(parse(R"({"address":"t4","wait":null,"output":7})"));
  EXPECT_EQ(json::write(*odd.json.find("wait")), "null");
  EXPECT_EQ(json::write(*odd.json.find("output")), "7");
}

}  // namespace
}  // namespace zc::cli
