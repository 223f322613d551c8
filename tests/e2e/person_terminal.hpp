// The person's own terminal for `zc attach`: a pty whose slave is the client's standard input and
// output (its controlling terminal), played from the master the way a terminal would: it answers
// the display query, types, resizes (which the kernel signals with SIGWINCH), and shows the modes
// of the line before and after. Standard error is a pipe, so the closing text stands apart; with
// `output_to_pipe`, standard output is one too (`zc attach | cat`), kept apart in piped().
//
//   PersonTerminal t(env, {"attach", "t1"});
//   ASSERT_TRUE(t.wait_for("$ "));
//   t.type("exit\r");
//   auto code = t.wait_exit();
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

// What a dark terminal answers to `\e]10;?\e\\\e]11;?\e\\\e]12;?\e\\\e[16t\e[c`.
inline constexpr std::string_view kTerminalAnswers =
    "\x1b]10;rgb:cccc/cccc/cccc\x1b\\\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\\x1b]12;rgb:ffff/ffff/ffff\x1b\\"
    "\x1b[6;20;10t\x1b[?62;22c";
inline constexpr std::string_view kDisplayQueryBytes = "\x1b]10;?\x1b\\\x1b]11;?\x1b\\\x1b]12;?\x1b\\\x1b[16t\x1b[c";

class PersonTerminal {
 public:
  PersonTerminal(const Env& env, std::vector<std::string> args, uint16_t cols = 100, uint16_t rows = 30,
                 CliOptions extra = {}, bool output_to_pipe = false) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    // The line starts as a fresh terminal's: cooked, echoing, signals on.
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    tcgetattr(slave_, &before_);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    err_ = err[0];
    fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
    int out[2] = {-1, -1};
    if (output_to_pipe) {
      if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      piped_fd_ = out[0];
      fcntl(piped_fd_, F_SETFL, fcntl(piped_fd_, F_GETFL) | O_NONBLOCK);
    }

    args.insert(args.begin(), zc_binary());
    std::vector<std::string> envs = cli_detail::child_env(env, extra);
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::string cwd = env.root().string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(output_to_pipe ? out[1] : slave_, 1);
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    close(err[1]);
    if (output_to_pipe) close(out[1]);
  }

  PersonTerminal(const PersonTerminal&) = delete;
  PersonTerminal& operator=(const PersonTerminal&) = delete;

  ~PersonTerminal() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, err_, piped_fd_})
      if (fd >= 0) close(fd);
  }

  pid_t pid() const { return pid_; }
  // Everything the client wrote to its terminal, and to its standard error.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_text_; }
  // What the client wrote to its standard output when that is a pipe.
  const std::string& piped() const { return piped_; }
  // Whether the display query gets its answers.
  bool answer_queries = true;

  void type(std::string_view bytes) {
    while (!bytes.empty()) {
      pump(10);
      ssize_t n = write(master_, bytes.data(), bytes.size());
      if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void resize(uint16_t cols, uint16_t rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ioctl(master_, TIOCSWINSZ, &ws);
  }

  // Waits until the terminal shows `needle` after `from` (an offset into out()).
  bool wait_for(std::string_view needle, size_t from = 0, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return until([&] { return out_.find(needle, from) != std::string::npos; }, limit);
  }

  // Waits for the client's end: its exit code, or -(signal); nothing when it outlived `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    until([&] {
      int st = 0;
      if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
      return status_.has_value();
    }, limit);
    if (!status_) return std::nullopt;
    pump(50);
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -WTERMSIG(*status_);
  }

  // The line's modes now, and whether they are the ones it started with.
  termios modes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  bool modes_as_before() const {
    termios now = modes();
    return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag && now.c_lflag == before_.c_lflag &&
           now.c_cc[VMIN] == before_.c_cc[VMIN] && now.c_cc[VTIME] == before_.c_cc[VTIME];
  }
  bool raw() const { return (modes().c_lflag & (ICANON | ECHO | ISIG)) == 0; }

  template <class F>
  bool until(F pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump(10);
    }
  }

  // Reads what is there (waiting at most `ms`) and answers the queries among it.
  void pump(int ms) {
    // A negative descriptor (a pipe not there or closed) is left out by poll.
    pollfd fds[3] = {{master_, POLLIN, 0}, {err_, POLLIN, 0}, {piped_fd_, POLLIN, 0}};
    if (poll(fds, 3, ms) <= 0) return;
    char buf[65536];
    for (;;) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<size_t>(n));
    }
    while (piped_fd_ >= 0) {
      ssize_t n = read(piped_fd_, buf, sizeof buf);
      if (n == 0) {
        close(piped_fd_);
        piped_fd_ = -1;
      }
      if (n <= 0) break;
      piped_.append(buf, static_cast<size_t>(n));
    }
    if (err_ >= 0) {
      for (;;) {
        ssize_t n = read(err_, buf, sizeof buf);
        if (n == 0) {
          close(err_);
          err_ = -1;
        }
        if (n <= 0) break;
        err_text_.append(buf, static_cast<size_t>(n));
      }
    }
    for (size_t at; answer_queries && (at = out_.find(kDisplayQueryBytes, answered_)) != std::string::npos;) {
      answered_ = at + kDisplayQueryBytes.size();
      std::string_view a = kTerminalAnswers;
      while (!a.empty()) {
        ssize_t n = write(master_, a.data(), a.size());
        if (n > 0) a.remove_prefix(static_cast<size_t>(n));
      }
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int err_ = -1;
  int piped_fd_ = -1;
  pid_t pid_ = -1;
  termios before_{};
  std::string out_;
  std::string err_text_;
  std::string piped_;
  size_t answered_ = 0;
  std::optional<int> status_;
};

}  // namespace zc::test
