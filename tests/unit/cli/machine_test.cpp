// zc machine: the rows of its list, the one request each subcommand makes, the refusals made
// before any call, and the core's errors coming back unchanged.
#include "cli/machine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "unit/cli/tools_fixture.hpp"

namespace zc::cli {
namespace {

using test::FakeCore;
using test::FakeReply;
using test::FdSwap;

json::Value parsed(const std::string& text) { return json::parse(text).value(); }
// The result is put in as raw JSON, so it must be valid JSON already. The newline ends the reply.
std::string reply(const std::string& result) { return R"({"id":1,"result":)" + result + "}\n"; }
// The three texts go between quotes without escaping, so they must not hold a quote, a backslash
// or a control character.
std::string error_reply(const std::string& kind, const std::string& message, const std::string& hint) {
  return R"({"id":1,"error":{"code":-32000,"message":")" + message + R"(","data":{"kind":")" + kind +
         R"(","hint":")" + hint + "\"}}}\n";
}

// The fixed clock in milliseconds that the ages in the rows are counted from. A since_ms of
// 1699999880000 is 120000 ms earlier and prints as 2m; 1699999995000 is 5000 ms earlier and prints
// as 5s.
constexpr uint64_t kNow = 1'700'000'000'000;
// Terminal codes for faint text and, below, for normal intensity. The second ends the faint part
// without resetting other styles.
const std::string kDim = "\x1b[2m";
const std::string kUndim = "\x1b[22m";

// A row is the name filled up to 16 characters, one space, the state phrase, two spaces, and a dim
// tail with the target, the session and the version. For kestrel that makes nine fill characters
// and the one space. The name with the accent is four characters in five bytes and gets twelve, so
// counting bytes would shift its column.
TEST(MachineRow, NameFieldStatePhraseAndDimTail) {
  struct Case {
    std::string what, view, row;
  } cases[] = {
      {"a connected machine fills its name to 16",
       R"({"name":"kestrel","target":"ops@kestrel","state":"connected","version":"0.1.18"})",
       "kestrel          connected  " + kDim + "ops@kestrel \u00b7 zc 0.1.18" + kUndim},
      {"a name of 16 characters is followed by the one space",
       R"({"name":"abcdefghijklmnop","target":"t","state":"connected","version":"1"})",
       "abcdefghijklmnop connected  " + kDim + "t \u00b7 zc 1" + kUndim},
      {"a longer name is not cut",
       R"({"name":"abcdefghijklmnopqr","target":"t","state":"connected","version":"1"})",
       "abcdefghijklmnopqr connected  " + kDim + "t \u00b7 zc 1" + kUndim},
      {"the field counts characters, not bytes",
       R"({"name":"caf\u00e9","target":"t","state":"connected","version":"1"})",
       "caf\u00e9             connected  " + kDim + "t \u00b7 zc 1" + kUndim},
      {"a session is named; an unreachable one says for how long and why",
       R"({"name":"b","target":"sh -c","via":true,"session":"work","state":"unreachable","since_ms":1699999880000,"why":"timeout","version":"0.1.18"})",
       "b                unreachable for 2m (timeout)  " + kDim + "sh -c session work \u00b7 zc 0.1.18" + kUndim},
      {"needs a login: the phrase that says what to do",
       R"({"name":"vps","target":"vps","state":"needs_login","since_ms":1699999995000,"version":""})",
       "vps              needs login for 5s: set up its SSH keys, then zc machine login vps  " + kDim +
           "vps \u00b7 zc " + kUndim},
      {"members missing or of another type print as nothing, the state as ?",
       R"({"name":7,"session":3,"state":1})", "                 ?  " + kDim + " \u00b7 zc " + kUndim},
      {"controls in texts cannot restyle the row",
       R"({"name":"x","target":"a\u001b[31mb","state":"connected","version":"1\u0007"})",
       "x                connected  " + kDim + "a\ufffd[31mb \u00b7 zc 1\ufffd" + kUndim},
  };
  // Controls in the data come out as U+FFFD, one for each, so the only escape codes left in a row
  // are the two that the row adds itself.
  for (const auto& c : cases) EXPECT_EQ(machine_row(parsed(c.view), kNow), c.row) << c.what;
}

// A missing list and a list of the wrong type are treated like an empty one. With two machines the
// rows are joined by one newline with none at the end, and b stays before a because the core's
// order is kept.
TEST(MachineRow, TheListIsOneRowPerMachineInOrderOrTheEmptyText) {
  const std::string none = "no machines yet: zc machine add <ssh-target>";
  EXPECT_EQ(machine_list_text(parsed(R"({"machines":[]})"), kNow), none);
  EXPECT_EQ(machine_list_text(parsed(R"({})"), kNow), none);
  EXPECT_EQ(machine_list_text(parsed(R"({"machines":{"name":"a"}})"), kNow), none);
  const json::Value two = parsed(
      R"({"machines":[{"name":"b","target":"tb","state":"connecting"},{"name":"a","target":"ta","state":"connected"}]})");
  EXPECT_EQ(machine_list_text(two, kNow), machine_row(*two.find("machines")->as_array().begin(), kNow) + "\n" +
                                             machine_row(two.find("machines")->as_array()[1], kNow));
  EXPECT_TRUE(machine_list_text(two, kNow).starts_with("b   "));
}

// name, session and temporary are always written, as null or false when not given. target and via
// appear only when set, and install is left out even when true, because it is for this side alone.
TEST(MachineAddParams, OnlyWhatWasGivenWithTemporaryAlwaysAndNullsForTheRest) {
  struct Case {
    api::MachineAddParams p;
    std::string params;
  } cases[] = {
      {{.target = "vps"}, R"({"name":null,"session":null,"target":"vps","temporary":false})"},
      {{.via = "sh -c", .temporary = true, .install = true, .name = "b", .session = "s"},
       R"({"name":"b","session":"s","temporary":true,"via":"sh -c"})"},
      {{}, R"({"name":null,"session":null,"temporary":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(machine_add_params(c.p)), c.params);
}

// A fake core whose answers follow the connection they come on: machine.list first, then the rest.
struct MachineOnAFakeCore : test::ToolsOnAFakeCore {
  // Starts a core on the test's socket, runs one subcommand against it and returns the request
  // lines it received. Connection n gets replies[n], and one past the end gets an empty reply. The
  // command's own result goes out through answer, so a test can check both sides of the call.
  std::vector<std::string> run_with(MachineCommand sub, std::vector<std::string> replies, Answer& answer) {
    FakeCore core(ctx.paths.socket, [replies](const std::string&, size_t n) {
      return n < replies.size() ? FakeReply{replies[n]} : FakeReply{};
    });
    CliCommand command{.cmd = Cmd::machine, .args = std::move(sub)};
    answer = machine_command(ctx, command);
    return core.lines();
  }
  // Gives the method as JSON text, so the expected values carry their own double quotes.
  static std::string method_of(const std::string& line) { return json::write(*parsed(line).find("method")); }
  static std::string params_of(const std::string& line) { return json::write(*parsed(line).find("params")); }
};

// Standard input and standard error on a terminal of the test's own for the scope.
struct AtATerminal {
  // The two ends of the terminal. The slave end takes the place of the descriptors, and the master
  // end is held open for as long as the object lives.
  int master = -1, slave = -1;
  std::optional<FdSwap> in, err;
  // Only descriptors 0 and 2 are moved to the terminal; standard output stays where it was. If
  // openpty fails the constructor throws, and then the destructor doesn't run, so it never closes
  // the unset descriptors.
  AtATerminal() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    in.emplace(0, slave);
    err.emplace(2, slave);
  }
  // The swaps are undone first, in reverse order, so that 0 and 2 are back in place before the
  // terminal is closed.
  ~AtATerminal() {
    err.reset();
    in.reset();
    ::close(slave);
    ::close(master);
  }
};

TEST_F(MachineOnAFakeCore, EachSubcommandMakesItsOneCallAndSaysWhatHappened) {
  // Both switches are turned off so that the answers carry the text meant for a person.
  ctx.json = ctx.explicit_json = false;
  const std::string view = R"({"name":"b","target":"sh -c","via":true,"version":"0.1.18","state":"connected"})";
  // Most of the sentences are built from the core's result and not from what was typed. The add
  // through a command sends "env A=1 sh -c" but names "sh -c", the target in the reply. A member
  // that the result lacks leaves a gap in the sentence instead of an error.
  struct Case {
    std::string what;
    MachineCommand sub;
    std::string result, method, params, text;
  } cases[] = {
      {"add over ssh", api::MachineAddParams{.target = "ops@box:2222"}, R"({"name":"box","target":"ssh://ops@box:2222","version":"0.1.18"})",
       R"("machine.add")", R"({"name":null,"session":null,"target":"ops@box:2222","temporary":false})",
       "added box: ssh://ops@box:2222 answers, zc 0.1.18"},
      {"add through a command; install is not sent",
       api::MachineAddParams{.via = "env A=1 sh -c", .install = true, .name = "b", .session = "s"}, view,
       R"("machine.add")", R"({"name":"b","session":"s","temporary":false,"via":"env A=1 sh -c"})",
       "added b: sh -c answers, zc 0.1.18"},
      {"add with a partial result", api::MachineAddParams{.target = "vps"}, R"({"name":"vps"})", R"("machine.add")",
       R"({"name":null,"session":null,"target":"vps","temporary":false})", "added vps:  answers, zc "},
      {"ls", MachineLs{}, R"({"machines":[]})", R"("machine.list")", "{}",
       "no machines yet: zc machine add <ssh-target>"},
      {"rename: the name as typed, then the result's", api::MachineRenameParams{.machine = "b", .new_name = "c"},
       R"({"name":"c","target":"x"})", R"("machine.rename")", R"({"machine":"b","new_name":"c"})", "b is now c"},
      {"rename with no name in the result", api::MachineRenameParams{.machine = "b", .new_name = "c"}, R"({})",
       R"("machine.rename")", R"({"machine":"b","new_name":"c"})", "b is now "},
      {"rm", MachineRm{{.machine = "b"}}, R"({"removed":"b"})", R"("machine.rm")", R"({"machine":"b"})",
       "forgot b; its terminals keep running there"},
  };
  for (auto& c : cases) {
    Answer answer;
    const auto lines = run_with(c.sub, {reply(c.result)}, answer);
    // A single request line also shows that a successful add asks for nothing more afterwards.
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(method_of(lines[0]), c.method) << c.what;
    EXPECT_EQ(params_of(lines[0]), c.params) << c.what;
    // Answer can fail, and can also succeed without holding a value, so both levels are checked
    // before it is read.
    ASSERT_TRUE(answer && answer->has_value()) << c.what << ": " << (answer ? "" : answer.error().message);
    EXPECT_EQ((*answer)->text, c.text) << c.what;
    EXPECT_EQ((*answer)->json, parsed(c.result)) << c.what;
  }
}

// The reach is checked before the socket is used. A target that begins with a dash would be taken
// by ssh as an option, and an empty one or one with white space is no host either. A command must
// be one line and not empty, but may hold spaces.
TEST_F(MachineOnAFakeCore, ABadReachIsRefusedBeforeAnyCall) {
  struct Case {
    api::MachineAddParams p;
    std::string message;
  } cases[] = {
      {{.target = "-oProxyCommand=touch X"}, R"(bad ssh target "-oProxyCommand=touch X")"},
      {{.target = "a b"}, R"(bad ssh target "a b")"},
      {{.target = "a\tb"}, R"(bad ssh target "a\tb")"},
      {{}, R"(bad ssh target "")"},
      {{.via = "sh -c\ntouch X"}, R"(bad command "sh -c\ntouch X": one line, run by sh here)"},
      {{.via = ""}, R"(bad command "": one line, run by sh here)"},
      // A given via is the reach even when a target comes with it; the core refuses the pair.
      {{.target = "ok", .via = "a\rb"}, R"(bad command "a\rb": one line, run by sh here)"},
  };
  for (const auto& c : cases) {
    Answer answer;
    // The core is ready with a reply, so a call made by mistake would show up as a request line.
    const auto lines = run_with(c.p, {reply("{}")}, answer);
    EXPECT_TRUE(lines.empty()) << c.message;
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().kind, "invalid_params");
    EXPECT_EQ(answer.error().message, c.message);
  }
}

// What the install offer was given and said, with the person's answer and the install's outcome
// scripted.
struct ScriptedInstall {
  // Whether both ends count as a terminal, which decides if a question may be asked at all.
  bool terminals = false;
  // What the person types; without a value it stands for the end of input. The same answer is
  // given again on each read.
  std::optional<std::string> answer;
  // What each install returns. A test can change it between calls, because the installer reads it
  // when it is called.
  Result<std::string> outcome = std::string("zc 0.1.18");
  std::string said;
  // The reach and the session of each install, in the order they were made, including installs
  // that then fail.
  std::vector<std::pair<machines::Transport, std::optional<std::string>>> installs;

  update::OfferConsole console() {
    // The functions here and in installer() point back to this object, so it must stay alive and
    // in place while they are in use.
    return {.terminals = terminals,
            .write_err = [this](std::string_view t) { said += t; },
            .read_line = [this]() -> Result<std::optional<std::string>> { return answer; }};
  }
  update::Installer installer() {
    return [this](const machines::Transport& t, const std::optional<std::string>& s) {
      installs.emplace_back(t, s);
      return outcome;
    };
  }
};

// machine_add sends the add, and on zc_missing it makes the offer. After an install it sends the
// add once more and returns that outcome, whatever it is. When nothing is installed the core's
// first error is the answer, so a declined offer and a script without --install end the same way.
TEST_F(MachineOnAFakeCore, AMachineWithoutZcGetsOneInstallAndOneMoreAdd) {
  const std::string missing = error_reply("zc_missing", "zc is not installed on vps", "h");
  const std::string added = reply(R"({"name":"vps","target":"vps","version":"0.1.18"})");
  const api::MachineAddParams params{.target = "vps", .install = true, .session = "w"};
  struct Case {
    std::string what;
    api::MachineAddParams p;
    bool terminals;
    std::optional<std::string> answer;
    Result<std::string> outcome;
    std::vector<std::string> replies;
    // How many requests reach the core and how many installs are run. Two requests and one install
    // is the full round; one request and one install means that the install failed and the add was
    // not repeated.
    size_t requests, installs;
    std::optional<RpcError> error;  // none: added
  } cases[] = {
      {"a script without --install: the core's error", {.target = "vps"}, false, std::nullopt, "zc 0.1.18",
       {missing, added}, 1, 0, RpcError::app("zc_missing", "zc is not installed on vps", "h")},
      {"--install: installed, then added", params, false, std::nullopt, "zc 0.1.18", {missing, added}, 2, 1,
       std::nullopt},
      {"a person says yes", {.target = "vps"}, true, "Y", "zc 0.1.18", {missing, added}, 2, 1, std::nullopt},
      {"a person says no", {.target = "vps"}, true, " No ", "zc 0.1.18", {missing, added}, 1, 0,
       RpcError::app("zc_missing", "zc is not installed on vps", "h")},
      {"the second add's error is the answer: no second install", params, false, std::nullopt, "zc 0.1.18",
       {missing, missing}, 2, 1, RpcError::app("zc_missing", "zc is not installed on vps", "h")},
      {"the install's error is the answer", params, false, std::nullopt,
       fail(RpcError::app("install_failed", "on vps: boom")), {missing, added}, 1, 1,
       RpcError::app("install_failed", "on vps: boom")},
      {"another failure is never an install", params, true, "y", "zc 0.1.18",
       {error_reply("unreachable", "vps is unreachable", "h"), added}, 1, 0,
       RpcError::app("unreachable", "vps is unreachable", "h")},
  };
  for (auto& c : cases) {
    ScriptedInstall script{.terminals = c.terminals, .answer = c.answer, .outcome = c.outcome};
    // The handler reads the case through a reference, which holds because the core is gone before
    // the loop moves on.
    FakeCore core(ctx.paths.socket, [&](const std::string&, size_t n) {
      return n < c.replies.size() ? FakeReply{c.replies[n]} : FakeReply{};
    });
    auto console = script.console();
    Answer answer = machine_add(ctx, c.p, console, script.installer());
    const auto lines = core.lines();
    ASSERT_EQ(lines.size(), c.requests) << c.what;
    // The second add must repeat the first one exactly, so the name, the session and the other
    // choices aren't lost in the retry.
    for (const auto& line : lines) EXPECT_EQ(params_of(line), params_of(lines[0])) << c.what;
    ASSERT_EQ(script.installs.size(), c.installs) << c.what;
    for (const auto& [reach, session] : script.installs) {
      // The flag is false because these cases give an ssh target and not a command to run.
      EXPECT_EQ(reach, (machines::Transport{"vps", false})) << c.what;
      EXPECT_EQ(session, c.p.session) << c.what;
    }
    if (c.error) {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(answer && answer->has_value()) << c.what;
      EXPECT_EQ((*answer)->text, "added vps: vps answers, zc 0.1.18") << c.what;
      // The offer's closing sentence goes to standard error while the result of the add is the
      // answer, so the two are checked in different places.
      EXPECT_NE(script.said.find("vps now has zc 0.1.18\n"), std::string::npos) << c.what << script.said;
    }
  }
}

// machine_update asks for the list, looks the name up, and runs the installer with the reach and
// session found there. There is no question, and the installer's outcome decides the answer.
TEST_F(MachineOnAFakeCore, UpdateInstallsOnTheMachineFoundByName) {
  ctx.json = ctx.explicit_json = false;
  const std::string list =
      R"({"machines":[{"name":"b","target":"env X=1 sh -c","via":true,"session":"w"},{"name":"vps","target":"vps","session":5}]})";
  ScriptedInstall script;
  Answer answer;
  // The core gives the same list to every request, so each update below starts from the same two
  // machines.
  FakeCore core(ctx.paths.socket, test::always(reply(list)));
  answer = machine_update(ctx, "b", script.installer());
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ((*answer)->text, "b now runs zc 0.1.18; its terminals kept running");
  EXPECT_EQ(json::write((*answer)->json), R"({"machine":"b","version":"zc 0.1.18"})");
  answer = machine_update(ctx, "vps", script.installer());
  ASSERT_TRUE(answer);
  ASSERT_EQ(script.installs.size(), 2u);
  // The target and the via flag of the entry become the Transport: b is reached through its
  // command, and vps, which has no via member, over ssh.
  EXPECT_EQ(script.installs[0].first, (machines::Transport{"env X=1 sh -c", true}));
  EXPECT_EQ(script.installs[0].second, "w");
  EXPECT_EQ(script.installs[1].first, (machines::Transport{"vps", false}));
  // The list holds the number 5 as the session of vps. It isn't a string, so it counts as no
  // session.
  EXPECT_EQ(script.installs[1].second, std::nullopt);

  // Names are compared with their case, so B doesn't find b, and the installer is never reached.
  answer = machine_update(ctx, "B", script.installer());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcError::app("machine_unknown", "unknown machine B", "see `zc machine ls`"));
  script.outcome = fail(RpcError::app("install_failed", "on vps: boom"));
  answer = machine_update(ctx, "vps", script.installer());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcError::app("install_failed", "on vps: boom"));
  // Three installs for four updates: b, vps and the failing vps. The unknown name accounts for the
  // fourth request to the core but for no install.
  EXPECT_EQ(script.installs.size(), 3u);
  EXPECT_EQ(core.lines().size(), 4u);
}

TEST_F(MachineOnAFakeCore, LoginNeedsAPersonAtATerminal) {
  // A regular file, used below as something that is open but is not a terminal.
  const int file = ::open((dir / "in").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Either end off the terminal is enough to refuse.
  for (int off : {0, 2}) {
    Answer answer;
    {
      // The terminal takes both descriptors first, and then one of them is moved to the file. The
      // objects are destroyed in reverse order, so that last swap is undone before the terminal
      // goes away.
      AtATerminal terminal;
      FdSwap away(off, file);
      // The refusal comes before the list is asked for, so the core sees no request at all.
      EXPECT_TRUE(run_with(MachineLogin{{.machine = "b"}}, {reply(R"({"machines":[]})")}, answer).empty()) << off;
    }
    ASSERT_FALSE(answer) << off;
    EXPECT_EQ(answer.error(),
              RpcError::app("usage", "logging in needs a terminal", "a person types the password or code"));
  }
  ::close(file);
}

// A login takes two calls: machine.list to find the entry, then machine.connect with its name.
// Between them the entry's reach is checked, so an unknown name and a bad target both stop after
// the first call.
TEST_F(MachineOnAFakeCore, LoginFindsTheMachineByItsExactNameChecksItsReachAndConnects) {
  ctx.json = ctx.explicit_json = false;
  // The list begins with a 7, which is no machine and has to be passed over. B stands before b, so
  // a lookup that ignored case would stop at the wrong entry.
  const std::string list =
      R"({"machines":[7,{"name":"B","target":"x","state":"connected"},{"name":"b","target":"vps","state":"needs_login"},{"name":"evil","target":"-oProxyCommand=x","state":"unreachable"}]})";
  AtATerminal terminal;

  Answer answer;
  auto lines = run_with(MachineLogin{{.machine = "b"}}, {reply(list), reply(R"({"name":"b","state":"connected"})")},
                        answer);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(method_of(lines[0]), R"("machine.list")");
  EXPECT_EQ(method_of(lines[1]), R"("machine.connect")");
  EXPECT_EQ(params_of(lines[1]), R"({"machine":"b"})");
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ((*answer)->text, "logged in to b: connected");
  EXPECT_EQ((*answer)->json, parsed(R"({"name":"b","state":"connected"})"));

  // The lookup is exact: another case is another name.
  lines = run_with(MachineLogin{{.machine = "Evil"}}, {reply(list), reply("{}")}, answer);
  // Only the list was asked for. The second reply was ready, so a connect would have been seen
  // here.
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcError::app("machine_unknown", "unknown machine Evil", "see `zc machine ls`"));

  // A hand-edited target is refused here too, and nothing is dialled.
  lines = run_with(MachineLogin{{.machine = "evil"}}, {reply(list), reply("{}")}, answer);
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, "invalid_params");
  // The name was found, but its target begins with a dash and would be read by ssh as an option.
  // The message is the same one that machine add gives for such a target.
  EXPECT_EQ(answer.error().message, R"(bad ssh target "-oProxyCommand=x")");

  // The core's refusal to connect comes back as it is.
  lines = run_with(MachineLogin{{.machine = "b"}},
                   {reply(list), error_reply("unavailable", "b is unreachable: timeout", "zc machine ls")}, answer);
  // Here both calls were made, so the error belongs to the connect and is passed on with its kind,
  // message and hint.
  EXPECT_EQ(lines.size(), 2u);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcError::app("unavailable", "b is unreachable: timeout", "zc machine ls"));
}

}  // namespace
}  // namespace zc::cli
