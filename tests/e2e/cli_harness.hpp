// Running the real `zc` the way a person or a script does: with an Env's environment, arguments,
// bytes on its standard input, and its standard output either piped (JSON mode) or on a pty of a
// given size (text mode, since many texts print only to a terminal). Everything it wrote and how it
// ended come back; a deadline kills it (and everything in its process group) so a hang fails the
// test instead of stalling it.
//
//   CliResult r = run_zc(env, {"ls", "--all"});                       // piped
//   CliResult t = run_zc(env, {"ls"}, {.tty = Tty{120, 40}});         // on a 120x40 pty
//   CliResult s = run_sh(env, "zc ls | head -c1");                    // a shell line; `zc` is ours
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"

namespace zc::test {

// A pty for the child's standard output, `cols` x `rows`.
struct Tty {
  uint16_t cols = 80;
  uint16_t rows = 24;
  // The child's standard input on the pty too (the picker's condition); `input` is then typed.
  bool stdin_too = false;
  // Its standard error on the pty too: then `err` stays empty and everything is in `out`.
  bool stderr_too = false;
  // Output post-processing off (no "\n" -> "\r\n"), so `out` holds the bytes as written.
  bool raw = true;
};

struct CliOptions {
  std::string input;                 // standard input; closed (end of data) after these bytes
  std::optional<Tty> tty;            // standard output on a pty; piped when absent
  // Standard output a pipe whose reader has already gone: the first write meets a closed pipe.
  bool closed_stdout = false;
  std::chrono::milliseconds deadline{30000};
  std::filesystem::path cwd;         // where it runs; the Env's root when empty
  // Per-run changes of the Env's environment: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct CliResult {
  int code = -1;           // exit code; -1 when a signal ended it or it was killed at the deadline
  int signal = 0;          // the signal that ended it
  bool timed_out = false;  // killed at the deadline
  std::string out;         // standard output (the pty's bytes in tty mode)
  std::string err;         // standard error
};

inline std::ostream& operator<<(std::ostream& o, const CliResult& r) {
  return o << "code " << r.code << " signal " << r.signal << (r.timed_out ? " (timed out)" : "") << "\nstdout: "
           << r.out << "\nstderr: " << r.err;
}

namespace cli_detail {

inline std::vector<std::string> child_env(const Env& env, const CliOptions& o) {
  std::vector<std::string> e = env.env();
  auto drop = [&](const std::string& k) { std::erase_if(e, [&](const std::string& kv) { return kv.starts_with(k + "="); }); };
  for (const auto& [k, v] : o.env) {
    drop(k);
    if (v) e.push_back(k + "=" + *v);
  }
  // Shell lines say `zc` and mean the binary under test.
  std::string dir = std::filesystem::path(zc_binary()).parent_path().string();
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : e)
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  drop("PATH");
  e.push_back("PATH=" + dir + ":" + path);
  return e;
}

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace cli_detail

// Runs `argv` (argv[0] a program; "zc" means the binary under test) to its end.
inline CliResult run_program(const Env& env, std::vector<std::string> argv, const CliOptions& o = {}) {
  using namespace cli_detail;
  if (!argv.empty() && argv[0] == "zc") argv[0] = zc_binary();
  std::vector<std::string> envs = child_env(env, o);
  std::string cwd = (o.cwd.empty() ? env.root() : o.cwd).string();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int master = -1, slave = -1;
  if (pipe2(in, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (o.tty) {
    winsize ws{};
    ws.ws_col = o.tty->cols;
    ws.ws_row = o.tty->rows;
    termios tio{};
    cfmakeraw(&tio);
    if (openpty(&master, &slave, nullptr, o.tty->raw ? &tio : nullptr, &ws) != 0) throw std::runtime_error("openpty");
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  } else if (pipe2(out, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }

  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);

  // Gone before the child starts: closed after the fork, the child could write into the pipe first
  // and never meet the broken pipe the option is for.
  if (o.closed_stdout) close_fd(out[0]);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A session of its own: the deadline kills the whole group, and a pty becomes its terminal.
    setsid();
    if (o.tty) ioctl(slave, TIOCSCTTY, 0);
    dup2(o.tty && o.tty->stdin_too ? slave : in[0], 0);
    dup2(o.tty ? slave : out[1], 1);
    dup2(o.tty && o.tty->stderr_too ? slave : err[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(av[0], av.data(), ev.data());
    _exit(127);
  }
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(slave);
  // Every descriptor has one owner and is closed once: closing one twice would close, in a test
  // whose threads run clients side by side, whatever pipe another thread got that number since.
  int& out_fd = o.tty ? master : out[0];  // -1 when the reader is gone
  int in_fd = std::exchange(in[1], -1);
  int err_fd = err[0];
  if (o.tty && o.tty->stdin_too) close_fd(in_fd);  // typed into the master instead

  CliResult r;
  const std::string& input = o.input;
  size_t written = 0;
  int type_fd = o.tty && o.tty->stdin_too ? master : in_fd;
  if (input.empty() && type_fd == in_fd) close_fd(in_fd);
  if (type_fd >= 0) fcntl(type_fd, F_SETFL, fcntl(type_fd, F_GETFL) | O_NONBLOCK);
  bool typing = !input.empty();

  const auto deadline = std::chrono::steady_clock::now() + o.deadline;
  bool exited = false;
  int status = 0;
  // A pty's master reports EIO once the child and everything it started closed the slave; the
  // child's own end is watched too, so a grandchild that keeps the pty open cannot hold us.
  while (out_fd >= 0 || err_fd >= 0) {
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (typing && type_fd >= 0 && type_fd != out_fd) fds[n++] = {type_fd, POLLOUT, 0};
    int wait_ms = exited ? 200 : static_cast<int>(std::min<long long>(left.count(), 50));
    int got = poll(fds, n, wait_ms);
    if (got < 0 && errno != EINTR) break;
    if (typing && type_fd == out_fd && type_fd >= 0) {
      ssize_t w = write(type_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (written == input.size()) typing = false;
    }
    if (got == 0 && exited) {
      // The child is gone and nothing more came: what still holds the streams is not ours to wait for.
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == type_fd && fds[i].events == POLLOUT) {
        ssize_t w = write(type_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          typing = false;
          close_fd(in_fd);
        }
        continue;
      }
      char buf[65536];
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
      if (k <= 0) {
        close_fd(fd);
      } else {
        (&fd == &out_fd ? r.out : r.err).append(buf, static_cast<size_t>(k));
      }
    }
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  close_fd(master);
  close_fd(in[1]);
  if (!exited) {
    if (r.timed_out) {
      waitpid(pid, &status, 0);
    } else {
      // The streams closed; the child ends now unless it hangs, which the deadline covers.
      for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
          r.timed_out = true;
          kill(-pid, SIGKILL);
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  if (r.timed_out) kill(-pid, SIGKILL);
  if (WIFEXITED(status) && !r.timed_out) r.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// Runs `zc` with `args`.
inline CliResult run_zc(const Env& env, std::vector<std::string> args, const CliOptions& o = {}) {
  args.insert(args.begin(), "zc");
  return run_program(env, std::move(args), o);
}

// Runs one `sh -c` line; `zc` in it is the binary under test (its folder leads PATH).
inline CliResult run_sh(const Env& env, const std::string& line, const CliOptions& o = {}) {
  return run_program(env, {"/bin/sh", "-c", line}, o);
}

}  // namespace zc::test
