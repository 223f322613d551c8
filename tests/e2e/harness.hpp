// A private environment for end-to-end tests: its own HOME, XDG folders and ZC_SESSION, processes
// started in it, and a clean-up that ends every process of the environment even when a test fails.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_roots.hpp"

extern char** environ;

namespace zc::test {

inline std::string zc_binary() { return ZC_BINARY; }
inline std::string source_dir() { return ZC_SOURCE_DIR; }

struct RunResult {
  int code = -1;       // exit code, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A process started in the background with pipes to its stdin and from its stdout and stderr.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Nothing when the file cannot be read whole: a /proc file of a process that ends between the open
// and the read fails the read, which the stream library throws.
inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  try {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

// Every process (but this one) one of whose environment entries ("KEY=value") passes `match`.
template <class Match>
std::vector<pid_t> pids_with_env_entry(Match match) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    auto env = read_file("/proc/" + std::string(e->d_name) + "/environ");
    if (!env) continue;
    size_t start = 0;
    while (start < env->size()) {
      size_t z = env->find('\0', start);
      if (z == std::string::npos) z = env->size();
      if (match(std::string_view(*env).substr(start, z - start))) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      start = z + 1;
    }
  }
  closedir(d);
  return found;
}

// Every process of this uid whose environment holds `needle` (a "KEY=value" entry).
inline std::vector<pid_t> pids_with_env(const std::string& needle) {
  return pids_with_env_entry([&](std::string_view kv) { return kv == needle; });
}

class Env {
 public:
  Env() {
    static std::atomic<int> counter{0};
    // Short root: socket paths must stay under 107 bytes.
    std::string tmpl = "/tmp/zce2e.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    note_test_root(root_.string());
    session_ = "e2e" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    for (const char* sub : {"home", "state", "config", "run"}) {
      std::filesystem::create_directories(root_ / sub);
      chmod((root_ / sub).c_str(), 0700);
    }
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("ZC_") || kv.starts_with("XDG_") || kv.starts_with("HOME=")) continue;
      env_.emplace_back(kv);
    }
    set("HOME", (root_ / "home").string());
    set("XDG_STATE_HOME", (root_ / "state").string());
    set("XDG_CONFIG_HOME", (root_ / "config").string());
    set("XDG_RUNTIME_DIR", (root_ / "run").string());
    set("ZC_SESSION", session_);
  }

  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  ~Env() {
    cleanup();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path state_dir() const { return root_ / "state" / "zorvan-core" / session_; }
  std::filesystem::path config_dir() const { return root_ / "config" / "zorvan-core"; }
  std::filesystem::path runtime_dir() const { return root_ / "run" / "zorvan-core"; }
  const std::string& session() const { return session_; }

  void set(const std::string& key, const std::string& value) {
    unset(key);
    env_.push_back(key + "=" + value);
  }
  void unset(const std::string& key) {
    std::erase_if(env_, [&](const std::string& kv) { return kv.starts_with(key + "="); });
  }
  const std::vector<std::string>& env() const { return env_; }

  // Starts `argv` (argv[0] "zc" means our binary) with pipes; the process is ended by cleanup().
  Child spawn(std::vector<std::string> argv) {
    if (!argv.empty() && argv[0] == "zc") argv[0] = zc_binary();
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env_) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      chdir(root_.c_str());
      signal(SIGPIPE, SIG_DFL);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    children_.push_back(pid);
    return Child{pid, in[1], out[0], err[0]};
  }

  // Runs `argv` to its end (or until the timeout, when it is killed) with `input` on its stdin.
  RunResult run(std::vector<std::string> argv, const std::string& input = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Child c = spawn(std::move(argv));
    RunResult r;
    size_t written = 0;
    if (input.empty()) {
      close(c.in);
      c.in = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (c.out >= 0 || c.err >= 0) {
      pollfd fds[3];
      int n = 0;
      if (c.out >= 0) fds[n++] = {c.out, POLLIN, 0};
      if (c.err >= 0) fds[n++] = {c.err, POLLIN, 0};
      if (c.in >= 0) fds[n++] = {c.in, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        r.timed_out = true;
        kill(c.pid, SIGKILL);
        break;
      }
      if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        if (fds[i].fd == c.in) {
          ssize_t w = write(c.in, input.data() + written, input.size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          if (w < 0 || written == input.size()) {
            close(c.in);
            c.in = -1;
          }
          continue;
        }
        char buf[65536];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got <= 0) {
          close(fds[i].fd);
          (fds[i].fd == c.out ? c.out : c.err) = -1;
        } else {
          (fds[i].fd == c.out ? r.out : r.err).append(buf, static_cast<size_t>(got));
        }
      }
    }
    for (int fd : {c.in, c.out, c.err})
      if (fd >= 0) close(fd);
    int status = 0;
    waitpid(c.pid, &status, 0);
    std::erase(children_, c.pid);
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
  }

  // Waits for a started child to end; its exit code, or -1 on timeout or signal.
  int wait(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        std::erase(children_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Ends every process started here and every process that carries this environment's session or
  // points into its folders (one given another session, or started without it). One that is still
  // there after seconds of that keeps coming back: the test fails, naming it.
  void cleanup() {
    const std::string session_entry = "ZC_SESSION=" + session_;
    const std::string inside = root_.string() + "/";
    auto ours = [&] {
      return pids_with_env_entry([&](std::string_view kv) {
        if (kv == session_entry) return true;
        auto eq = kv.find('=');
        return eq != std::string_view::npos && kv.substr(eq + 1).starts_with(inside);
      });
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<pid_t> all;
    for (int round = 0;; ++round) {
      all = children_;
      for (pid_t p : ours()) all.push_back(p);
      if (all.empty()) return;
      if (round >= 3 && std::chrono::steady_clock::now() >= deadline) break;
      for (pid_t p : all) kill(p, SIGKILL);
      for (pid_t p : children_) waitpid(p, nullptr, 0);
      children_.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string names;
    for (pid_t p : all) {
      std::string cmd = read_file("/proc/" + std::to_string(p) + "/cmdline").value_or("");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      names += "\n  " + std::to_string(p) + ": " + cmd;
    }
    ADD_FAILURE() << "processes of the environment " << root_.string() << " outlive its clean-up:" << names;
  }

 private:
  std::filesystem::path root_;
  std::string session_;
  std::vector<std::string> env_;
  std::vector<pid_t> children_;
};

// The pids of the environment's holders (`zc hold`, not their watchers).
inline std::vector<pid_t> session_holders(const Env& env) {
  std::vector<pid_t> out;
  const auto watchers = pids_with_env("ZC_HOLDER_WATCHER=1");
  for (pid_t p : pids_with_env("ZC_SESSION=" + env.session())) {
    if (std::find(watchers.begin(), watchers.end(), p) != watchers.end()) continue;
    auto cmd = read_file("/proc/" + std::to_string(p) + "/cmdline");
    if (cmd && cmd->find(std::string("hold") + '\0' + "--socket") != std::string::npos) out.push_back(p);
  }
  return out;
}

// The holder sockets in the environment's runtime folder.
inline std::vector<std::string> holder_sockets(const Env& env) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(env.runtime_dir(), ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(env.session() + ".holder") && name.ends_with(".sock") && e.is_socket()) out.push_back(e.path());
  }
  return out;
}

// A sanitizer build holds freed memory in quarantine (256 MiB by default), which would hide what
// a process itself keeps; a small one lets the resident size tell. `extra` adds allocator options.
inline void small_quarantine(Env& env, const std::string& extra = "") {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string opts = asan ? std::string(asan) + ":" : std::string();
  env.set("ASAN_OPTIONS", opts + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64" + extra);
}

// Polls `pred` every 10 ms until it holds or the timeout passes.
template <class F>
bool eventually(F pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace zc::test
