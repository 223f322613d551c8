/*
 * Checks the argument vectors and texts used to open a line to another machine's core.
 * build_transport gives the arguments of the local program and carries, as a single argument, the
 * shell line to run at the far end; start_line writes such a line in an sh form or a cmd form. The
 * other functions word the `zc machine add` command and the error for a machine that can't be
 * reached, or remember a target as a Windows one.
 */
#include "remote/line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zc::machines {
namespace {

using Argv = std::vector<std::string>;

// The spaces and single quotes would show up as extra or altered arguments if the line were split
// or quoted again on its way into argv.
const std::string kLine = "sh -c 'exec zc connect'";

struct TransportCase {
  const char* what;
  Transport transport;
  // No value stands for an unset variable and leaves plain ssh with its options; an empty string
  // is a value and becomes argv[0] as it is.
  std::optional<std::string> zc_ssh;
  Argv argv;
};

TEST(BuildTransport, MakesTheLocalCommandOfEachTransport) {
  const TransportCase cases[] = {
      {"ssh with the link options", {"ops@10.0.0.7", false}, std::nullopt,
       {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o",
        "ServerAliveCountMax=4", "-T", "ops@10.0.0.7", kLine}},
      {"an ssh URL stays one argument", {"ssh://ops@10.0.0.7:2222", false}, std::nullopt,
       {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o",
        "ServerAliveCountMax=4", "-T", "ssh://ops@10.0.0.7:2222", kLine}},
      {"ZC_SSH gets exactly the target and the line", {"box", false}, "/opt/fake-ssh", {"/opt/fake-ssh", "box", kLine}},
      {"an empty ZC_SSH is an empty program", {"box", false}, "", {"", "box", kLine}},
      {"a via command is the script, the line its $1", {"env A=1 sh -c", true}, std::nullopt,
       {"sh", "-c", "env A=1 sh -c \"$1\"", "sh", kLine}},
      {"ZC_SSH does not touch a via command", {"kubectl exec -i pod --", true}, "/opt/fake-ssh",
       {"sh", "-c", "kubectl exec -i pod -- \"$1\"", "sh", kLine}},
      {"quotes in a via command stay as written", {"ssh -p 22 'my host'", true}, std::nullopt,
       {"sh", "-c", "ssh -p 22 'my host' \"$1\"", "sh", kLine}},
  };
  for (const auto& c : cases) {
    auto got = build_transport(c.transport, kLinkOptions, kLine, c.zc_ssh);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(got->argv, c.argv) << c.what;
  }
}

TEST(BuildTransport, TakesTheCallersOptions) {
  const std::string_view two[] = {"BatchMode=yes", "ConnectTimeout=10"};
  auto got = build_transport({"box", false}, two, "true", std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->argv, (Argv{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-T", "box", "true"}));
}

TEST(BuildTransport, RefusesATargetThatFailsItsCheckAndBuildsNothing) {
  struct Case {
    Transport transport;
    std::string message;
  };
  const Case cases[] = {
      {{"-oProxyCommand=x", false}, "bad ssh target \"-oProxyCommand=x\""},
      {{"-oProxyCommand=touch X", false}, "bad ssh target \"-oProxyCommand=touch X\""},
      {{"a;rm x", false}, "bad ssh target \"a;rm x\""},
      {{"$(touch X)", false}, "bad ssh target \"$(touch X)\""},
      {{"box\tother", false}, "bad ssh target \"box\\tother\""},
      {{"", false}, "bad ssh target \"\""},
      {{"ssh box\ntouch X", true}, "bad command \"ssh box\\ntouch X\": one line, run by sh here"},
      {{"ssh box\rtouch X", true}, "bad command \"ssh box\\rtouch X\": one line, run by sh here"},
      {{"", true}, "bad command \"\": one line, run by sh here"},
  };
  for (const auto& c : cases) {
    // A bad target is refused with or without a ZC_SSH value, so a replacement program does not
    // let it through.
    for (const std::optional<std::string>& zc_ssh : {std::optional<std::string>(), std::optional<std::string>("x")}) {
      auto got = build_transport(c.transport, kLinkOptions, kLine, zc_ssh);
      ASSERT_FALSE(got) << c.transport.target;
      // The message reads like check_target's, but code and kind are those of a machine that can't
      // be reached, not -32602 and invalid_params.
      EXPECT_EQ(got.error().code, -32000);
      EXPECT_EQ(got.error().kind, "unreachable");
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_EQ(got.error().hint, "see `zc schema`");
    }
  }
}

// The script looks on PATH first, then in $HOME/.local/bin, and exits with 127 when the result is
// not executable. A session becomes a ZC_SESSION assignment right before exec, so it holds for the
// started program.
TEST(StartLine, ShFormFindsTheProgramAndPassesTheSessionAsItsEnvironment) {
  auto plain = start_line(false, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "sh -c 'p=$(command -v zorvan-core) || p=$HOME/.local/bin/zorvan-core; [ -x \"$p\" ] || { echo \"zorvan-core "
            "is not installed here\" >&2; exit 127; }; exec \"$p\" connect'");
  EXPECT_TRUE(plain->ends_with("exit 127; }; exec \"$p\" connect'"));

  auto work = start_line(false, "work");
  ASSERT_TRUE(work);
  EXPECT_EQ(*work,
            "sh -c 'p=$(command -v zorvan-core) || p=$HOME/.local/bin/zorvan-core; [ -x \"$p\" ] || { echo \"zorvan-core "
            "is not installed here\" >&2; exit 127; }; ZC_SESSION=work exec \"$p\" connect'");
}

// The program path is relative, so it is found only when cmd starts in the folder that holds
// AppData. The other branch exits with 127, as the sh form does.
TEST(StartLine, CmdFormRunsTheInstalledProgramWithTheSessionOption) {
  auto plain = start_line(true, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "cmd /d /c \"if exist .\\AppData\\Local\\Programs\\zorvan-core\\zorvan-core.exe "
            "(.\\AppData\\Local\\Programs\\zorvan-core\\zorvan-core.exe connect) else (echo zorvan-core is not "
            "installed here 1>&2 & exit /b 127)\"");
  auto work = start_line(true, "w-1.x_y");
  ASSERT_TRUE(work);
  // The closing parenthesis straight after the name shows that the session is the last thing in
  // the command.
  EXPECT_NE(work->find("zorvan-core.exe connect --session w-1.x_y) else"), std::string::npos) << *work;
}

TEST(StartLine, RefusesASessionThatIsNotAPlainName) {
  for (const char* session : {"$(touch X)", "`touch X`", "a;touch X", "x'y", "x\"y", "a b", "", "Work", "t7",
                              "-x", "a\nb", "012345678901234567890123456789012"}) {
    // Both forms write the session without quotes, so both must hold it to the name rule. The last
    // value has 33 characters, one over the limit.
    for (bool windows : {false, true}) {
      auto got = start_line(windows, std::string(session));
      ASSERT_FALSE(got) << session;
      EXPECT_EQ(got.error().kind, "unreachable") << session;
      EXPECT_EQ(got.error().code, -32000);
      EXPECT_FALSE(got.error().message.empty());
    }
  }
}

TEST(AddCommand, NamesTheTargetOrQuotesTheCommand) {
  EXPECT_EQ(add_command({"ops@10.0.0.7", false}), "zc machine add ops@10.0.0.7");
  // A single quote can't stand inside single quotes, so the quoting is closed, an escaped quote is
  // written and the quoting opens again. The --name placeholder is needed because a via command
  // gives no name of its own.
  EXPECT_EQ(add_command({"it's", true}), "zc machine add --via 'it'\\''s' --name <name>");
  EXPECT_EQ(add_command({"env A=1 sh -c", true}), "zc machine add --via 'env A=1 sh -c' --name <name>");
}

TEST(CannotReachError, HintFitsTheTransport) {
  RpcError ssh = cannot_reach_error({"box", false}, "Connection refused");
  EXPECT_EQ(ssh, RpcError::app("unreachable", "cannot reach box: Connection refused",
                               "check that `ssh box` logs in without a password prompt (keys or an agent)"));
  RpcError via = cannot_reach_error({"kubectl exec -i p --", true}, "the connection closed");
  EXPECT_EQ(via, RpcError::app("unreachable", "cannot reach kubectl exec -i p --: the connection closed",
                               "check that `kubectl exec -i p -- echo ok` prints ok without asking anything"));
}

TEST(WindowsTargets, RememberedByExactBytesForTheProcess) {
  // The memory lasts as long as the process, so this check needs a target that nothing has
  // remembered before it runs.
  EXPECT_FALSE(is_windows_target("winbox-unit"));
  remember_windows_target("winbox-unit");
  EXPECT_TRUE(is_windows_target("winbox-unit"));
  EXPECT_FALSE(is_windows_target("WINBOX-unit"));
  EXPECT_FALSE(is_windows_target("winbox-unit "));
  remember_windows_target("winbox-unit");
  EXPECT_TRUE(is_windows_target("winbox-unit"));
}

}  // namespace
}  // namespace zc::machines
