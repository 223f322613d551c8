// The line to each configured machine end to end, on two real cores (two_cores.hpp). Where a test
// must control the command that makes the line (a gate that holds it, a counter of dials, a talker
// on stderr), the machine is written to machines.json before core A starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/two_cores.hpp"
#include "remote/machines.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

const std::string kOtherId = "0123456789abcdef0123456789abcdef";

std::string script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// B's core id: B's core is started once to make its identity, then stopped, so the first line
// starts it again with A's settings (a line passes A's environment on).
std::string core_id_of(RemoteRig& rig) {
  Core b(rig.env());
  const std::string id = at(b.call("hello"), {"result", "core", "id"});
  b.call("server.stop");
  b.wait_exit();
  auto parsed = json::parse(id);
  return parsed && parsed->is_string() ? parsed->as_string() : std::string();
}

api::Machine via_machine(std::string name, std::string via, std::string id, const RemoteRig& rig) {
  api::Machine m;
  m.name = std::move(name);
  m.target = std::move(via);
  m.via = true;
  m.session = rig.session();
  m.id = std::move(id);
  return m;
}

// The pid of the core that answers in B's folders now, empty when none does.
std::string answering_core(const RemoteRig& rig) {
  auto s = platform::open_pipe(core_socket(rig.env()));
  if (!s) return "";
  auto reply = json::parse(ask_line(*s, R"({"jsonrpc":"2.0","id":1,"method":"server.status","params":{}})"));
  return reply ? at(*reply, {"result", "pid"}) : "";
}

std::vector<pid_t> bridges(const RemoteRig& rig) {
  return with_argument(pids_with_env("XDG_STATE_HOME=" + (rig.root() / "state").string()), "connect");
}

struct RemoteLink : TwoCores {
  void seed(const std::vector<api::Machine>& list) {
    std::filesystem::create_directories(env.state_dir());
    std::ofstream(env.state_dir() / "machines.json") << machines::machines_text(list);
  }

  json::Value view(const std::string& name) {
    const json::Value list = a().call("machine.list");
    const json::Value* ms = list.find("result") ? list.find("result")->find("machines") : nullptr;
    if (ms && ms->is_array())
      for (const json::Value& m : ms->as_array())
        if (at(m, {"name"}) == json_text(name)) return m;
    return json::Value();
  }

  // Processes of A's lines that run `path` (a script of the test).
  std::vector<pid_t> running(const std::string& path) {
    return with_argument(pids_with_env("ZC_SESSION=" + env.session()), path);
  }
};

// Core A started the way a client starts it, so its stderr is core.log.
struct RemoteLinkLogged : RemoteLink {
  void SetUp() override {
    env.set("ZC_SETTLE_MS", "0");
    env.set("ZC_QUIET_MS", "0");
    env.set("ZC_RECONNECT_MS", "500");
    prepare();
    RunResult r = env.run({"zc", "server", "start"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    core.emplace(env, Core::Started{});
  }
  // Not a child of the test: its end is seen by its pid going away.
  void TearDown() override {
    if (core) {
      const pid_t pid = core->pid();
      (void)core->raw(R"({"jsonrpc":"2.0","id":1,"method":"server.stop","params":{}})");
      EXPECT_TRUE(eventually([&] { return !alive(pid); }, 20s)) << "A's core did not stop";
      EXPECT_TRUE(eventually([&] { return line_processes().empty(); }, 10s)) << "a process of the line to B is left";
      core.reset();
    }
    TwoCores::TearDown();
  }
  std::string core_log() { return read_file(env.state_dir() / "core.log").value_or(""); }
};

struct TwoMachines : RemoteLink {
  RemoteRig rig2;
  std::string held;
  std::filesystem::path gate;
  void prepare() override {
    gate = env.root() / "gate";
    // Holds each line until the test opens the gate, then runs the rig's command.
    held = script(env.root() / "held.sh",
                  "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done\nexec \"$@\"\n");
    seed({via_machine("b1", held + " " + rig.via(), core_id_of(rig), rig),
          via_machine("b2", held + " " + rig2.via(), core_id_of(rig2), rig2)});
  }
};

TEST_F(TwoMachines, BothAreConnectingUntilTheirFirstAnswer) {
  ASSERT_TRUE(eventually([&] { return running(held).size() == 2; }, 15s)) << "one line per machine";
  for (const char* name : {"b1", "b2"}) {
    const json::Value v = view(name);
    EXPECT_EQ(at(v, {"state"}), "\"connecting\"") << name;
    EXPECT_EQ(at(v, {"since_ms"}), "<absent>") << name;
    EXPECT_EQ(at(v, {"why"}), "<absent>") << name;
  }
  std::ofstream(gate.string()) << "";
  EXPECT_TRUE(wait_state("b1", "connected")) << json::write(view("b1"));
  EXPECT_TRUE(wait_state("b2", "connected")) << json::write(view("b2"));
  EXPECT_EQ(bridges(rig).size(), 1u);
  EXPECT_EQ(bridges(rig2).size(), 1u);
  // The version each core gave in its hello is kept, on disk too.
  const std::string version = at(b().call("hello"), {"result", "version"});
  EXPECT_EQ(at(view("b1"), {"version"}), version);
  EXPECT_NE(read_file(env.state_dir() / "machines.json").value_or("").find("\"version\": " + version),
            std::string::npos);

  // A core stop leaves no line behind, to either machine.
  a().raw(R"({"jsonrpc":"2.0","id":1,"method":"server.stop","params":{}})");
  EXPECT_GE(a().wait_exit(20s), 0);
  core.reset();
  EXPECT_TRUE(eventually([&] { return running(held).empty() && bridges(rig).empty() && bridges(rig2).empty(); }, 15s));
}

struct Reinstalled : RemoteLink {
  std::string real;
  std::filesystem::path dials;
  void prepare() override {
    real = core_id_of(rig);
    dials = env.root() / "dials";
    const std::string counted = script(env.root() / "count.sh", "echo x >> " + dials.string() + "\nexec \"$@\"\n");
    env.set("ZC_RECONNECT_MS", "300");
    seed({via_machine("b", counted + " " + rig.via(), kOtherId, rig)});
  }
  long dial_count() {
    auto text = read_file(dials).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  }
};

TEST_F(Reinstalled, ADifferentCoreThereIsUnreachableAndDialledAgainWithBackOff) {
  ASSERT_TRUE(wait_state("b", "unreachable")) << json::write(view("b"));
  const json::Value first = view("b");
  EXPECT_EQ(at(first, {"why"}), json_text("a different core answers there (\"" + real + "\")"));
  const std::string since = at(first, {"since_ms"});
  EXPECT_NE(since, "<absent>");

  // Dialled again and again, never reaching a session; the first failure's time stays.
  ASSERT_TRUE(eventually([&] { return dial_count() >= 4; }, 30s)) << dial_count();
  const json::Value later = view("b");
  EXPECT_EQ(at(later, {"state"}), "\"unreachable\"");
  EXPECT_EQ(at(later, {"since_ms"}), since);
  EXPECT_EQ(at(later, {"why"}), at(first, {"why"}));
}

struct LostLine : RemoteLink {};

TEST_F(LostLine, AKilledBridgeAndThenAKilledCoreThereAreBothDialledAgain) {
  add_b();
  const auto first = bridges(rig);
  ASSERT_EQ(first.size(), 1u);
  ::kill(first[0], SIGKILL);
  EXPECT_TRUE(eventually([&] {
    const auto now = bridges(rig);
    return now.size() == 1 && now[0] != first[0] && state_of("b") == "\"connected\"";
  }, 30s)) << state_of("b");

  const std::string there = answering_core(rig);
  ASSERT_FALSE(there.empty());
  ::kill(static_cast<pid_t>(std::stol(there)), SIGKILL);
  EXPECT_TRUE(eventually([&] {
    if (state_of("b") != "\"connected\"") return false;
    const std::string now = answering_core(rig);
    return !now.empty() && now != there;
  }, 40s)) << state_of("b");
  // And the new line carries calls again.
  const json::Value list = a().call("terminal.list", R"({"all":true})");
  EXPECT_NE(list.find("result"), nullptr) << json::write(list);
}

struct SilentCore : RemoteLinkLogged {
  void prepare() override {
    // Both cores: B's core is started by the line, which passes A's environment on.
    env.set("ZC_HEARTBEAT_MS", "1000");
    std::filesystem::create_directories(env.config_dir());
    std::ofstream(env.config_dir() / "config.toml") << "machine_timeout = 1\n";
  }
};

TEST_F(SilentCore, IsGivenUpAfterTheMachineTimeoutAndOneHeartbeat) {
  add_b();
  const std::string there = answering_core(rig);
  ASSERT_FALSE(there.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(there));
  ::kill(pid, SIGSTOP);
  const bool given_up = eventually(
      [&] { return core_log().find("core: b sent nothing for 2 s: line given up\n") != std::string::npos; }, 30s);
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(given_up) << core_log();
}

struct TalkingLine : RemoteLinkLogged {
  std::filesystem::path done;
  void prepare() override {
    done = env.root() / "talked";
    // Once the line is up, four megabytes on its stderr: far more than a pipe holds unless drained.
    const std::string talker =
        script(env.root() / "talker.sh", "( sleep 1; head -c 4000000 /dev/zero | tr '\\000' E >&2; touch " +
                                             done.string() + " ) &\nexec \"$@\"\n");
    seed({via_machine("b", talker + " " + rig.via(), core_id_of(rig), rig)});
  }
};

TEST_F(TalkingLine, MegabytesOnItsStderrAreDrainedAndNeverReachTheCoreLog) {
  ASSERT_TRUE(wait_state("b", "connected")) << json::write(view("b"));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(done); }, 30s)) << "the line's stderr was not drained";
  EXPECT_EQ(state_of("b"), "\"connected\"");
  const json::Value list = a().call("terminal.list", R"({"all":true})");
  EXPECT_NE(list.find("result"), nullptr) << json::write(list);
  EXPECT_EQ(core_log().find("EEEE"), std::string::npos);
}

struct NeverAnswers : RemoteLink {
  std::string held;
  void prepare() override {
    held = script(env.root() / "never.sh",
                  "while [ ! -e " + (env.root() / "no-gate").string() + " ]; do sleep 0.05; done\n");
    seed({via_machine("b", held + " " + rig.via(), kOtherId, rig)});
  }
};

TEST_F(NeverAnswers, RemovingTheMachineWhileItIsDialledLeavesNoLineProcess) {
  ASSERT_TRUE(eventually([&] { return running(held).size() == 1; }, 15s));
  const pid_t group = ::getpgid(running(held)[0]);
  ASSERT_GT(group, 0);
  const json::Value removed = a().call("machine.rm", R"({"machine":"b"})");
  EXPECT_EQ(at(removed, {"result", "removed"}), "\"b\"") << json::write(removed);
  EXPECT_TRUE(eventually([&] { return running(held).empty() && group_members(group).empty(); }, 15s));
  EXPECT_EQ(at(a().call("machine.list"), {"result", "machines"}), "[]");
}

}  // namespace
}  // namespace zc::test
