// The environment a started program sees, and the viewer facts a new terminal starts with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "runtime/display.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/shell.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::runtime {
namespace {

// Sets (or, with nullptr, unsets) a variable of this process for one test.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ComposeChildEnv, Table) {
  ScopedVar session("ZC_SESSION", nullptr);
  struct Case {
    const char* what;
    Env inherited;
    Env caller;
    Env expect;
  };
  const Env defaults{{"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}, {"TERM_PROGRAM", "ghostty"}};
  auto with = [&](Env extra) {
    Env e = defaults;
    for (auto& [k, v] : extra) e.insert_or_assign(k, v);
    return e;
  };
  Case cases[] = {
      {"nothing in, the three defaults out", {}, {}, defaults},
      {"inherited terminal, scope and runtime variables are dropped",
       {{"TERM", "screen"}, {"COLORTERM", "24bit"}, {"TERM_PROGRAM", "tmux"}, {"TERM_PROGRAM_VERSION", "3"},
        {"ZC_SCOPE", "0-x"}, {"ZC_RUNTIME", "1"}, {"ZC_TERMINAL_ID", "t9"}, {"HOME", "/h"}},
       {},
       with({{"HOME", "/h"}})},
      {"the socket and session of another core pass compose",
       {{"ZC_TERMINAL_SOCKET", "/other.sock"}, {"ZC_SESSION", "theirs"}},
       {},
       with({{"ZC_TERMINAL_SOCKET", "/other.sock"}, {"ZC_SESSION", "theirs"}})},
      {"names compare exactly: a caller PATH leaves an inherited Path",
       {{"Path", "/in"}, {"PATH", "/old"}},
       {{"PATH", "/new"}},
       with({{"Path", "/in"}, {"PATH", "/new"}})},
      {"a caller path leaves an inherited PATH", {{"PATH", "/in"}}, {{"path", "/x"}},
       with({{"PATH", "/in"}, {"path", "/x"}})},
      {"a lower-case term sits beside the default TERM", {}, {{"term", "vt100"}}, with({{"term", "vt100"}})},
      {"a caller TERM stays, COLORTERM still defaults", {}, {{"TERM", "dumb"}}, with({{"TERM", "dumb"}})},
      {"a caller COLORTERM stays", {}, {{"COLORTERM", "no"}}, with({{"COLORTERM", "no"}})},
      {"a caller TERM_PROGRAM and its version stay", {}, {{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "3.5"}},
       with({{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "3.5"}})},
      {"TERM_PROGRAM zorvan becomes ghostty without a version", {},
       {{"TERM_PROGRAM", "zorvan"}, {"TERM_PROGRAM_VERSION", "0.1"}}, defaults},
      {"a version without a program goes", {}, {{"TERM_PROGRAM_VERSION", "9"}}, defaults},
      {"a caller ZC_RUNTIME stays", {{"ZC_RUNTIME", "1"}}, {{"ZC_RUNTIME", "2"}}, with({{"ZC_RUNTIME", "2"}})},
      {"without a core session the caller's stays", {}, {{"ZC_SESSION", "mine"}}, with({{"ZC_SESSION", "mine"}})},
  };
  for (const Case& c : cases) EXPECT_EQ(compose_child_env(c.inherited, c.caller), c.expect) << c.what;
}

TEST(ComposeChildEnv, TheCoreSessionWinsOverTheCallers) {
  ScopedVar session("ZC_SESSION", "work");
  Env out = compose_child_env({{"ZC_SESSION", "inherited"}}, {{"ZC_SESSION", "caller"}});
  EXPECT_EQ(out.at("ZC_SESSION"), "work");
  EXPECT_EQ(compose_child_env({}, {}).size(), 4u);
}

TEST(ComposeChildEnv, ACoreSessionThatIsNoTextIsIgnored) {
  ScopedVar session("ZC_SESSION", "bad\xff");
  EXPECT_EQ(compose_child_env({}, {{"ZC_SESSION", "caller"}}).at("ZC_SESSION"), "caller");
  EXPECT_FALSE(compose_child_env({}, {}).contains(std::string_view("ZC_SESSION")));
}

struct TerminalEnv : test::RuntimeFixture {};

TEST_F(TerminalEnv, AddsTheIdentityVariablesAndANewScopeEachTime) {
  Env in{{"ZC_TERMINAL_ID", "t1"}, {"ZC_TERMINAL_SOCKET", "/elsewhere"}, {"ZC_SCOPE", "0-old"}, {"PWD", "/old"},
         {"KEEP", "1"}};
  auto [env, scope] = terminal_env(*rt, 7, "rel/dir", in);
  EXPECT_EQ(env.at("ZC_TERMINAL_ID"), "t7");
  EXPECT_EQ(env.at("ZC_TERMINAL_SOCKET"), rt->paths.socket);
  EXPECT_EQ(env.at("PWD"), "rel/dir");
  EXPECT_EQ(env.at("KEEP"), "1");
  EXPECT_EQ(env.at("ZC_SCOPE"), scope);
  EXPECT_EQ(env.size(), 5u);
  EXPECT_TRUE(std::regex_match(scope, std::regex("^0-[0-9a-f]{32}$"))) << scope;
  auto [again, second] = terminal_env(*rt, 7, "rel/dir", in);
  EXPECT_NE(second, scope);
}

TEST(HeadlessSize, Table) {
  struct {
    std::optional<std::string> setting;
    std::optional<std::pair<uint16_t, uint16_t>> expect;
  } cases[] = {
      {std::nullopt, std::pair<uint16_t, uint16_t>{200, 120}},
      {"80x24", std::pair<uint16_t, uint16_t>{80, 24}},
      {" +100 x 40 ", std::pair<uint16_t, uint16_t>{100, 40}},
      {"65535x1", std::pair<uint16_t, uint16_t>{65535, 1}},
      {"80X24", std::nullopt},
      {"80x", std::nullopt},
      {"x24", std::nullopt},
      {"0x24", std::nullopt},
      {"65536x1", std::nullopt},
      {"80x24x2", std::nullopt},
      {"-1x5", std::nullopt},
      {"8 0x24", std::nullopt},
  };
  for (const auto& c : cases) {
    base::config::Config config;
    config.headless = c.setting;
    auto got = headless_size(config);
    if (c.expect) {
      ASSERT_TRUE(got) << *c.setting;
      EXPECT_EQ(*got, *c.expect);
    } else {
      ASSERT_FALSE(got) << *c.setting;
      EXPECT_EQ(got.error().kind, "config");
      EXPECT_EQ(got.error().message, "headless " + *c.setting + ": use COLSxROWS, like \"200x120\"");
      EXPECT_EQ(got.error().hint, "fix ~/.config/zorvan-core/config.toml");
    }
  }
}

TEST(ParseHexColor, Table) {
  EXPECT_EQ(parse_hex_color("#0a1B2f"), (vt::Rgb{0x0a, 0x1b, 0x2f}));
  for (const char* bad : {"", "#", "0a1b2f0", "#0a1b2", "#0a1b2f0", "#0g1b2f", " #0a1b2f"}) {
    EXPECT_FALSE(parse_hex_color(std::string(bad))) << bad;
  }
  EXPECT_FALSE(parse_hex_color(std::nullopt));
}

TEST(ShellCommand, ConfiguredListOrTheUsersShell) {
  base::config::Config config;
  config.shell = std::vector<std::string>{"nu", "", "-l"};
  EXPECT_EQ(*shell_command(config), config.shell);
  for (auto bad : {std::vector<std::string>{}, std::vector<std::string>{"", "x"}}) {
    config.shell = bad;
    auto r = shell_command(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "config");
    EXPECT_EQ(r.error().message, "shell: give an executable and optional arguments, like [\"nu\"]");
    EXPECT_EQ(r.error().hint, "fix ~/.config/zorvan-core/config.toml");
  }
  config.shell.reset();
  {
    ScopedVar shell("SHELL", "/opt/fish");
    EXPECT_EQ(*shell_command(config), std::vector<std::string>{"/opt/fish"});
  }
  ScopedVar shell("SHELL", "");
  auto fallback = shell_command(config);
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->size(), 1u);
  EXPECT_EQ(fallback->front().front(), '/');
}

}  // namespace
}  // namespace zc::runtime
