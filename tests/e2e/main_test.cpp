/*
 * Runs zc with one word per call and checks exit code and both output streams: help words give 0
 * and text on standard output alone, the others 2 and a JSON error.
 */
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace {

TEST(Main, HelpWordsPrintTheUsageText) {
  zc::test::Env env;
  for (const char* word : {"-h", "help", "--help"}) {
    auto r = env.run({"zc", word});
    EXPECT_EQ(r.code, 0) << word;
    // Only the opening and closing lines are pinned; the text between may change freely.
    EXPECT_TRUE(r.out.starts_with("zc - run programs and coding agents in terminals that stay alive\n")) << word;
    EXPECT_TRUE(r.out.ends_with("Agent? Run: zc --skill\n")) << word;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Main, OtherWordsAreNotTheUsageText) {
  zc::test::Env env;
  // Matching is exact: a different case or an attached value is refused like an unknown word.
  for (auto args : std::vector<std::vector<std::string>>{{"zc", "HELP"}, {"zc", "--help=1"}, {"zc", "frob"}}) {
    auto r = env.run(args);
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_EQ(r.out, "");
    // Output is piped, so the error is one JSON line with kind usage.
    EXPECT_NE(r.err.find(R"("kind":"usage")"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(R"("hint":"see `zc --help`")"), std::string::npos) << r.err;
  }
}

}  // namespace
