// A fake core for end-to-end tests of `zc hold`: it builds and reads holder frames byte for byte on
// its own, starts a real holder in a private environment and looks into /proc for what is left.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "json/json.hpp"

namespace zc::test::holder {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

enum : uint8_t {
  kHello = 1, kSpawn = 2, kInput = 3, kSize = 4, kSignal = 5, kClose = 6, kStop = 7, kForegroundQuery = 8,
  kExitWhenEmpty = 9, kAnswer = 10, kWelcome = 101, kTail = 102, kOutput = 103, kSpawned = 104, kSpawnFailed = 105,
  kExit = 106, kStopAck = 107, kForeground = 108,
};

inline std::string frame_bytes(uint8_t kind, uint32_t id, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(kind));
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  le32(id);
  le32(static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

struct Frame {
  uint8_t kind = 0;
  uint32_t id = 0;
  std::string payload;
  json::Value json() const {
    auto v = json::parse(payload);
    return v ? *v : json::Value();
  }
};

inline std::string spawn_payload(const std::vector<std::string>& argv, const std::string& cwd,
                                 const std::map<std::string, std::string>& env, int cols = 80, int rows = 24) {
  json::Writer w;
  w.begin_object();
  w.key("argv");
  w.begin_array();
  for (const auto& a : argv) w.string(a);
  w.end_array();
  w.key("env");
  w.begin_object();
  for (const auto& [k, v] : env) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.key("cwd");
  w.string(cwd);
  w.key("cols");
  w.i64(cols);
  w.key("rows");
  w.i64(rows);
  w.end_object();
  return w.take();
}

class FakeCore {
 public:
  // Connects to the holder's socket, waiting up to `timeout` for it to listen.
  static std::unique_ptr<FakeCore> connect(const std::string& path, Ms timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return std::unique_ptr<FakeCore>(new FakeCore(fd));
      ::close(fd);
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~FakeCore() { ::close(fd_); }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the holder may have closed us; the test looks at what follows
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void send(uint8_t kind, uint32_t id, std::string_view payload = {}) { send_raw(frame_bytes(kind, id, payload)); }
  // A core of `version` 2 or later reads tail offsets.
  // `tails_from`: the Hello's list of places to start tails at, as JSON (none when empty).
  void hello(int version = 1, const std::string& tails_from = "") {
    send(kHello, 0, R"({"version":)" + std::to_string(version) + (tails_from.empty() ? "" : ",\"tails_from\":" + tails_from) + "}");
  }
  void spawn(uint32_t id, const std::vector<std::string>& argv, const std::string& cwd,
             const std::map<std::string, std::string>& env, int cols = 80, int rows = 24) {
    send(kSpawn, id, spawn_payload(argv, cwd, env, cols, rows));
  }
  void close_write() { ::shutdown(fd_, SHUT_WR); }

  // The next frame, or none at the end of the connection or after `timeout`.
  std::optional<Frame> next(Ms timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    unsigned char h[9];
    if (!read_exact(h, 9, deadline)) return std::nullopt;
    Frame f;
    f.kind = h[0];
    for (int i = 3; i >= 0; --i) f.id = (f.id << 8) | h[1 + i];
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | h[5 + i];
    f.payload.resize(n);
    if (n && !read_exact(f.payload.data(), n, deadline + 10s)) return std::nullopt;
    if (f.kind == kOutput) output[f.id] += f.payload;
    seen.push_back(f);
    return f;
  }

  // Reads until a frame satisfies `pred`; that frame, or none.
  std::optional<Frame> until(const std::function<bool(const Frame&)>& pred, Ms timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = next(left);
      if (!f) return std::nullopt;
      if (pred(*f)) return f;
    }
  }
  std::optional<Frame> until_kind(uint8_t kind, uint32_t id, Ms timeout = 10s) {
    return until([&](const Frame& f) { return f.kind == kind && f.id == id; }, timeout);
  }
  // Reads until the output of `id` holds `text`.
  bool output_has(uint32_t id, const std::string& text, Ms timeout = 10s) {
    if (output[id].find(text) != std::string::npos) return true;
    return until([&](const Frame&) { return output[id].find(text) != std::string::npos; }, timeout).has_value();
  }
  // True when the holder closed the connection within the timeout (frames on the way are kept).
  bool ends(Ms timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!next(std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()))) return eof_;
    }
    return false;
  }
  bool eof() const { return eof_; }
  int fd() const { return fd_; }

  // Hello, then the Welcome and the Tail of every terminal it lists, in its order.
  struct Greeting {
    json::Value welcome;
    std::vector<std::pair<uint32_t, std::string>> tails;
  };
  std::optional<Greeting> greet(int version = 1, const std::string& tails_from = "") {
    hello(version, tails_from);
    auto w = next();
    if (!w || w->kind != kWelcome || w->id != 0) return std::nullopt;
    Greeting g{w->json(), {}};
    const json::Value* terms = g.welcome.find("terminals");
    if (!terms || !terms->is_array()) return std::nullopt;
    for (size_t i = 0; i < terms->as_array().size(); ++i) {
      auto t = next();
      if (!t || t->kind != kTail) return std::nullopt;
      g.tails.emplace_back(t->id, t->payload);
    }
    return g;
  }

  std::map<uint32_t, std::string> output;
  std::vector<Frame> seen;

 private:
  explicit FakeCore(int fd) : fd_(fd) {}

  bool read_exact(void* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
    auto* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
      auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t k = ::read(fd_, p + got, n - got);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        eof_ = true;
        return false;
      }
      got += static_cast<size_t>(k);
    }
    return true;
  }

  int fd_;
  bool eof_ = false;
};

// A real `zc hold` in a private environment, with its standard error collected.
class Holder {
 public:
  explicit Holder(Env& env, const std::string& grace_ms = "600000", std::string socket = {})
      : env_(env), socket_(socket.empty() ? (env.root() / "h.sock").string() : std::move(socket)) {
    env_.set("ZC_HOLDER_GRACE_MS", grace_ms);
    child_ = env_.spawn({"zc", "hold", "--socket", socket_});
    ::close(child_.in);
    ::fcntl(child_.err, F_SETFL, O_NONBLOCK);
  }
  ~Holder() {
    ::close(child_.out);
    ::close(child_.err);
  }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return child_.pid; }

  // A holder that never answers fails the test by an exception, so its Env still ends it.
  std::unique_ptr<FakeCore> core() {
    auto c = FakeCore::connect(socket_, 60s);
    if (!c) throw std::runtime_error("the holder at " + socket_ + " did not answer within 60 s");
    return c;
  }

  // The standard error so far; waits up to `timeout` for `needle` when one is given.
  const std::string& log(const std::string& needle = {}, Ms timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(child_.err, buf, sizeof buf)) > 0) log_.append(buf, static_cast<size_t>(n));
      if (needle.empty() || log_.find(needle) != std::string::npos) break;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return log_;
  }
  // Its exit code, or -1 when it has not ended within the timeout (or died of a signal).
  int wait(Ms timeout = 10s) { return env_.wait(child_.pid, timeout); }

  // The environment a test gives its programs: a PATH, the session (so the harness clean-up finds
  // them) and a scope token of their own.
  std::map<std::string, std::string> program_env(const std::string& scope) const {
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", env_.home().string()}, {"ZC_SESSION", env_.session()},
            {"ZC_SCOPE", scope}, {"TERM", "xterm-256color"}};
  }

 private:
  Env& env_;
  std::string socket_;
  Child child_;
  std::string log_;
};

inline std::string fixture(const std::string& name) { return source_dir() + "/tests/fixtures/" + name; }

inline std::string new_scope() {
  static int n = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "0-%08x%08x%016x", static_cast<unsigned>(getpid()), static_cast<unsigned>(++n),
                static_cast<unsigned>(time(nullptr)));
  return buf;
}

// Live (not zombie) processes of ours whose session is `sid` or whose environment holds the scope.
inline std::vector<pid_t> live_processes(pid_t sid, const std::string& scope) {
  std::vector<pid_t> out;
  for (pid_t p : pids_with_env("ZC_SCOPE=" + scope)) out.push_back(p);
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    auto stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    if (state != 'Z' && session == sid) out.push_back(static_cast<pid_t>(pid));
  }
  if (d) closedir(d);
  std::erase_if(out, [](pid_t p) {
    auto stat = read_file("/proc/" + std::to_string(p) + "/stat");
    if (!stat) return true;
    auto close = stat->rfind(')');
    return close == std::string::npos || stat->size() < close + 3 || (*stat)[close + 2] == 'Z';
  });
  return out;
}

inline bool none_left(pid_t sid, const std::string& scope, Ms timeout = 5s) {
  return eventually([&] { return live_processes(sid, scope).empty(); }, timeout);
}

// The records "%09d\n" from `from` (inclusive) to `to` (exclusive), as holder_emit.py count writes.
inline std::string count_records(size_t from, size_t to) {
  std::string s;
  s.reserve((to - from) * 10);
  char buf[24];  // room for any size_t
  for (size_t i = from; i < to; ++i) {
    std::snprintf(buf, sizeof buf, "%09zu\n", i);
    s += buf;
  }
  return s;
}

inline uint64_t u64_of(const json::Value& v, const char* key) {
  const json::Value* f = v.find(key);
  return f && f->get_u64() ? *f->get_u64() : UINT64_MAX;
}

}  // namespace zc::test::holder
