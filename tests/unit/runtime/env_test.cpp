// The environment a started program sees, and the shell a terminal gets when nothing else is named.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/lifecycle.hpp"
#include "runtime/shell.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scope_token.hpp"

namespace zc::runtime {
namespace {

// Sets (or, with nullptr, unsets) a variable of this process for one test.
class ScopedVar {
 public:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  ScopedVar(const char* name, const char* value) : name_(name) {
    // Copied before the change, since setenv and unsetenv may invalidate what getenv returned. A
    // variable that was not set leaves old_ empty, which differs from one set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was set to "" comes back as "", and one that was unset is unset again.
  ~ScopedVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ComposeChildEnv, Table) {
  // compose_child_env reads this variable from the test process, so a session in the developer's
  // shell would otherwise turn up in the rows' results.
  ScopedVar session("ZC_SESSION", nullptr);
  struct Case {
    const char* what;
    Env inherited;
    Env caller;
    Env expect;
  };
  const Env defaults{{"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}, {"TERM_PROGRAM", "ghostty"}};
  // Expected values are the defaults with `extra` on top, names compared exactly: {"TERM", "dumb"}
  // replaces a default and leaves three entries, while {"term", "vt100"} adds a fourth.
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
  // A failed EXPECT_EQ does not stop the loop, so later rows still run and `what` names the one
  // that failed.
  for (const Case& c : cases) EXPECT_EQ(compose_child_env(c.inherited, c.caller), c.expect) << c.what;
}

TEST(ComposeChildEnv, TheCoreSessionWinsOverTheCallers) {
  // The process's own value beats both the inherited and the caller's one.
  ScopedVar session("ZC_SESSION", "work");
  Env out = compose_child_env({{"ZC_SESSION", "inherited"}}, {{"ZC_SESSION", "caller"}});
  EXPECT_EQ(out.at("ZC_SESSION"), "work");
  // Three defaults plus ZC_SESSION=work, which is added even when both inputs are empty.
  EXPECT_EQ(compose_child_env({}, {}).size(), 4u);
}

TEST(ComposeChildEnv, ACoreSessionThatIsNoTextIsIgnored) {
  // The byte 0xff cannot occur in UTF-8. Such a value counts as unset: the caller's entry stays,
  // and without one no entry appears.
  ScopedVar session("ZC_SESSION", "bad\xff");
  EXPECT_EQ(compose_child_env({}, {{"ZC_SESSION", "caller"}}).at("ZC_SESSION"), "caller");
  EXPECT_FALSE(compose_child_env({}, {}).contains(std::string_view("ZC_SESSION")));
}

struct TerminalEnv : test::RuntimeFixture {};

TEST_F(TerminalEnv, AddsTheIdentityVariablesAndANewScopeEachTime) {
  // Four of these five names are replaced by terminal_env; only KEEP passes through.
  Env in{{"ZC_TERMINAL_ID", "t1"}, {"ZC_TERMINAL_SOCKET", "/elsewhere"}, {"ZC_SCOPE", "0-old"}, {"PWD", "/old"},
         {"KEEP", "1"}};
  auto [env, scope] = terminal_env(*rt, 7, "rel/dir", in);
  EXPECT_EQ(env.at("ZC_TERMINAL_ID"), "t7");
  EXPECT_EQ(env.at("ZC_TERMINAL_SOCKET"), rt->paths.socket);
  // The folder goes into PWD as given, without being made absolute.
  EXPECT_EQ(env.at("PWD"), "rel/dir");
  EXPECT_EQ(env.at("KEEP"), "1");
  EXPECT_EQ(env.at("ZC_SCOPE"), scope);
  // Four replaced names and KEEP. A sixth entry would mean that terminal_env adds defaults such as
  // TERM itself.
  EXPECT_EQ(env.size(), 5u);
  EXPECT_TRUE(test::is_scope_token(scope)) << scope;
  // The input is the same, so a scope derived from the id, folder or environment would repeat
  // here.
  auto [again, second] = terminal_env(*rt, 7, "rel/dir", in);
  EXPECT_NE(second, scope);
}

TEST(ShellCommand, ConfiguredListOrTheUsersShell) {
  settings::config::Config config;
  // Only the first element must be non-empty; an empty argument after it is passed on unchanged.
  config.shell = std::vector<std::string>{"nu", "", "-l"};
  EXPECT_EQ(*shell_command(config), config.shell);
  // Neither list names an executable. Both are errors and do not fall back to SHELL.
  for (auto bad : {std::vector<std::string>{}, std::vector<std::string>{"", "x"}}) {
    config.shell = bad;
    auto r = shell_command(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "config");
    EXPECT_EQ(r.error().message, "shell: give an executable and optional arguments, like [\"nu\"]");
    EXPECT_EQ(r.error().hint, "fix ~/.config/zorvan-core/config.toml");
  }
  // No list at all is different from an empty list: this one leads to SHELL, the empty one to the
  // error above.
  config.shell.reset();
  {
    // The block ends before the next ScopedVar is made, so that one saves the real SHELL and not
    // /opt/fish.
    ScopedVar shell("SHELL", "/opt/fish");
    EXPECT_EQ(*shell_command(config), std::vector<std::string>{"/opt/fish"});
  }
  // An empty SHELL counts as unset. What replaces it depends on the machine, so only its form is
  // checked: one element, an absolute path.
  ScopedVar shell("SHELL", "");
  auto fallback = shell_command(config);
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->size(), 1u);
  EXPECT_EQ(fallback->front().front(), '/');
}

}  // namespace
}  // namespace zc::runtime
