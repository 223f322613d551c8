// Work spread over two real cores: A's list shows B's terminals and B's line, a children wait of a
// parent on A takes in its children on B, and a note about a child on B reaches its parent on A.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "e2e/seeded_agents.hpp"
#include "e2e/two_cores.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

struct Fanout : TwoCores {
  // What the agent logging to `log` read, once it holds a submitting CR (all of it so far when none
  // came in time, for the failure's text).
  static std::string typed_until_submit(const std::string& log) {
    std::string typed;
    EXPECT_TRUE(eventually(
        [&] {
          typed.clear();
          for (const std::string& r : logged_reads(log)) typed += r;
          return typed.ends_with("\r");
        },
        30s));
    return typed;
  }
  // Starts a terminal through A; its address there ("" and a failure when it did not start).
  std::string run(const std::string& params) {
    json::Value r = a().run_call(params);
    const json::Value* address = r.find("result") ? r.find("result")->find("address") : nullptr;
    EXPECT_TRUE(address && address->is_string()) << json::write(r);
    return address && address->is_string() ? address->as_string() : "";
  }
  std::string sh(const std::string& script, const std::string& more = "") {
    return run(R"({"argv":["sh","-c",)" + json_text(script) + "]" + (more.empty() ? "" : "," + more) + "}");
  }
  std::string field(const std::string& address, std::string_view key) {
    return at(a().call("terminal.get", R"({"terminal":)" + json_text(address) + "}"), {"result", key});
  }

  // A children wait on A, answered on a connection of its own (it may outlast one call's reply).
  json::Value wait_children(const std::string& params) {
    platform::Socket s = a().connect();
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"terminal.wait","params":)" + params + "}\n";
    EXPECT_TRUE(platform::pipe_write_all(s, line));
    auto reply = json::parse(next_line(s, 60s).value_or(""));
    EXPECT_TRUE(reply) << "no answer to the children wait";
    return reply ? *reply : json::Value();
  }

  static std::set<std::string> children_of(const json::Value& reply) {
    std::set<std::string> out;
    const json::Value* list = reply.find("result") ? reply.find("result")->find("children") : nullptr;
    if (list && list->is_array())
      for (const json::Value& c : list->as_array()) out.insert(at(c, {"terminal"}) + " " + at(c, {"exit_code"}));
    return out;
  }
};

TEST_F(Fanout, AsListHoldsBsTerminalsUnderItsNameAndBsLine) {
  add_b();
  ASSERT_EQ(sh("sleep 300", R"("on":"b")"), "b/t1");
  ASSERT_EQ(sh("sleep 300"), "t1");

  json::Value list = a().call("terminal.list");
  const json::Value* result = list.find("result");
  ASSERT_TRUE(result) << json::write(list);
  std::vector<std::string> addresses;
  for (const json::Value& t : result->find("terminals")->as_array()) addresses.push_back(at(t, {"address"}));
  EXPECT_EQ(addresses, (std::vector<std::string>{"\"t1\"", "\"b/t1\""}));  // this core's first
  EXPECT_EQ(at(*result, {"machines"}).find(R"("name":"b")") != std::string::npos, true) << json::write(list);
  const json::Value& line = result->find("machines")->as_array().at(0);
  EXPECT_EQ(at(line, {"state"}), "\"connected\"");
  EXPECT_EQ(at(line, {"session"}), json_text(rig.session()));

  // B asked directly lists its own terminal under its own address, and knows no machines.
  json::Value there = b().call("terminal.list");
  EXPECT_EQ(at(there, {"result", "terminals"}).find(R"("address":"t1")") != std::string::npos, true);
  EXPECT_EQ(at(there, {"result", "machines"}), "<absent>");

  // The command line shows it too.
  RunResult ls = env.run({"zc", "ls", "--json"});
  EXPECT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find("b/t1"), std::string::npos) << ls.out;
}

// B's core stops answering: A's list still answers, without B's terminals, with B's line.
TEST_F(Fanout, AListDoesNotWaitOnAMachineThatDoesNotAnswer) {
  add_b();
  ASSERT_EQ(sh("sleep 300", R"("on":"b")"), "b/t1");
  ASSERT_EQ(sh("sleep 300"), "t1");
  const pid_t b_pid = b().pid();
  ASSERT_EQ(kill(b_pid, SIGSTOP), 0);
  json::Value list = a().call("terminal.list");
  kill(b_pid, SIGCONT);
  EXPECT_EQ(at(list, {"result", "terminals"}).find("b/t1"), std::string::npos) << json::write(list);
  EXPECT_NE(at(list, {"result", "terminals"}).find(R"("address":"t1")"), std::string::npos);
  EXPECT_NE(at(list, {"result", "machines"}).find(R"("name":"b")"), std::string::npos) << json::write(list);
  // Once B answers again, so does its part of the list.
  EXPECT_TRUE(eventually([&] { return at(a().call("terminal.list"), {"result", "terminals"}).find("b/t1") != std::string::npos; }, 30s));
}

TEST_F(Fanout, AChildrenWaitTakesInTheParentsChildrenOnBothCores) {
  add_b();
  ASSERT_EQ(sh("sleep 300"), "t1");
  ASSERT_EQ(sh("sleep 1; exit 3", R"("caller":"t1")"), "t2");
  ASSERT_EQ(sh("sleep 1; exit 4", R"("caller":"t1","on":"b")"), "b/t1");
  EXPECT_EQ(field("b/t1", "parent"), "\"t1\"");  // B's child knows its parent as A's t1

  json::Value all = wait_children(R"({"children":"all","caller":"t1","timeout":60})");
  EXPECT_EQ(at(all, {"result", "terminal"}), "\"t1\"") << json::write(all);
  EXPECT_EQ(at(all, {"result", "ended"}), "true");
  EXPECT_EQ(at(all, {"result", "reason"}), "\"children\"");
  EXPECT_EQ(children_of(all), (std::set<std::string>{"\"t2\" 3", "\"b/t1\" 4"}));

  // For any: the child over there that ends first is the answer, though one here still runs. It
  // sends no note, which would tell its news before the wait could.
  ASSERT_EQ(sh("sleep 300", R"("caller":"t1")"), "t3");
  ASSERT_EQ(sh("exit 5", R"("caller":"t1","on":"b","no_notify":true)"), "b/t2");
  json::Value any = wait_children(R"({"children":"any","terminal":"t1","caller":"t1","timeout":60})");
  EXPECT_EQ(at(any, {"result", "ended"}), "true") << json::write(any);
  EXPECT_EQ(children_of(any), (std::set<std::string>{"\"b/t2\" 5"}));
  EXPECT_EQ(field("t3", "state"), "\"live\"");
}

// The line to B is lost while the wait runs there: once it is back, the same children wait goes on
// on B and takes in the child's end. (A wait for all: the request left running on B by the lost
// line also hears of that end, and would take its news from a wait for any.)
TEST_F(Fanout, AChildrenWaitOutlivesALostLine) {
  add_b();
  const std::string go = (env.root() / "go").string();
  ASSERT_EQ(sh("sleep 300"), "t1");
  ASSERT_EQ(sh("while [ ! -e " + go + " ]; do sleep 0.1; done; exit 6", R"("caller":"t1","on":"b","no_notify":true)"),
            "b/t1");

  platform::Socket s = a().connect();
  ASSERT_TRUE(platform::pipe_write_all(
      s, R"({"jsonrpc":"2.0","id":1,"method":"terminal.wait","params":{"children":"all","caller":"t1","timeout":60}})"
         "\n"));
  const std::string b_state = "XDG_STATE_HOME=" + (rig.root() / "state").string();
  std::vector<pid_t> bridges;
  ASSERT_TRUE(eventually([&] { return !(bridges = with_argument(pids_with_env(b_state), "connect")).empty(); }));
  for (pid_t p : bridges) kill(p, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    auto now = with_argument(pids_with_env(b_state), "connect");
    return !now.empty() && std::find(bridges.begin(), bridges.end(), now.front()) == bridges.end() &&
           state_of("b") == "\"connected\"";
  }, 30s));
  std::ofstream(go).put('\n');

  auto reply = json::parse(next_line(s, 60s).value_or(""));
  ASSERT_TRUE(reply) << "no answer to the children wait";
  EXPECT_EQ(at(*reply, {"result", "ended"}), "true") << json::write(*reply);
  EXPECT_EQ(children_of(*reply), (std::set<std::string>{"\"b/t1\" 6"}));
}

// B adds A as well: A is then both a machine of B and a core that dialled in there, and the
// children wait A forwards names A by its id all the same.
TEST_F(Fanout, AChildrenWaitFindsItsChildrenWhenTheCoresAddEachOther) {
  add_b();
  std::filesystem::create_directories(env.root() / "bin");
  std::filesystem::create_symlink(zc_binary(), env.root() / "bin" / "zorvan-core");
  const std::string via_a = "env HOME=" + env.home().string() + " XDG_STATE_HOME=" + (env.root() / "state").string() +
                            " XDG_CONFIG_HOME=" + (env.root() / "config").string() +
                            " XDG_RUNTIME_DIR=" + (env.root() / "run").string() + " ZC_SESSION=" + env.session() +
                            " PATH=" + (env.root() / "bin").string() + ":/usr/bin:/bin sh -c";
  json::Value added = b().call("machine.add", R"({"via":)" + json_text(via_a) + R"(,"name":"a","session":)" +
                                                  json_text(env.session()) + "}");
  ASSERT_NE(added.find("result"), nullptr) << json::write(added);
  ASSERT_TRUE(eventually([&] { return at(b().call("machine.list"), {"result", "machines"}).find(R"("state":"connected")") != std::string::npos; }, 30s));

  ASSERT_EQ(sh("sleep 300"), "t1");
  ASSERT_EQ(sh("exit 3", R"("caller":"t1")"), "t2");
  ASSERT_EQ(sh("exit 4", R"("caller":"t1","on":"b")"), "b/t1");
  json::Value all = wait_children(R"({"children":"all","caller":"t1","timeout":60})");
  EXPECT_EQ(at(all, {"result", "ended"}), "true") << json::write(all);
  EXPECT_EQ(children_of(all), (std::set<std::string>{"\"t2\" 3", "\"b/t1\" 4"}));
  // B's list holds its own terminal and A's, but A lists nothing of its own machines for B: no echo
  // of B's terminal comes back through A.
  json::Value there = b().call("terminal.list", R"({"all":true})");
  std::vector<std::string> addresses;
  const json::Value* terminals = there.find("result") ? there.find("result")->find("terminals") : nullptr;
  ASSERT_TRUE(terminals && terminals->is_array()) << json::write(there);
  for (const json::Value& t : terminals->as_array()) addresses.push_back(at(t, {"address"}));
  EXPECT_EQ(addresses, (std::vector<std::string>{"\"t1\"", "\"a/t1\"", "\"a/t2\""}));
  // B forgets A first: a line B dials again after A stops would start A's core anew, and with it
  // a line to B that the teardown would count as A's.
  EXPECT_EQ(at(b().call("machine.rm", R"({"machine":"a"})"), {"result"}), R"({"removed":"a"})");
}

TEST_F(Fanout, TheEndOfAChildOnBIsToldToItsParentOnA) {
  add_b();
  const std::string log = (env.root() / "t1.log").string();
  ASSERT_EQ(run(R"({"argv":["python3",)" + json_text(source_dir() + "/tests/fixtures/fa.py") + R"(,"--log",)" +
                json_text(log) + "]}"),
            "t1");
  ASSERT_TRUE(eventually([&] { return field("t1", "reported") == "true"; }, 30s));

  ASSERT_EQ(sh("echo from-b; exit 4", R"("caller":"t1","on":"b")"), "b/t1");
  const std::string typed = typed_until_submit(log);
  EXPECT_EQ(typed, "<zc>b/t1 exited (exit 4). Last lines:\nfrom-b\nRead: zc read b/t1</zc>\r");
}

// A note B sends for a parent on A is typed under A's own rule: not into the shell that the
// parent's agent exited back to, where its last lines would run; it goes once an agent in that
// terminal reports again.
TEST_F(Fanout, ANoteFromBWaitsWhileTheParentsAgentIsBackInItsShell) {
  add_b();
  ASSERT_EQ(run(R"({"argv":["bash","--norc","--noprofile","-i"],"env":{"PS1":"$ "}})"), "t1");
  const std::string fa = source_dir() + "/tests/fixtures/fa.py";
  auto type = [&](const std::string& line) {
    return a().call("terminal.send", R"({"terminal":"t1","text":)" + json_text(line) + "}").find("result") != nullptr;
  };
  auto screen = [&] { return at(a().call("terminal.read", R"({"terminal":"t1","lines":2000})"), {"result", "text"}); };
  ASSERT_TRUE(type("python3 " + fa + " --exit-after 3"));
  ASSERT_TRUE(eventually([&] { return field("t1", "reported") == "true"; }, 30s));
  // bash prompts again once the agent is gone.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string text = screen();
        const size_t command = text.rfind("--exit-after 3");
        return command != std::string::npos && text.find('$', command) != std::string::npos;
      },
      30s))
      << screen();

  const std::filesystem::path made = env.root() / "made";
  ASSERT_EQ(sh("echo 'touch " + made.string() + "'; exit 4", R"("caller":"t1","on":"b")"), "b/t1");
  ASSERT_TRUE(eventually([&] { return field("b/t1", "state") == "\"finished\""; }, 30s));
  // The window only bounds how long the test looks: unheld, the note comes right after the end.
  EXPECT_FALSE(eventually(
      [&] { return std::filesystem::exists(made) || screen().find("zc read") != std::string::npos; }, 3s))
      << screen();

  const std::string log = (env.root() / "a2.log").string();
  ASSERT_TRUE(type("python3 " + fa + " --log " + log));
  const std::string typed = typed_until_submit(log);
  EXPECT_EQ(typed, "<zc>b/t1 exited (exit 4). Last lines:\ntouch " + made.string() + "\nRead: zc read b/t1</zc>\r");
  EXPECT_FALSE(std::filesystem::exists(made));
}

}  // namespace
}  // namespace zc::test
