// The launch's own rules: refused texts, size, working folder, identity, labels, parent and the
// spawn deadline.
#include <gtest/gtest.h>

#include <cstdlib>

#include "run/launch.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::run {
namespace {

// Checks the rules a run request meets on its way to a started program. Each test shapes an
// api::RunParams or a few plain values, hands them to one function of the launch code and compares
// the value returned, or the refusal's message, kind and code. Several tests are tables walked by
// a single loop, so a new rule there is usually a new row. The size test reuses one request and
// one configuration from step to step, so its order matters. The parent test alone needs a runtime
// with terminals in it.
TEST(LaunchTexts, NulBytesAndBadEnvNamesAreRefused) {
  // Texts with a NUL are built with an explicit length: from the literal alone std::string would
  // stop at the NUL and the row would test an ordinary text.
  struct {
    std::function<void(api::RunParams&)> shape;
    std::string message;  // empty: accepted
  } cases[] = {
      {[](api::RunParams&) {}, ""},
      {[](api::RunParams& p) { p.argv = {"a", std::string("b\0c", 3)}; }, "argv holds a NUL byte"},
      {[](api::RunParams& p) { p.cwd = std::string("/x\0", 3); }, "cwd holds a NUL byte"},
      {[](api::RunParams& p) { p.env = {{std::string("K\0", 2), "v"}}; }, "env holds a NUL byte"},
      {[](api::RunParams& p) { p.env = {{"K", std::string("v\0", 2)}}; }, "env holds a NUL byte"},
      {[](api::RunParams& p) { p.env = {{"", "v"}}; }, "env names must be non-empty and hold no ="},
      {[](api::RunParams& p) { p.env = {{"A=B", "v"}}; }, "env names must be non-empty and hold no ="},
      {[](api::RunParams& p) { p.env = {{"a", ""}}; }, ""},
  };
  for (const auto& c : cases) {
    api::RunParams p;
    // A valid argv is in place before the row's shape runs, so a refusal can come only from the
    // field that the row changes.
    p.argv = {"sh"};
    c.shape(p);
    auto r = check_texts(p);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().kind, "invalid_params");
      EXPECT_EQ(r.error().code, kInvalidParamsCode);
    }
  }
}

TEST(LaunchSize, GivenHeadlessOrRefused) {
  settings::config::Config config;
  api::RunParams p;
  // With neither a given size nor a headless setting the size is 200x120.
  EXPECT_EQ(*launch_size(p, config), (std::pair<uint16_t, uint16_t>{200, 120}));
  config.headless = "90x30";
  EXPECT_EQ(*launch_size(p, config), (std::pair<uint16_t, uint16_t>{90, 30}));
  config.headless = "bad";
  EXPECT_EQ(launch_size(p, config).error().kind, "config");
  // headless still holds "bad" here, so this also shows that a given size is used without the
  // setting being parsed. 2048 * 2048 is 4194304 cells, the largest product taken.
  p.size = api::InitialSize{2048, 2048};
  EXPECT_EQ(*launch_size(p, config), (std::pair<uint16_t, uint16_t>{2048, 2048})) << "exactly the limit";
  // Zero is tried on each side alone, as a check of only one side, or of the sum, would let the
  // other through.
  for (auto [cols, rows] : {std::pair{0, 5}, std::pair{5, 0}}) {
    p.size = api::InitialSize{static_cast<uint16_t>(cols), static_cast<uint16_t>(rows)};
    auto r = launch_size(p, config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "size.cols and size.rows must be at least 1");
    EXPECT_EQ(r.error().kind, "invalid_params");
  }
  // One more column gives 2049 * 2048 = 4196352 cells, so the limit is on the product and not on
  // either side.
  p.size = api::InitialSize{2049, 2048};
  EXPECT_EQ(launch_size(p, config).error().message, "size 2049x2048 is too large: at most 4194304 cells");
}

TEST(LaunchDir, CoreFolderOrHomeForAnotherMachine) {
  std::string here = platform::current_dir().value();
  const char* home = std::getenv("HOME");
  // The table builds strings from this pointer, which is undefined for a null one, so the test
  // stops here when HOME is unset.
  ASSERT_TRUE(home);
  // A caller written with a machine before the slash, as in box/t3, moves the base from the
  // current folder to HOME. A relative cwd is joined to that base; an absolute one is used as it
  // stands whoever calls.
  struct {
    std::optional<std::string> caller;
    std::optional<std::string> cwd;
    std::string expect;
  } cases[] = {
      {std::nullopt, std::nullopt, here},
      {"t3", "sub", here + "/sub"},
      {"t3", "/abs", "/abs"},
      {"box/t3", std::nullopt, home},
      {"box/t3", "sub", std::string(home) + "/sub"},
      {"box/review", "/abs", "/abs"},
  };
  for (const auto& c : cases) {
    api::RunParams p;
    p.caller = c.caller;
    p.cwd = c.cwd;
    EXPECT_EQ(launch_dir(p), c.expect) << c.caller.value_or("-") << " " << c.cwd.value_or("-");
  }
}

TEST(LaunchIdentity, ProgramAndVersionTrimmed) {
  EXPECT_EQ(identity_of({{"TERM_PROGRAM", "ghostty"}}), "ghostty");
  EXPECT_EQ(identity_of({{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "3.5"}}), "iTerm.app 3.5");
  // A version without a program stands alone, with no leading space.
  EXPECT_EQ(identity_of({{"TERM_PROGRAM_VERSION", "3.5"}}), "3.5");
  EXPECT_EQ(identity_of({}), "");
}

TEST(LaunchLabels, LastValueEmptyDroppedBadKeyRefused) {
  EXPECT_EQ(*launch_labels({{"a", "2"}, {"b", ""}}, "t1"), (api::TextMap{{"a", "2"}}));
  // Both keys are bad. The message names a=b although z= is written first, because the map is
  // walked in sorted order.
  EXPECT_EQ(launch_labels({{"z=", "1"}, {"a=b", "1"}}, "t1").error().message, "bad label key \"a=b\"") << "sorted order";
  EXPECT_EQ(launch_labels({{"", "1"}}, "t1").error().message, "bad label key \"\"");
  EXPECT_EQ(launch_labels({{"", "1"}}, "t1").error().kind, "invalid_params");
}

TEST(LaunchLabels, AtMostSixtyFourKiBOfKeysAndValues) {
  // With its one-byte key the pad takes 65531 bytes, which leaves 5. Key b with "1234" fills them
  // exactly and "12345" makes 65537. The zc.run row comes to 65531 + 6 + 1 = 65538, while a label
  // with an empty value adds neither its key nor its value.
  const std::string pad(65536 - 6, 'x');
  struct Case {
    const char* what;
    api::TextMap labels;
    bool taken;
  } cases[] = {
      {"exactly 64 KiB", {{"a", pad}, {"zc.run", ""}, {"b", "1234"}}, true},
      {"a dropped empty value counts nothing", {{"a", pad}, {"bb", ""}, {"b", "1234"}}, true},
      {"one byte past", {{"a", pad}, {"b", "12345"}}, false},
      {"the client's own label counts too", {{"a", pad}, {"zc.run", "1"}}, false},
  };
  for (const auto& c : cases) {
    auto r = launch_labels(c.labels, "t12");
    if (c.taken) {
      EXPECT_TRUE(r) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), RpcError::invalid_params("labels of t12 would take more than 64 KiB")) << c.what;
  }
}

// The text must be a number from end to end: "250ms" gives the default of 10000, not 250. Zero is
// a real value, and the largest 64-bit number is kept while one more falls back to the default.
TEST(SpawnWait, DecimalWithOptionalPlus) {
  struct {
    const char* text;
    uint64_t expect;
  } cases[] = {{nullptr, 10000}, {"", 10000},  {"+250", 250},   {"250", 250}, {"0", 0},
               {"250ms", 10000}, {"-1", 10000}, {"+", 10000},   {"1.5", 10000},
               {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 10000}};
  for (const auto& c : cases) EXPECT_EQ(spawn_wait_ms(c.text), c.expect) << (c.text ? c.text : "(unset)");
}

struct LaunchParent : test::RuntimeFixture {
  // Holds the runtime lock for the whole call, since launch_parent works on the locked state.
  Result<std::optional<std::string>> parent_of(const api::RunParams& p) {
    auto s = rt->lock();
    return launch_parent(*s, p, "core", "core-id");
  }
};

TEST_F(LaunchParent, Precedence) {
  uint32_t t1 = add();
  // Named and already finished: the table shows that such a terminal can still be a parent.
  uint32_t t2 = add([](runtime::Terminal& t) {
    t.name = "review";
    t.state = runtime::TerminalState::Finished;
  });
  std::string a1 = base::format_address(t1), a2 = base::format_address(t2);
  // An explicit parent beats no_parent, which beats the caller. A caller counts only in address
  // form, so "review" gives no parent as a caller but a2 as an explicit parent. An unknown caller
  // is passed over without an error.
  struct {
    std::function<void(api::RunParams&)> shape;
    std::optional<std::string> expect;
  } cases[] = {
      {[](api::RunParams&) {}, std::nullopt},
      {[&](api::RunParams& p) { p.caller = a1; }, a1},
      {[&](api::RunParams& p) { p.caller = a2; }, a2},
      {[&](api::RunParams& p) { p.caller = "t9"; }, std::nullopt},
      {[&](api::RunParams& p) { p.caller = "review"; }, std::nullopt},
      {[&](api::RunParams& p) { p.caller = a1; p.no_parent = true; }, std::nullopt},
      {[&](api::RunParams& p) { p.caller = "box/t3"; }, "box/t3"},
      {[&](api::RunParams& p) { p.caller = "box/review"; }, std::nullopt},
      {[&](api::RunParams& p) { p.parent = "review"; p.no_parent = true; p.caller = a1; }, a2},
      {[&](api::RunParams& p) { p.parent = "core/" + a1; }, a1},
  };
  for (const auto& c : cases) {
    api::RunParams p;
    c.shape(p);
    auto r = parent_of(p);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expect) << p.caller.value_or("-") << " " << p.parent.value_or("-");
  }
  // Unlike an unknown caller, an unknown explicit parent fails the launch, and no_parent does not
  // hide that.
  api::RunParams missing;
  missing.parent = "t9";
  missing.no_parent = true;
  auto r = parent_of(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "not_found");
}

}  // namespace
}  // namespace zc::run
