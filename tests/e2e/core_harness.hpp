// A real `zc serve` in a private environment, spoken to in raw JSON-RPC over its socket: one
// request per fresh connection (as a command-line client does) or lines on a kept connection.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.hpp"
#include "e2e/harness.hpp"
#include "json/json.hpp"
#include "platform/socket.hpp"
#include "support/json_path.hpp"
#include "support/long_form.hpp"
#include "support/processes.hpp"
#include "support/socket_lines.hpp"

namespace zc::test {

inline std::string core_socket(const Env& env) { return (env.runtime_dir() / (env.session() + ".sock")).string(); }

class Core {
 public:
  // Starts `zc serve` and waits until it has written core.lock and its identity and accepts.
  explicit Core(Env& env) : env_(env), sock_(core_socket(env)) { start(); }

  // A core someone else started (a holder's watchdog): waits until it answers and learns its pid.
  struct Started {};
  Core(Env& env, Started) : env_(env), sock_(core_socket(env)) {
    if (!wait_up()) throw std::runtime_error("no core came up");
    std::string pid = at(call("server.status"), {"result", "pid"});
    child_.pid = static_cast<pid_t>(std::stol(pid));
    started_here_ = false;
  }

  void start() {
    child_ = env_.spawn({"zc", "serve"});
    started_here_ = true;
    if (!wait_up()) throw std::runtime_error("the core did not come up");
  }

  pid_t pid() const { return child_.pid; }
  const std::string& socket() const { return sock_; }
  // The pipes of a core started here (its stderr in `err`).
  const Child& child() const { return child_; }

  // A kept connection; an invalid socket (and a test failure) when the core does not answer.
  platform::Socket connect() const {
    auto s = platform::open_pipe(sock_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : platform::Socket();
  }

  // One line on a fresh connection: the reply line, empty when the core answered nothing.
  std::string raw(std::string_view line) const {
    platform::Socket s = connect();
    return ask_line(s, line);
  }

  // One request on a fresh connection: the whole reply envelope (a null value when none came).
  json::Value call(std::string_view method, std::string_view params_json = "{}") const {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" +
                       std::string(params_json) + "}";
    std::string reply = raw(line);
    auto v = json::parse(reply);
    EXPECT_TRUE(v) << method << " got no reply: " << reply;
    return v ? *v : json::Value();
  }

  // A terminal started with `params_json` (a `terminal.run`); its address. A holder's start has a
  // fixed 5 s, which a machine busy with other builds may pass; that is not what tests are about.
  std::string run_terminal(const std::string& params_json) const {
    json::Value r = run_call(params_json);
    EXPECT_NE(r.find("result"), nullptr) << params_json << ": " << json::write(r);
    return string_at(r, {"result", "address"});
  }

  // The reply of a `terminal.run` of `params_json`, asked again while a holder's start (here or on
  // the machine the run goes to) passes its fixed limit.
  json::Value run_call(std::string_view params_json) const {
    json::Value r = call("terminal.run", params_json);
    for (int again = 0; again < 3 && string_at(r, {"error", "message"}).find("did not start") != std::string::npos;
         ++again)
      r = call("terminal.run", params_json);
    return r;
  }

  // Waits for the core process to end; its exit code (-1 on a timeout, a signal, or for a core
  // that is not our child, which only ends).
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (started_here_) return env_.wait(child_.pid, timeout);
    eventually([&] { return !alive(child_.pid); }, timeout);
    return -1;
  }

 private:
  bool wait_up() {
    return eventually(
        [&] {
          if (read_file(env_.state_dir() / "core.lock") != sock_) return false;
          // The socket is bound before the identity is settled; the identity is there once it is.
          if (!read_file(env_.state_dir() / "core.json")) return false;
          return platform::open_pipe(sock_).has_value();
        },
        // The long forms start cores that adopt a hundred busy terminals under the sanitizers.
        std::chrono::seconds(sized(30, 180)));
  }

  Env& env_;
  std::string sock_;
  Child child_;
  bool started_here_ = true;
};

// The next line on a kept connection, or none when nothing whole came before the deadline or the
// connection ended.
inline std::optional<std::string> next_line(const platform::Socket& s,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char c;
    auto n = platform::pipe_read(s, &c, 1);
    if (!n || *n == 0) return std::nullopt;
    if (c == '\n') return got;
    got += c;
  }
}

// The error of a reply as one comparable line: code, kind, message, hint.
inline std::string error_of(const json::Value& reply) {
  return at(reply, {"error", "code"}) + " " + at(reply, {"error", "data", "kind"}) + " " +
         at(reply, {"error", "message"}) + " " + at(reply, {"error", "data", "hint"});
}

// Parses a reply line on a kept connection (a null value when it is not JSON).
inline json::Value ask_json(const platform::Socket& s, std::string_view line) {
  std::string l = ask_line(s, line);
  auto v = json::parse(l);
  EXPECT_TRUE(v) << "not a reply: " << l;
  return v ? *v : json::Value();
}

// ---- a user's state, seeded before the core starts -------------------------------------------------

// `shell` in config.toml runs `script` with sh. The first kept pass starts it for every kept
// terminal that waits for a program; inside, $ZC_TERMINAL_ID names the terminal (t1).
inline void seed_shell(Env& env, const std::string& script) {
  const auto path = env.root() / "shell.sh";
  std::ofstream(path) << script;
  std::filesystem::create_directories(env.config_dir());
  std::ofstream(env.config_dir() / "config.toml") << "shell = [\"sh\", \"" << path.string() << "\"]\n";
}

// One record of terminals.json. `labels` is a JSON object; a finished record ended `finished_ms`
// (ms since the epoch) by exiting with 0.
struct Seeded {
  uint32_t id = 1;
  std::string labels = "{}";
  bool live = true;
  bool keep = true;
  uint64_t finished_ms = 0;
  std::string more;  // further fields, as JSON members after a comma: "\"parent\":\"t1\""
};

inline uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// terminals.json as a user's state holds it: live kept terminals lost their program (no holder,
// no pid) and wait for the shell.
inline void seed_terminals(Env& env, const std::vector<Seeded>& terminals) {
  std::string body;
  uint32_t next = 1;
  for (const Seeded& t : terminals) {
    if (!body.empty()) body += ",";
    body += "\"" + std::to_string(t.id) + "\":{\"address\":\"" + base::format_address(t.id) + "\",\"labels\":" + t.labels +
            ",\"argv\":[\"sh\"],\"cwd\":\"" + env.home().string() +
            "\",\"created_ms\":1,\"screen\":\"exact\",\"cols\":80,\"rows\":24,\"keep\":" +
            (t.keep ? "true" : "false");
    if (!t.more.empty()) body += "," + t.more;
    if (t.live)
      body += ",\"state\":\"live\"}";
    else
      body += ",\"state\":\"finished\",\"exit_code\":0,\"reason\":\"exited\",\"finished_ms\":" +
              std::to_string(t.finished_ms) + "}";
    next = std::max(next, t.id + 1);
  }
  std::filesystem::create_directories(env.state_dir());
  std::ofstream(env.state_dir() / "terminals.json")
      << "{\"next_id\":" << next << ",\"terminals\":{" << body << "}}";
}

// A kept terminal t1 whose program writes its pid to `pid_file`, says "ready" and sleeps. The
// holders started here wait for the test to start each core.
inline void seed_kept_terminal(Env& env, const std::string& pid_file) {
  env.set("ZC_HOLDER_GRACE_MS", "600000");
  seed_shell(env, "echo $$ > " + pid_file + "; echo ready; exec sleep 600\n");
  seed_terminals(env, {Seeded{}});
}

// The pid a seeded program wrote to `pid_file` once it runs; 0 when it never does.
inline pid_t seeded_program(const std::string& pid_file) {
  pid_t program = 0;
  eventually(
      [&] {
        auto text = read_file(pid_file);
        if (text && !text->empty() && text->back() == '\n') program = static_cast<pid_t>(std::stol(*text));
        return program > 0;
      },
      std::chrono::seconds(20));
  return program;
}

}  // namespace zc::test
