// A person at a terminal, for the picker: `zc` runs on a pty of its own (standard input, output and
// error), the test reads what it draws, types, and compares the line's modes before and after. The
// process group is killed when the test lets go of it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/cli_harness.hpp"

namespace zc::test {

class PtyPerson {
 public:
  // Starts `zc args` on a cols x rows pty whose modes are a fresh terminal's (line editing, echo,
  // signals), so that whatever the client changes shows.
  PtyPerson(const Env& env, std::vector<std::string> args, uint16_t cols = 100, uint16_t rows = 30,
            const CliOptions& extra = {}) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    before_ = modes();

    args.insert(args.begin(), zc_binary());
    std::vector<std::string> envs = cli_detail::child_env(env, extra);
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    const std::string cwd = env.root().string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd : {0, 1, 2}) dup2(slave_, fd);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
  }

  ~PtyPerson() {
    if (pid_ > 0 && !status_) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    ::close(master_);
    ::close(slave_);
  }
  PtyPerson(const PtyPerson&) = delete;
  PtyPerson& operator=(const PtyPerson&) = delete;

  // Everything drawn so far, standard error included.
  const std::string& out() const { return out_; }

  // Reads until `needle` shows at or after `from`; false at the deadline.
  bool wait_for(std::string_view needle, size_t from = 0, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (out_.find(needle, std::min(from, out_.size())) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pump(20);
    }
  }

  void type(std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bytes.empty() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t w = ::write(master_, bytes.data(), bytes.size());
      if (w > 0) bytes.remove_prefix(static_cast<size_t>(w));
      else pump(10);
    }
  }

  // The exit code once the process has ended (what it still draws is read meanwhile); -1 for a
  // signal; nothing at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pump(20);
    }
    pump(50);
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  termios modes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  bool modes_as_before() const {
    const termios now = modes();
    return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag && now.c_lflag == before_.c_lflag &&
           now.c_cc[VMIN] == before_.c_cc[VMIN] && now.c_cc[VTIME] == before_.c_cc[VTIME];
  }
  bool raw() const { return (modes().c_lflag & (ICANON | ECHO | ISIG)) == 0; }

 private:
  void pump(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return;
    char buf[65536];
    for (;;) {
      const ssize_t k = ::read(master_, buf, sizeof buf);
      if (k <= 0) return;
      out_.append(buf, static_cast<size_t>(k));
    }
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  termios before_{};
  std::string out_;
};

}  // namespace zc::test
