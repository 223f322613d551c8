// The raw console, each case in a child process whose standard streams are a pty or pipes, so the
// test's own terminal and signal handlers stay as they were. A child reports the first check that
// failed as its exit code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/raw_console.hpp"

namespace zc::platform {
namespace {

// Runs `body` in a child whose standard input and output are one pty of `cols` x `rows` (or, with
// `pty` false, an empty pipe that stays open and /dev/null); its exit code, or 100 + a signal.
int in_child(const std::function<int()>& body, bool pty = true, uint16_t cols = 77, uint16_t rows = 33) {
  int master = -1;
  int keep[2] = {-1, -1};
  pid_t pid;
  if (pty) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    pid = forkpty(&master, nullptr, nullptr, &ws);
  } else {
    EXPECT_EQ(pipe(keep), 0);
    pid = fork();
    if (pid == 0) {
      setsid();  // no controlling terminal either
      dup2(keep[0], 0);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
    }
  }
  if (pid == 0) _exit(body());
  int status = 0;
  // Drain the pty so the child's writes never block.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (master >= 0) {
      char buf[256];
      fcntl(master, F_SETFL, O_NONBLOCK);
      while (read(master, buf, sizeof buf) > 0) {
      }
    }
    usleep(1000);
  }
  if (master >= 0) close(master);
  for (int fd : keep)
    if (fd >= 0) close(fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN];
}

TEST(RawConsole, RawOnATerminalAndBackExactly) {
  EXPECT_EQ(in_child([] {
              termios before{};
              tcgetattr(0, &before);
              ConsoleModes m = enable_raw_console();
              if (m.state != ConsoleState::raw) return 1;
              termios raw{};
              tcgetattr(0, &raw);
              if (raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) return 2;
              if (raw.c_iflag & (IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP)) return 3;
              // One terminal behind both streams: the output flag is in the same modes.
              if (raw.c_oflag & OPOST) return 4;
              if (raw.c_cc[VMIN] != 1 || raw.c_cc[VTIME] != 0) return 5;
              restore_console(m);
              termios after{};
              tcgetattr(0, &after);
              if (!same(before, after)) return 6;
              if (m.state != ConsoleState::untouched) return 7;
              // A second restore changes nothing.
              termios cooked = after;
              cooked.c_lflag &= ~static_cast<tcflag_t>(ECHO);
              tcsetattr(0, TCSANOW, &cooked);
              restore_console(m);
              tcgetattr(0, &after);
              return same(after, cooked) ? 0 : 8;
            }),
            0);
}

TEST(RawConsole, NoTerminalNothingChanges) {
  EXPECT_EQ(in_child([] { return enable_raw_console().state == ConsoleState::untouched ? 0 : 1; }, false), 0);
}

TEST(RawConsole, SizeFromTheTerminalElseTheDefault) {
  EXPECT_EQ(in_child([] { return console_size() == std::pair<uint16_t, uint16_t>{77, 33} ? 0 : 1; }), 0);
  EXPECT_EQ(in_child([] { return console_size() == std::pair<uint16_t, uint16_t>{80, 24} ? 0 : 1; }, false), 0);
  // A terminal that knows no size counts as none.
  EXPECT_EQ(in_child([] { return console_size() == std::pair<uint16_t, uint16_t>{80, 24} ? 0 : 1; }, true, 0, 0), 0);
}

TEST(RawConsole, ReadsWakesAndTheEndOfInput) {
  EXPECT_EQ(in_child(
                [] {
                  install_console_signals();
                  // Nothing typed: an empty read, not the end.
                  auto r = read_stdin_timeout(20);
                  if (r.end || !r.bytes.empty()) return 1;
                  // A wake from another thread cuts a long wait short.
                  std::thread waker([] { wake_console(); });
                  r = read_stdin_timeout(60000);
                  waker.join();
                  if (r.end || !r.bytes.empty()) return 2;
                  // A resize is a wake too.
                  raise(SIGWINCH);
                  r = read_stdin_timeout(60000);
                  if (r.end || !r.bytes.empty()) return 3;
                  if (console_control_seen()) return 4;
                  // A control signal does not end the process; it is seen.
                  raise(SIGTERM);
                  if (!console_control_seen()) return 5;
                  r = read_stdin_timeout(60000);
                  if (r.end || !r.bytes.empty()) return 6;
                  return 0;
                },
                false),
            0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  EXPECT_EQ(in_child([&] {
              dup2(fds[0], 0);
              install_console_signals();
              auto r = read_stdin_timeout(60000);
              if (r.end || r.bytes != "abc") return 1;
              r = read_stdin_timeout(60000);
              return r.end ? 0 : 2;
            }),
            0);
  close(fds[0]);
}

TEST(RawConsole, AFatalSignalRestoresTheModesFirst) {
  EXPECT_EQ(in_child([] {
              termios before{};
              tcgetattr(0, &before);
              pid_t inner = fork();
              if (inner == 0) {
                set_console_sequences({}, {}, "bye");
                install_console_signals();
                enable_raw_console();
                raise(SIGABRT);
                _exit(1);
              }
              int status = 0;
              waitpid(inner, &status, 0);
              if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT) return 1;
              termios after{};
              tcgetattr(0, &after);
              return same(before, after) ? 0 : 2;
            }),
            0);
}

}  // namespace
}  // namespace zc::platform
