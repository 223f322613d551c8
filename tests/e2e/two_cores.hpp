// Two real cores: core A in the test's own environment, machine B reached from A through B's via
// command (remote_rig.hpp), whose `connect` starts B's core in B's folders.
//
//   struct MyTest : TwoCores {};
//   TEST_F(MyTest, X) {
//     add_b();                                   // machine.add of b on A, and b connected
//     a().call("terminal.run", R"({"argv":["sh"],"on":"b"})");
//     b().call("terminal.list");                 // B's core spoken to directly
//   }
//
// At the end A's core is stopped, the test checks that no process of the line to B is left (its
// via shell, B's `connect`), and every process of either environment is killed, even when the
// test failed.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/cli_fixture.hpp"
#include "e2e/core_harness.hpp"
#include "e2e/remote_rig.hpp"
#include "json/json.hpp"

namespace zc::test {

// Every process of this uid but this one.
inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

// A JSON text literal of `text`, for building params.
inline std::string json_text(std::string_view text) { return json::write(json::Value(std::string(text))); }
// The same under a shorter name. Plain overloads for each kind of text, so that they win over
// std::quoted, which argument-dependent lookup finds beside them for a std::string.
inline std::string quoted(const std::string& text) { return json_text(text); }
inline std::string quoted(std::string_view text) { return json_text(text); }
inline std::string quoted(const char* text) { return json_text(text); }

struct TwoCores : ::testing::Test {
  Env env;        // A's environment
  RemoteRig rig;  // B's
  std::optional<Core> core;  // A's core

  // Settings A's core must find when it starts (config.toml, further ZC_* knobs). B's core is
  // started by the line, with A's core's environment under B's folders and session.
  virtual void prepare() {}

  void SetUp() override {
    env.set("ZC_SETTLE_MS", "0");
    env.set("ZC_QUIET_MS", "0");
    // A lost line is dialled again within half a second.
    env.set("ZC_RECONNECT_MS", "500");
    prepare();
    core.emplace(env);
  }

  void TearDown() override {
    if (core) {
      (void)core->raw(R"({"jsonrpc":"2.0","id":1,"method":"server.stop","params":{}})");
      if (core->wait_exit(std::chrono::seconds(20)) < 0) ADD_FAILURE() << "A's core did not stop";
      EXPECT_TRUE(eventually([&] { return line_processes().empty(); }, std::chrono::seconds(10)))
          << "a process of the line to B is left: " << line_processes().size();
    }
    b_core.reset();
    rig.end_all();
    env.cleanup();
  }

  Core& a() { return *core; }

  // B's core, spoken to directly (it runs once a line to B started it).
  Core& b() {
    if (!b_core) b_core.emplace(rig.env(), Core::Started{});
    return *b_core;
  }

  // The params of machine.add for B, as `name`.
  std::string add_params(const std::string& name = "b") const {
    return R"({"via":)" + json_text(rig.via()) + R"(,"name":)" + json_text(name) + R"(,"session":)" + json_text(rig.session()) +
           "}";
  }

  // machine.add of B on A, then a wait until machine.list shows it connected. The reply of the add.
  json::Value add_b(const std::string& name = "b") {
    json::Value reply = a().call("machine.add", add_params(name));
    EXPECT_NE(reply.find("result"), nullptr) << json::write(reply);
    EXPECT_TRUE(wait_state(name, "connected")) << name << " is " << state_of(name);
    return reply;
  }

  // The `state` of machine `name` in A's machine.list ("<absent>" when it is not listed).
  std::string state_of(const std::string& name) {
    const json::Value list = a().call("machine.list");
    const json::Value* machines = list.find("result") ? list.find("result")->find("machines") : nullptr;
    if (machines && machines->is_array())
      for (const json::Value& m : machines->as_array())
        if (m.find("name") && m.find("name")->as_string() == name) return at(m, {"state"});
    return "<absent>";
  }

  bool wait_state(const std::string& name, const std::string& state,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return eventually([&] { return state_of(name) == json_text(state); }, timeout);
  }

  // What is left of lines to B: the via shell that runs B's line, and B's bridges (`connect`).
  std::vector<pid_t> line_processes() const {
    std::vector<pid_t> out = with_argument(all_pids(), rig.via() + " \"$1\"");
    for (pid_t p : with_argument(pids_with_env("XDG_STATE_HOME=" + (rig.root() / "state").string()), "connect"))
      out.push_back(p);
    return out;
  }

  std::optional<Core> b_core;
};

}  // namespace zc::test
