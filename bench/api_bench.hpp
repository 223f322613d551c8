// What the API benchmarks share: a real `zc serve` in a private environment spoken to in JSON-RPC
// lines, a private tmux server of the same environment and a control-mode client of it, and the
// figures both sides are summed up by.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/e2e/harness.hpp"
#include "base/address.hpp"
#include "json/json.hpp"

namespace zc::bench {

using Clock = std::chrono::steady_clock;

// The benchmark's environment, whose processes a failure ends too.
inline test::Env* current_env = nullptr;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  if (current_env) {
    current_env->cleanup();
    std::error_code ec;  // exit() runs no destructor: the environment's files go here
    std::filesystem::remove_all(current_env->root(), ec);
  }
  std::exit(1);
}

// Makes `env` this process's own: HOME, XDG folders and session, so the tmux server started from
// here carries the session and the environment's clean-up ends it, even after a failure.
inline void enter(test::Env& env) {
  current_env = &env;
  for (const std::string& kv : env.env()) {
    const size_t eq = kv.find('=');
    const std::string key = kv.substr(0, eq);
    if (key == "HOME" || key.starts_with("XDG_") || key == "ZC_SESSION")
      ::setenv(key.c_str(), kv.c_str() + eq + 1, 1);
  }
}

// A python3 program (arguments: cols rows) that fills the screen with coloured runs of text, every
// cell, and stays; the last row ends in "END".
inline constexpr const char* kFillScreen = R"PY(
import os, signal, sys
cols, rows = int(sys.argv[1]), int(sys.argv[2])
words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor".split()
out = []
for r in range(rows):
    text = "%04d " % r
    k = r
    while len(text) < cols:
        text += words[k % len(words)] + " "
        k += 1
    text = text[:cols - 3] + ("END" if r == rows - 1 else "...")
    row = "".join("\x1b[3%dm%s" % (1 + (i // 20) % 7, text[i:i + 20]) for i in range(0, cols, 20))
    out.append(row + "\x1b[0m")
os.write(1, ("\r\n".join(out)).encode())
signal.pause()
)PY";

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The q-quantile (0..1) of the samples.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

inline std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

// A program found on PATH, as an absolute path (the environment's spawn does not search PATH).
inline std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  die(name + " is not installed (scripts/setup installs it)");
}

// A stream of lines over a descriptor pair, read through a buffer.
class LineStream {
 public:
  LineStream() = default;
  LineStream(int in, int out) : in_(in), out_(out) {}
  LineStream(LineStream&& o) noexcept { *this = std::move(o); }
  LineStream& operator=(LineStream&& o) noexcept {
    std::swap(in_, o.in_);
    std::swap(out_, o.out_);
    buf_.swap(o.buf_);
    return *this;
  }
  ~LineStream() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0 && out_ != in_) ::close(out_);
  }

  bool write(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::write(out_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line without its "\n"; nothing at the end of input.
  std::optional<std::string> line() {
    for (;;) {
      const size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return out;
      }
      scanned_ = buf_.size();
      char chunk[65536];
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Whether input is there to read within `timeout_ms` (a line may still be partial).
  bool readable(int timeout_ms) const {
    if (buf_.find('\n') != std::string::npos) return true;
    pollfd p{in_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }

 private:
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  size_t scanned_ = 0;
};

inline std::optional<LineStream> connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return LineStream(fd, fd);
}

inline std::string request_line(uint64_t id, std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}\n";
}

// Seeds `n` kept terminals (t1 … in address order) of cols x rows whose programs are lost, so the
// core starts `shell` (a TOML array; ZC_TERMINAL_ID tells it which terminal it is in) in each.
inline void seed_kept_terminals(const test::Env& env, int n, int cols, int rows, const std::string& shell) {
  std::filesystem::create_directories(env.config_dir());
  std::ofstream(env.config_dir() / "config.toml") << "shell = " << shell << "\n";
  std::filesystem::create_directories(env.state_dir());
  std::ofstream reg(env.state_dir() / "terminals.json");
  reg << R"({"next_id":)" << n + 1 << R"(,"terminals":{)";
  for (int i = 1; i <= n; ++i) {
    reg << (i > 1 ? "," : "") << '"' << i << R"(":{"address":")"
        << base::format_address(static_cast<uint32_t>(i)) << R"(","labels":{},"argv":["sh"],"cwd":")"
        << env.home().string() << R"(","created_ms":1,"screen":"exact","cols":)" << cols << R"(,"rows":)"
        << rows << R"(,"state":"live","keep":true})";
  }
  reg << "}}";
}

// A real `zc serve` of the environment.
class ServeCore {
 public:
  explicit ServeCore(test::Env& env)
      : env_(env), sock_((env.runtime_dir() / (env.session() + ".sock")).string()) {
    child_ = env_.spawn({"zc", "serve"});
    const bool up = test::eventually(
        [&] {
          if (test::read_file(env_.state_dir() / "core.lock") != sock_) return false;
          if (!test::read_file(env_.state_dir() / "core.json")) return false;
          return connect_unix(sock_).has_value();
        },
        std::chrono::seconds(120));
    if (!up)
      die("the core did not come up: " +
          test::read_file(env_.state_dir() / "core.lock").value_or("no core.lock"));
  }

  LineStream connect() const {
    auto s = connect_unix(sock_);
    if (!s) die("cannot connect to the core");
    return std::move(*s);
  }

  // One request on `conn`: its result, or the end of the program on an error reply.
  json::Value call(LineStream& conn, std::string_view method, std::string_view params = "{}") {
    if (!conn.write(request_line(++next_id_, method, params)))
      die(std::string(method) + ": the core went away");
    auto line = conn.line();
    if (!line) die(std::string(method) + ": no reply");
    auto v = json::parse(*line);
    if (!v) die(std::string(method) + ": not JSON: " + *line);
    if (const json::Value* r = v->find("result")) return *r;
    die(std::string(method) + " failed: " + *line);
  }

  // One request on a fresh connection.
  json::Value call(std::string_view method, std::string_view params = "{}") {
    LineStream c = connect();
    return call(c, method, params);
  }

  pid_t pid() const { return child_.pid; }

 private:
  test::Env& env_;
  std::string sock_;
  test::Child child_;
  uint64_t next_id_ = 0;
};

// A private tmux server on its own socket, without any configuration file.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)), binary_(on_path("tmux")) {}
  ~Tmux() { (void)std::system((prefix() + " kill-server 2>/dev/null").c_str()); }

  std::string prefix() const { return quoted(binary_) + " -S " + quoted(socket_) + " -f /dev/null"; }
  const std::string& binary() const { return binary_; }
  const std::string& socket() const { return socket_; }

  void run(const std::string& args) const {
    if (std::system((prefix() + " " + args).c_str()) != 0) die("tmux " + args + " failed");
  }

 private:
  std::string socket_;
  std::string binary_;
};

// A control-mode client (`tmux -C`): commands in, one %begin/%end block per command back, with
// notifications such as %output between blocks. Every block read is counted off the commands
// written, so a command's answer is never taken for another's.
class TmuxControl {
 public:
  TmuxControl(test::Env& env, const Tmux& tmux, const std::string& session) {
    test::Child c =
        env.spawn({tmux.binary(), "-S", tmux.socket(), "-f", "/dev/null", "-C", "attach", "-t", session});
    ::close(c.err);
    stream_ = LineStream(c.out, c.in);
    pending_ = 1;  // the attach answers with a block of its own
    if (!settle()) die("the tmux control client did not start");
  }

  // Writes a command without waiting for its answer.
  void send(std::string_view cmd) {
    if (!stream_.write(std::string(cmd) + "\n")) die("the tmux control client went away");
    ++pending_;
  }

  // Runs one command; the lines of its block, nothing when it failed.
  std::optional<std::vector<std::string>> command(std::string_view cmd) {
    send(cmd);
    return settle();
  }

  // The next line as it comes, blocks counted.
  std::optional<std::string> line() {
    auto l = stream_.line();
    if (!l) return l;
    if (l->starts_with("%begin")) {
      in_block_ = true;
    } else if (in_block_ && (l->starts_with("%end") || l->starts_with("%error"))) {
      in_block_ = false;
      --pending_;
    }
    return l;
  }

 private:
  // Reads until every command written has its answer; the last block's lines.
  std::optional<std::vector<std::string>> settle() {
    std::vector<std::string> out;
    bool failed = false;
    while (pending_ > 0) {
      const bool was_in = in_block_;
      auto l = line();
      if (!l) die("the tmux control client ended");
      if (!was_in) {
        if (in_block_) {
          out.clear();
          failed = false;
        }
        continue;  // a notification, or the start of a block
      }
      if (!in_block_) {
        failed = l->starts_with("%error");
        continue;
      }
      out.push_back(std::move(*l));
    }
    if (failed) return std::nullopt;
    return out;
  }

  LineStream stream_;
  int pending_ = 0;
  bool in_block_ = false;
};

// The bytes of a %output notification's data, with tmux's octal escapes undone.
inline std::string unescape_output(std::string_view data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\\' && i + 3 < data.size()) {
      out += static_cast<char>((data[i + 1] - '0') * 64 + (data[i + 2] - '0') * 8 + (data[i + 3] - '0'));
      i += 3;
    } else {
      out += data[i];
    }
  }
  return out;
}

}  // namespace zc::bench
