// A real `zc serve` in a private environment, spoken to in raw JSON-RPC over its socket: one
// request per fresh connection (as a command-line client does) or lines on a kept connection.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "e2e/harness.hpp"
#include "json/json.hpp"
#include "platform/socket.hpp"
#include "support/socket_lines.hpp"

namespace zc::test {

inline std::string core_socket(const Env& env) { return (env.runtime_dir() / (env.session() + ".sock")).string(); }

// The JSON text at `path` inside `v` ("<absent>" when a key is missing), for exact comparisons.
inline std::string at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = cur->find(k);
    if (!cur) return "<absent>";
  }
  return json::write(*cur);
}

class Core {
 public:
  // Starts `zc serve` and waits until it has written core.lock and its identity and accepts.
  explicit Core(Env& env) : env_(env), sock_(core_socket(env)) { start(); }

  void start() {
    child_ = env_.spawn({"zc", "serve"});
    bool up = eventually(
        [&] {
          if (read_file(env_.state_dir() / "core.lock") != sock_) return false;
          if (!read_file(env_.state_dir() / "core.json")) return false;
          return platform::open_pipe(sock_).has_value();
        },
        std::chrono::seconds(30));
    if (!up) throw std::runtime_error("the core did not come up");
  }

  pid_t pid() const { return child_.pid; }
  const std::string& socket() const { return sock_; }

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

  // Waits for the core process to end; its exit code, or -1.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) { return env_.wait(child_.pid, timeout); }

 private:
  Env& env_;
  std::string sock_;
  Child child_;
};

// Parses a reply line on a kept connection (a null value when it is not JSON).
inline json::Value ask_json(const platform::Socket& s, std::string_view line) {
  std::string l = ask_line(s, line);
  auto v = json::parse(l);
  EXPECT_TRUE(v) << "not a reply: " << l;
  return v ? *v : json::Value();
}

}  // namespace zc::test
