// run in the background and the input and wait commands against a stand-in core: the exact request each one
// sends (its target, its caller, its params) and what it makes of the reply.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/handlers.hpp"
#include "cli/run/request.hpp"
#include "support/temp_dir.hpp"
#include "unit/cli/fake_core.hpp"

namespace zc::cli {
namespace {

// Builds the expected request line as text. The params are spliced in as they are, so they have to
// be valid JSON already, with their keys in sorted order and no spaces, or the comparison with the
// received line fails. The id is fixed at 1.
std::string request(std::string_view method, std::string_view params) {
  return R"({"id":1,"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" +
         std::string(params) + "}";
}

// Gives each test its own socket, state folder and config path inside a temporary directory.
// GoogleTest builds a new fixture per test, so changes to ctx do not leak into other tests, but
// they do last across several run calls inside one test.
struct OnAFakeCore : ::testing::Test {
  test::TempDir dir;
  Context ctx;
  // The handlers run inside the test process, so their parent process is the same as the one read
  // here. This is the caller they report once ZC_TERMINAL_ID is out of the environment.
  std::string caller = "ppid:" + std::to_string(::getppid());
  std::optional<std::string> saved_id;

  void SetUp() override {
    // Copied before the variable is removed, since the pointer from getenv may not survive a
    // change to the environment. The optional also tells an unset variable from an empty one.
    if (const char* id = std::getenv("ZC_TERMINAL_ID")) saved_id = id;
    ::unsetenv("ZC_TERMINAL_ID");
    ctx.paths.socket = dir.path() + "/core.sock";
    ctx.paths.holder_socket = dir.path() + "/holder.sock";
    ctx.paths.state_dir = dir.path() + "/state";
    ctx.paths.config_file = dir.path() + "/config.toml";
    std::filesystem::create_directories(ctx.paths.state_dir);
    ctx.json = true;
  }
  void TearDown() override {
    // Nothing is restored when the variable was not set before: leaving it unset is then the
    // original state.
    if (saved_id) ::setenv("ZC_TERMINAL_ID", saved_id->c_str(), 1);
  }

  // Runs one command against a core that answers `reply`; the request lines it got.
  std::vector<std::string> run(Answer (*handler)(Context&, CliCommand&), CliCommand command,
                               const std::string& reply, Answer& answer) {
    // The core has to exist before the handler connects, and it is new for each run, so the lines
    // returned belong to this command alone. The newline ends the reply, as messages are separated
    // by lines.
    test::FakeCore core(ctx.paths.socket, test::always(reply + "\n"));
    answer = handler(ctx, command);
    return core.lines();
  }
};

// Each case checks the request as exact text, then the printed text and the JSON made from the
// reply. Optional fields that are not set go out as null instead of being left out, as "if" and
// "timeout" do for send.
TEST_F(OnAFakeCore, EachSendsItsRecordWithTheCallerWhereItHasOne) {
  struct Case {
    std::string what;
    Answer (*handler)(Context&, CliCommand&);
    CliCommand command;
    std::string reply, line, text;
  } cases[] = {
      {"send",
       &send_command,
       {Cmd::send, api::SendParams{.terminal = "t1", .text = "go on", .caller = "t7"}},
       R"({"id":1,"result":{"status":"idle","turn":3,"started":true}})",
       request(
           "terminal.send",
           R"({"caller":")" + caller +
               R"(","force":false,"if":null,"terminal":"t1","text":"go on","timeout":null,"wait":false})"),
       "sent at turn 3 (idle); it started working"},
      {"keys",
       &keys_command,
       {Cmd::keys, api::KeysParams{"t2", std::nullopt, {"esc", "enter"}}},
       R"({"id":1,"result":{"status":null,"turn":0}})",
       request("terminal.keys", R"({"caller":")" + caller + R"(","keys":["esc","enter"],"terminal":"t2"})"),
       "keys sent"},
      {"wait on the caller's children",
       &wait_command,
       {Cmd::wait, api::WaitParams{.children = api::Children::All, .timeout = 2.5}},
       R"({"id":1,"result":{"terminal":"t1","ended":true,"reason":"children","children":[],"turn":0}})",
       request("terminal.wait", R"({"caller":")" + caller +
                                    R"(","children":"all","output":null,"terminal":null,"timeout":2.5})"),
       "no children are working"},
      {"wait on a named terminal",
       &wait_command,
       {Cmd::wait, api::WaitParams{.terminal = "t4", .output = "PASS"}},
       R"({"id":1,"result":{"terminal":"t4","ended":false,"reason":"output","status":null,"turn":2}})",
       request("terminal.wait", R"({"caller":")" + caller +
                                    R"(","children":null,"output":"PASS","terminal":"t4","timeout":null})"),
       "t4 printed it (no status, turn 2)"},
      {"wait on an empty word: sent as written, nothing listed",
       &wait_command,
       {Cmd::wait, api::WaitParams{.terminal = ""}},
       R"({"id":1,"result":{"terminal":"t4","ended":false,"reason":"output","status":null,"turn":2}})",
       request("terminal.wait", R"({"caller":")" + caller +
                                    R"(","children":null,"output":null,"terminal":"","timeout":null})"),
       "t4 printed it (no status, turn 2)"},
      {"interrupt has no caller",
       &interrupt_command,
       {Cmd::interrupt, api::InterruptParams{"t5", 1.5}},
       R"({"id":1,"result":{"outcome":"stopped","key":"esc"}})",
       request("terminal.interrupt", R"({"terminal":"t5","timeout":1.5})"),
       "sent esc: stopped"},
  };
  for (auto& c : cases) {
    Answer answer;
    // run takes the command by value, so a handler that changes its command leaves the case itself
    // untouched.
    const auto lines = run(c.handler, c.command, c.reply, answer);
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.what;
    // These two are assertions because the lines below dereference both layers: the answer may
    // hold an error instead of a value, and that value may itself be empty.
    ASSERT_TRUE(answer) << c.what << ": " << answer.error().message;
    ASSERT_TRUE(answer->has_value()) << c.what;
    EXPECT_EQ((*answer)->text, c.text) << c.what;
    // The JSON is the reply's whole result, fields the text leaves out included. The parsed
    // temporary lives until the end of this statement, so the pointer from find stays valid for
    // the comparison.
    EXPECT_EQ((*answer)->json, *json::Value(json::parse(c.reply).value()).find("result")) << c.what;
  }
}

// An incomplete read adds a note on a line of its own after the terminal's text. The note goes
// into the printed text alone; the JSON holds the four fields of the reply, written in key order.
TEST_F(OnAFakeCore, ReadWithWrittenJsonHandsBackTheResult) {
  ctx.explicit_json = true;
  Answer answer;
  const auto lines =
      run(&read_command, {Cmd::read, ReadArgs{.terminal = "t3", .lines = 40}},
          R"({"id":1,"result":{"text":"$ ","complete":false,"how":"screen","why":"working"}})", answer);
  EXPECT_EQ(lines, std::vector<std::string>{request(
                       "terminal.read", R"({"caller":")" + caller + R"(","lines":40,"terminal":"t3"})")});
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ((*answer)->text,
            "$ \n[zc] only its screen: it is working; read again once it stops for its history");
  EXPECT_EQ(json::write((*answer)->json), R"({"complete":false,"how":"screen","text":"$ ","why":"working"})");
}

// The handler reads the file itself, as the command carries just the path. The three bytes "hi!"
// become the four Base64 characters "aGkh", and the name goes out as the full path that was given,
// not shortened to note.txt.
TEST_F(OnAFakeCore, PutSendsTheFileAsTyped) {
  const std::string path = dir.path() + "/note.txt";
  test::write_file(path, "hi!");
  Answer answer;
  const auto lines = run(&put_command, {Cmd::put, api::PutParams{"t1", path, ""}},
                         R"({"id":1,"result":{"path":"/x/note.txt","bytes":3}})", answer);
  EXPECT_EQ(lines, std::vector<std::string>{request(
                       "terminal.put", R"({"data":"aGkh","name":")" + path + R"(","terminal":"t1"})")});
  ASSERT_TRUE(answer && answer->has_value());
  // What gets printed is the path from the reply, not the local one.
  EXPECT_EQ((*answer)->text, "/x/note.txt");
}

TEST_F(OnAFakeCore, ErrorsComeBackUnchangedAndRefusalsSendNothing) {
  const std::string reply =
      R"({"id":1,"error":{"code":-32000,"message":"no terminal t9","data":{"kind":"not_found","hint":"see zc ls"}}})";
  Answer answer;
  auto lines = run(&send_command, {Cmd::send, api::SendParams{.terminal = "t9", .text = "x"}}, reply, answer);
  EXPECT_EQ(lines.size(), 1u);
  // Has to stop the test on failure: reading error() from an answer that holds a value is
  // undefined.
  ASSERT_FALSE(answer);
  // The kind and the hint come from the error's data object, the message from the error itself.
  EXPECT_EQ(answer.error(), RpcError::app("not_found", "no terminal t9", "see zc ls"));

  // Without a terminal and without a picker: the candidates are listed, then needs_target and no
  // request of the command's own.
  const std::string list = R"({"id":1,"result":{"terminals":[{"address":"t1","state":"live"}]}})";
  // The command starts out as the one for wait and is swapped for the other two handlers, so that
  // each handler gets the record type that belongs to it.
  for (auto handler : {&wait_command, &interrupt_command, &read_command}) {
    CliCommand command{Cmd::wait, api::WaitParams{}};
    if (handler == &interrupt_command) command = {Cmd::interrupt, api::InterruptParams{}};
    if (handler == &read_command) command = {Cmd::read, ReadArgs{}};
    lines = run(handler, command, list, answer);
    EXPECT_EQ(lines, std::vector<std::string>{request("terminal.list", R"({"all":false})")});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, "needs_target");
  }

  // A file that cannot be sent: no request.
  lines = run(&put_command, {Cmd::put, api::PutParams{"t1", dir.path() + "/missing", ""}}, reply, answer);
  EXPECT_TRUE(lines.empty());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, "usage");
}

// A single word with a space in it is sent as a command line to run, here "make test" in the
// "line" field.
TEST_F(OnAFakeCore, RunInTheBackgroundAsksOnceAndReportsTheStart) {
  RunArgs args;
  args.params.argv = {"make test"};
  args.bg = true;
  args.params.labels = {{"k", "2"}};
  Answer answer;
  const auto lines =
      run(&run_command, {Cmd::run, args},
          R"({"id":1,"result":{"address":"t6","argv":["/bin/sh","-c","make test"],"state":"live"}})", answer);
  ASSERT_EQ(lines.size(), 1u);
  // Compared as parsed values, not as fixed text, because the params include the environment and
  // the current folder, which differ from one machine to another.
  const json::Value sent = json::parse(lines[0]).value();
  EXPECT_EQ(json::write(*sent.find("method")), R"("terminal.run")");
  // The expected params come from the same run_request with the same folder, environment and
  // caller. This shows that the handler passes those on, but not that run_request fills the fields
  // correctly, so wait and line are also checked against literals below.
  json::Value want = to_value(run_request(args, current_dir(), capture_environment(), caller));
  EXPECT_EQ(*sent.find("params"), want);
  EXPECT_EQ(json::write(*want.find("wait")), "false");
  EXPECT_EQ(json::write(*want.find("line")), R"("make test")");
  ASSERT_TRUE(answer && answer->has_value()) << (answer ? "" : answer.error().message);
  EXPECT_EQ((*answer)->text, "t6 started");
  // Here the JSON is a terminal summary instead of the raw result: argv is reduced to the agent
  // "sh", the last piece of "/bin/sh".
  EXPECT_EQ(json::write((*answer)->json), R"({"address":"t6","agent":"sh","state":"live"})");
}

}  // namespace
}  // namespace zc::cli
