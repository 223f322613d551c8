// Calls to machine b's terminals made on core A: started there with `--on b`, reached as b/t1, as
// <b's id>/t1, and A's own terminals under A's own name; a waited run whose line is lost while it
// waits is answered once, and its program started once.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "e2e/framed_client.hpp"
#include "e2e/two_cores.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

struct RemoteForward : TwoCores {
  // A text member of a reply's result, without its quotes.
  static std::string text_of(const json::Value& reply, std::initializer_list<std::string_view> path) {
    const json::Value* cur = reply.find("result");
    for (std::string_view k : path) cur = cur ? cur->find(k) : nullptr;
    return cur && cur->is_string() ? cur->as_string() : "<absent>";
  }

  std::string identity(Core& c, std::string_view key) { return text_of(c.call("hello"), {"core", key}); }

  // B's bridges, the `connect` processes its lines run.
  std::vector<pid_t> bridges() const {
    return with_argument(pids_with_env("XDG_STATE_HOME=" + (rig.root() / "state").string()), "connect");
  }

  CliResult zc(std::vector<std::string> args) { return run_zc(env, std::move(args)); }
};

TEST_F(RemoteForward, TheTerminalsOfBAreReachedByItsNameAndItsId) {
  add_b();
  const std::string b_id = identity(b(), "id");
  ASSERT_NE(b_id, "<absent>");

  CliResult started = zc({"run", "--on", "b", "--bg", "sh"});
  ASSERT_EQ(started.code, 0) << started;
  EXPECT_EQ(at(json_line(started.out), {"address"}), R"("b/t1")") << started;
  // B's core has it as its own t1.
  EXPECT_EQ(at(b().call("terminal.get", R"({"terminal":"t1"})"), {"result", "address"}), R"("t1")");

  for (const std::string& target : {std::string("b/t1"), b_id + "/t1"}) {
    CliResult got = zc({"get", target});
    ASSERT_EQ(got.code, 0) << target << "\n" << got;
    json::Value v = json_line(got.out);
    EXPECT_EQ(at(v, {"address"}), R"("b/t1")") << target;
    EXPECT_EQ(at(v, {"state"}), R"("live")") << target;
  }

  CliResult sent = zc({"send", "b/t1", "echo sent-$((40+2))"});
  ASSERT_EQ(sent.code, 0) << sent;
  EXPECT_TRUE(eventually([&] { return zc({"read", "b/t1"}).out.find("sent-42") != std::string::npos; }, 20s))
      << zc({"read", "b/t1"});

  CliResult second = zc({"run", "--on", "b", "--bg", "sh", "-c", "sleep 0.3; exit 3"});
  ASSERT_EQ(second.code, 0) << second;
  EXPECT_EQ(at(json_line(second.out), {"address"}), R"("b/t2")");
  CliResult waited = zc({"wait", "b/t2"});
  EXPECT_EQ(waited.code, 0) << waited;
  json::Value w = json_line(waited.out);
  EXPECT_EQ(at(w, {"terminal"}), R"("b/t2")") << waited;
  EXPECT_EQ(at(w, {"exit_code"}), "3") << waited;

  CliResult killed = zc({"kill", "b/t1"});
  EXPECT_EQ(killed.code, 0) << killed;
  EXPECT_TRUE(eventually([&] {
    return at(b().call("terminal.get", R"({"terminal":"t1"})"), {"result", "state"}) == R"("finished")";
  }));

  // Not a terminal of b: B's own error comes back as it is.
  CliResult missing = zc({"get", "b/t9"});
  EXPECT_NE(missing.code, 0) << missing;
  EXPECT_NE(missing.err.find("\"kind\":\"not_found\""), std::string::npos) << missing;
}

// B bounds the labels of its own terminals, whoever asks: a label or a run forwarded from A past
// 64 KiB is refused there with B's own address and changes nothing on B.
TEST_F(RemoteForward, LabelsPastTheBoundAreRefusedByTheMachineThatHoldsTheTerminal) {
  add_b();
  json::Value ran = a().call("terminal.run", R"({"on":"b","argv":["sleep","600"]})");
  ASSERT_EQ(at(ran, {"result", "address"}), R"("b/t1")") << json::write(ran);
  const std::string past = R"({"a":")" + std::string(65536, 'x') + R"("})";
  EXPECT_EQ(error_of(a().call("terminal.label", R"({"terminal":"b/t1","labels":)" + past + "}")),
            R"(-32602 "invalid_params" "labels of t1 would take more than 64 KiB" "see `zc schema`")");
  EXPECT_EQ(at(b().call("terminal.get", R"({"terminal":"t1"})"), {"result", "labels"}), "{}");
  EXPECT_EQ(error_of(a().call("terminal.run", R"({"on":"b","argv":["sleep","600"],"labels":)" + past + "}")),
            R"(-32602 "invalid_params" "labels of t2 would take more than 64 KiB" "see `zc schema`")");
  json::Value listed = b().call("terminal.list", R"({"all":true})");
  const json::Value* terminals = find_at(listed, {"result", "terminals"});
  ASSERT_TRUE(terminals && terminals->is_array()) << json::write(listed);
  EXPECT_EQ(terminals->as_array().size(), 1u) << json::write(listed);
}

TEST_F(RemoteForward, ANameThatIsThisCoresOwnStaysHere) {
  add_b();
  const std::string a_name = identity(a(), "name");
  const std::string a_id = identity(a(), "id");
  CliResult here = zc({"run", "--bg", "sleep", "60"});
  ASSERT_EQ(here.code, 0) << here;
  CliResult there = zc({"run", "--on", "b", "--bg", "sleep", "60"});
  ASSERT_EQ(there.code, 0) << there;
  for (const std::string& target : {a_name + "/t1", a_id + "/t1", std::string("t1")}) {
    CliResult got = zc({"get", target});
    ASSERT_EQ(got.code, 0) << target << "\n" << got;
    json::Value v = json_line(got.out);
    EXPECT_EQ(at(v, {"address"}), R"("t1")") << target;
    EXPECT_EQ(at(v, {"argv"}), R"(["sleep","60"])") << target;
  }
  // B's terminal of the same number is another one.
  EXPECT_EQ(at(json_line(zc({"get", "b/t1"}).out), {"address"}), R"("b/t1")");
}

// A waited run across a lost line: the line's bridge on B is killed, then (second case) B's core
// itself. Either way the line comes back, the run is found again by its label, and the one call
// gets one answer; the program ran once.
TEST_F(RemoteForward, AWaitedRunAcrossALostLineIsAnsweredOnceAndStartedOnce) {
  add_b();
  for (const bool kill_core : {false, true}) {
    SCOPED_TRACE(kill_core ? "B's core killed" : "the bridge killed");
    const std::string tag = kill_core ? "core" : "bridge";
    const auto count = rig.root() / ("count-" + tag);
    const auto go = rig.root() / ("go-" + tag);
    const std::string line = "echo once >> '" + count.string() + "'; while [ ! -e '" + go.string() +
                             "' ]; do sleep 0.05; done; echo finished-" + tag;
    auto waited = std::async(std::launch::async, [&] {
      return run_zc(env, {"run", "--on", "b", "--name", "waiter-" + tag, "sh", "-c", line}, {.deadline = 120s});
    });
    ASSERT_TRUE(eventually([&] { return read_file(count).has_value(); }, 30s));

    const std::vector<pid_t> before = bridges();
    ASSERT_FALSE(before.empty());
    if (kill_core) {
      const pid_t b_pid = b().pid();
      kill(b_pid, SIGKILL);
      b_core.reset();
      ASSERT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(b_pid)); }));
    } else {
      for (pid_t p : before) kill(p, SIGKILL);
    }
    // A new line, with a bridge of its own.
    EXPECT_TRUE(eventually(
        [&] {
          auto now = bridges();
          return !now.empty() && std::find(before.begin(), before.end(), now.front()) == before.end() &&
                 state_of("b") == R"("connected")";
        },
        30s));
    std::ofstream(go).put('\n');

    CliResult r = waited.get();
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out, "finished-" + tag + "\n") << r;
    EXPECT_EQ(read_file(count), "once\n");
    json::Value list = b().call("terminal.list", R"({"all":true})");
    int named = 0;
    if (const json::Value* ts = list.find("result") ? list.find("result")->find("terminals") : nullptr)
      for (const json::Value& t : ts->as_array())
        if (at(t, {"name"}) == json_text("waiter-" + tag)) {
          ++named;
          EXPECT_NE(at(t, {"labels", "zc.run"}), "<absent>");
        }
    EXPECT_EQ(named, 1);
  }
}

// A waited send across a lost line: the text went in once, and the resumed wait answers the send.
TEST_F(RemoteForward, AWaitedSendAcrossALostLineIsTypedOnce) {
  add_b();
  const auto typed = rig.root() / "typed";
  const auto go = rig.root() / "go";
  const std::string script = "printf '\\033]7501;state=idle\\007'; while read -r l; do echo \"$l\" >> '" +
                             typed.string() + "'; printf '\\033]7501;state=working\\007'; while [ ! -e '" +
                             go.string() + "' ]; do sleep 0.05; done; printf '\\033]7501;state=idle\\007'; done";
  CliResult started = zc({"run", "--on", "b", "--bg", "sh", "-c", script});
  ASSERT_EQ(started.code, 0) << started;
  ASSERT_TRUE(eventually([&] { return at(json_line(zc({"get", "b/t1"}).out), {"status", "state"}) == R"("idle")"; }, 30s))
      << zc({"get", "b/t1"});

  auto sent = std::async(std::launch::async,
                         [&] { return run_zc(env, {"send", "--wait", "b/t1", "hello"}, {.deadline = 120s}); });
  ASSERT_TRUE(eventually([&] { return read_file(typed).has_value(); }, 30s));
  const std::vector<pid_t> before = bridges();
  for (pid_t p : before) kill(p, SIGKILL);
  EXPECT_TRUE(eventually(
      [&] {
        auto now = bridges();
        return !now.empty() && std::find(before.begin(), before.end(), now.front()) == before.end() &&
               state_of("b") == R"("connected")";
      },
      30s));
  std::ofstream(go).put('\n');

  CliResult r = sent.get();
  EXPECT_EQ(r.code, 0) << r;
  json::Value v = json_line(r.out);
  EXPECT_EQ(at(v, {"status"}), R"("idle")") << r;
  EXPECT_EQ(at(v, {"wait", "terminal"}), R"("b/t1")") << r;
  // One line typed, the text inside the sender's tag.
  auto lines = read_file(typed).value_or("");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find(">hello</zc>"), std::string::npos) << lines;
}

// A one-off command and the file calls that A forwards to b start their relative paths, and a
// missing cwd, at b's home, wherever b's core itself runs; an absolute path stays as it is.
TEST_F(RemoteForward, RelativePathsOfCallsFromAnotherCoreStartAtThatMachinesHome) {
  // B's core started by hand in a folder that is not its home; A's line finds it running.
  b_core.emplace(rig.env());
  add_b();
  const std::filesystem::path home = rig.env().home();
  std::filesystem::create_directories(home / "sub");
  ASSERT_NE(std::filesystem::read_symlink("/proc/" + std::to_string(b().pid()) + "/cwd"), home);

  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"exec", "--on", "b", "pwd"}, home.string() + "\n"},
      {{"exec", "--on", "b", "--cwd", "sub", "pwd"}, (home / "sub").string() + "\n"},
      {{"exec", "--on", "b", "--cwd", rig.root().string(), "pwd"}, rig.root().string() + "\n"},
  };
  for (const Case& c : cases) {
    CliResult r = zc(c.args);
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out, c.out) << r;
  }

  CliResult wrote = run_zc(env, {"file", "write", "--on", "b", "sub/note.txt"}, {.input = "from a\n"});
  ASSERT_EQ(wrote.code, 0) << wrote;
  EXPECT_EQ(read_file(home / "sub" / "note.txt"), "from a\n");
  CliResult read = zc({"file", "read", "--on", "b", "--cwd", "sub", "note.txt"});
  EXPECT_EQ(read.code, 0) << read;
  EXPECT_EQ(read.out, "from a\n") << read;
  CliResult edited = zc({"file", "edit", "--on", "b", "sub/note.txt", "--old", "from", "--new", "by"});
  EXPECT_EQ(edited.code, 0) << edited;
  EXPECT_EQ(read_file(home / "sub" / "note.txt"), "by a\n");
  // Nothing landed in the folder B's core runs in.
  EXPECT_FALSE(std::filesystem::exists(rig.root() / "sub" / "note.txt"));
}

// A run on b started from A's t1 names t1 as its parent there, dies with it, and t1 keeps b's id
// among the machines it started work on (in terminals.json, never in its public view).
TEST_F(RemoteForward, ARunOnBFromATerminalHereIsThatTerminalsChild) {
  add_b();
  const std::string b_id = identity(b(), "id");
  CliResult parent = zc({"run", "--bg", "sh", "-c", "'" + zc_binary() + "' run --on b --bg sleep 600; exec sleep 600"});
  ASSERT_EQ(parent.code, 0) << parent;
  ASSERT_TRUE(eventually([&] { return at(b().call("terminal.get", R"({"terminal":"t1"})"), {"result", "state"}) == R"("live")"; }, 30s));
  json::Value child = b().call("terminal.get", R"({"terminal":"t1"})");
  EXPECT_NE(at(child, {"result", "parent"}).find("/t1\""), std::string::npos) << json::write(child);
  EXPECT_EQ(at(child, {"result", "die_with_parent"}), "true") << json::write(child);
  EXPECT_EQ(at(json_line(zc({"get", "b/t1"}).out), {"parent"}), R"("t1")");

  EXPECT_TRUE(eventually([&] {
    auto saved = read_file(env.state_dir() / "terminals.json").value_or("");
    return saved.find(R"("afar":[")" + b_id + R"("])") != std::string::npos;
  }, 20s)) << read_file(env.state_dir() / "terminals.json").value_or("");
  EXPECT_EQ(at(json_line(zc({"get", "t1"}).out), {"afar"}), "<absent>");
}

// Calls that pass their deadline on the way to B: A gives up after `machine_timeout` (3 s), and
// B must then not carry them out later unseen.
struct LateForward : RemoteForward {
  void prepare() override {
    std::filesystem::create_directories(env.config_dir());
    std::ofstream(env.config_dir() / "config.toml") << "machine_timeout = 3\n";
    // A run's deadline is the machine's and the readiness wait's together: 3 s as well.
    env.set("ZC_READY_MS", "1");
  }

  // Where B's program writes each line it reads.
  std::filesystem::path typed() const { return rig.root() / "typed"; }

  // A program on B that writes every line it reads to typed(); b/t1.
  void start_reader() {
    const std::string reader = "while read -r l; do echo \"[$l]\" >> '" + typed().string() + "'; done";
    CliResult started = zc({"run", "--on", "b", "--bg", "sh", "-c", reader});
    ASSERT_EQ(started.code, 0) << started;
    ASSERT_EQ(at(json_line(started.out), {"address"}), R"("b/t1")") << started;
  }

  // The deadline's failure of an input call, the same for every such call to b/t1.
  static constexpr std::string_view kLate =
      "unavailable|b didn't answer within 3 s|"
      "it may still arrive there: check with zc read b/t1 before sending it again";

  // `later` is sent once the late call has failed and goes in behind it on B: once its text is
  // there, the late one has had its turn. What the program read by then.
  std::string typed_once_there(const std::string& later) {
    EXPECT_TRUE(eventually([&] { return read_file(typed()).value_or("").find(later) != std::string::npos; },
                           60s))
        << read_file(typed()).value_or("<nothing>");
    return read_file(typed()).value_or("");
  }
};

// B's core stopped: each request and its withdrawal wait together in its connection and are read
// together when it goes on; the request is dropped unstarted, whether it would type or start a
// program.
TEST_F(LateForward, InputAndRunsSentToAStoppedCoreAreNotCarriedOutOnceItGoesOn) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    std::string never;  // what B's program never reads
  };
  const std::string kRunLate =
      "unavailable|b didn't answer within 3 s|it may be busy or stuck; zc machine ls shows its line";
  const Case cases[] = {
      {"send", {"send", "b/t1", "LATE"}, std::string(kLate), "LATE"},
      {"keys", {"keys", "b/t1", "q", "z", "enter"}, std::string(kLate), "qz"},
      {"run", {"run", "--on", "b", "--bg", "sh", "-c", "echo '[RAN]' >> '" + typed().string() + "'"}, kRunLate,
       "RAN"},
  };
  add_b();
  start_reader();
  const pid_t pid = b().pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    CliResult late = zc(c.args);
    ::kill(pid, SIGCONT);
    EXPECT_NE(late.code, 0) << late;
    EXPECT_EQ(error_line(late), c.error) << late;

    const std::string after = "AFTER-" + c.name;
    CliResult sent = zc({"send", "b/t1", after});
    ASSERT_EQ(sent.code, 0) << sent;
    const std::string seen = typed_once_there(after);
    EXPECT_EQ(seen.find(c.never), std::string::npos) << seen;
  }
  // Only the reader was ever started there.
  json::Value list = b().call("terminal.list", R"({"all":true})");
  const json::Value* terminals = list.find("result") ? list.find("result")->find("terminals") : nullptr;
  ASSERT_TRUE(terminals && terminals->is_array()) << json::write(list);
  EXPECT_EQ(terminals->as_array().size(), 1u) << json::write(list);
}

struct QuietLateForward : LateForward {
  void prepare() override {
    LateForward::prepare();
    // B's core gets A's environment: input there waits 8 s after a person's key.
    env.set("ZC_QUIET_MS", "8000");
  }
};

// A send and keys that wait on B for a person to be quiet pass their deadline there and are
// withdrawn; a send made on B itself, waiting behind them, goes in alone.
TEST_F(QuietLateForward, InputThatPassedItsDeadlineWhileWaitingThereIsNotTyped) {
  add_b();
  start_reader();
  FramedClient person(b());
  json::Value attached = person.call("terminal.attach", R"({"terminal":"t1","cols":80,"rows":24})");
  const json::Value* channel = attached.find("result") ? attached.find("result")->find("channel") : nullptr;
  ASSERT_TRUE(channel && channel->get_u64()) << json::write(attached);
  person.send(static_cast<uint32_t>(*channel->get_u64()), wire::FrameKind::DATA, "\r");
  // The person's Enter is there (an empty line) before anything else is sent.
  ASSERT_TRUE(eventually([&] { return read_file(typed()).value_or("") == "[]\n"; }, 30s))
      << read_file(typed()).value_or("<nothing>");

  auto keys = std::async(std::launch::async, [&] { return zc({"keys", "b/t1", "q", "z", "enter"}); });
  CliResult late = zc({"send", "b/t1", "LATE"});
  CliResult late_keys = keys.get();
  EXPECT_EQ(error_line(late), kLate) << late;
  EXPECT_EQ(error_line(late_keys), kLate) << late_keys;

  json::Value after = b().call("terminal.send", R"({"terminal":"t1","text":"AFTER"})");
  ASSERT_NE(after.find("result"), nullptr) << json::write(after);
  const std::string seen = typed_once_there("AFTER");
  EXPECT_EQ(seen.find("LATE"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("qz"), std::string::npos) << seen;
}

}  // namespace
}  // namespace zc::test
