/*
 * Switches the terminal to raw mode and back, from ordinary code and from signal handlers alike.
 * enable_raw_console fills the global mode sets before it raises g_raw, and the handlers touch the
 * terminal only while that flag is set. Handlers and other threads wake the reader through a
 * non-blocking pipe, which read_stdin_timeout polls beside standard input and wait_console_wake
 * polls alone. install_console_signals creates that pipe before it installs any handler; without
 * it the waits still work, but end only on input, a signal or the timeout.
 */
#include "platform/raw_console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>


namespace zc::platform {

namespace {

// Everything the signal handlers touch is plain data set before raw mode starts, or atomic.
termios g_saved_in{};
termios g_saved_out{};
termios g_raw_in{};
termios g_raw_out{};
bool g_same_tty = true;                   // one terminal behind both streams: one set of modes
std::atomic<bool> g_raw{false};           // the terminal is ours and raw (or was, before a stop)
std::atomic<bool> g_control{false};
// Read end, then write end; both stay -1 until install_console_signals runs, or if its pipe2 call
// fails.
int g_wake[2] = {-1, -1};

// The handlers' byte sequences; written once before use, read from handlers.
std::atomic<const char*> g_suspend{nullptr};
std::atomic<size_t> g_suspend_len{0};
std::atomic<const char*> g_resume{nullptr};
std::atomic<size_t> g_resume_len{0};
std::atomic<const char*> g_fatal{nullptr};
std::atomic<size_t> g_fatal_len{0};

// Taken by write_console only. The handlers go straight to write_raw, since locking a mutex that
// the interrupted thread holds would deadlock.
std::mutex g_write_mu;

constexpr int kControlSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Async-signal-safe whole write; gives up on any error but EINTR.
void write_raw(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void write_sequence(const std::atomic<const char*>& bytes, const std::atomic<size_t>& len) {
  const char* p = bytes.load();
  if (p) write_raw(STDOUT_FILENO, p, len.load());
}

void apply_saved() {
  // TCSADRAIN lets output already written, such as the suspend sequence, leave under the old modes
  // before the change.
  if (!g_same_tty) ::tcsetattr(STDOUT_FILENO, TCSADRAIN, &g_saved_out);
  ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved_in);
}

void apply_raw() {
  ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_raw_in);
  if (!g_same_tty) ::tcsetattr(STDOUT_FILENO, TCSADRAIN, &g_raw_out);
}

void poke() {
  // A handler may interrupt code that is about to test errno, so its value is put back.
  const int saved = errno;
  if (g_wake[1] >= 0) {
    const char b = 1;
    // A full pipe makes this fail with EAGAIN, which loses nothing: the unread bytes already keep
    // the read end readable.
    [[maybe_unused]] ssize_t w = ::write(g_wake[1], &b, 1);
  }
  errno = saved;
}

void on_control(int) {
  // Stored before the poke, so a reader woken by it already sees the flag.
  g_control.store(true);
  poke();
}

void on_winch(int) { poke(); }

void on_tstp(int) {
  const int saved = errno;
  if (g_raw.load()) {
    write_sequence(g_suspend, g_suspend_len);
    apply_saved();
  }
  // Stop as the default action would; this handler's own mask holds SIGTSTP back until unblocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &dfl, &ours);
  // The raised signal stays pending while SIGTSTP is blocked, so the process stops inside the
  // SIG_UNBLOCK call. Blocking it again afterwards brings back the mask this handler was running
  // with.
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::raise(SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  // Continued: SIGCONT's handler has taken the terminal back.
  ::pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
  ::sigaction(SIGTSTP, &ours, nullptr);
  errno = saved;
}

void on_cont(int) {
  const int saved = errno;
  // g_raw stays true across a stop, which is how this handler knows to take the terminal back. The
  // steps mirror on_tstp: modes first, then the sequence.
  if (g_raw.load()) {
    apply_raw();
    write_sequence(g_resume, g_resume_len);
  }
  poke();
  errno = saved;
}

void on_fatal(int sig) {
  if (g_raw.load()) {
    write_sequence(g_fatal, g_fatal_len);
    apply_saved();
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void drain_wake() {
  char buf[64];
  // The pipe is non-blocking, so the loop ends once it is empty; several pokes thus merge into one
  // wake.
  while (::read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

void install(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  ::sigaction(sig, &sa, nullptr);
}

// Leaves out untouched on failure, which lets console_size keep its 80 by 24 default through
// failed tries.
bool size_of(int fd, std::pair<uint16_t, uint16_t>& out) {
  winsize ws{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
  out = {ws.ws_col, ws.ws_row};
  return true;
}

}  // namespace

ConsoleModes enable_raw_console() {
  termios in{}, out{};
  if (::tcgetattr(STDIN_FILENO, &in) != 0 || ::tcgetattr(STDOUT_FILENO, &out) != 0) return {};
  struct stat si {}, so {};
  // st_rdev identifies the terminal device, so two separately opened descriptors on it still
  // match. If either fstat fails, the streams are treated as two terminals.
  g_same_tty = ::fstat(STDIN_FILENO, &si) == 0 && ::fstat(STDOUT_FILENO, &so) == 0 && si.st_rdev == so.st_rdev;
  g_saved_in = in;
  g_saved_out = out;
  g_raw_in = in;
  // With ISIG off, Ctrl-C arrives as the byte 3 instead of raising SIGINT.
  g_raw_in.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  g_raw_in.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
  // A read returns as soon as one byte is there, with no timer between bytes.
  g_raw_in.c_cc[VMIN] = 1;
  g_raw_in.c_cc[VTIME] = 0;
  g_raw_out = out;
  g_raw_out.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // One terminal: its output flag goes into the same modes, or the second set would undo the first.
  if (g_same_tty) g_raw_in.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Raised before the modes change: a fatal signal between the two steps then restores modes that
  // are still in place, rather than leaving the terminal raw.
  g_raw.store(true);
  apply_raw();
  return {ConsoleState::raw};
}

void restore_console(ConsoleModes& modes) {
  if (modes.state != ConsoleState::raw) return;
  // Cleared first, so a SIGCONT arriving after the modes are restored cannot make the terminal raw
  // again.
  g_raw.store(false);
  apply_saved();
  modes.state = ConsoleState::untouched;
}

void install_console_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    // Without SA_RESTART, a blocked call such as read returns EINTR when a control signal arrives;
    // the three signals below let such calls resume.
    for (int sig : kControlSignals) install(sig, on_control, 0);
    install(SIGWINCH, on_winch, SA_RESTART);
    install(SIGTSTP, on_tstp, SA_RESTART);
    install(SIGCONT, on_cont, SA_RESTART);
    // SA_RESETHAND gives a second fault inside the handler the default action, and SA_NODEFER
    // leaves the signal unblocked so that the handler's own raise takes effect at once.
    for (int sig : kFatalSignals) install(sig, on_fatal, SA_RESETHAND | SA_NODEFER);
  });
}

bool console_control_seen() { return g_control.load(); }

void set_console_sequences(std::string_view suspend, std::string_view resume, std::string_view fatal) {
  // On the first call, each length is in place before its pointer stops being null, and
  // write_sequence tests the pointer first.
  g_suspend_len.store(suspend.size());
  g_suspend.store(suspend.data());
  g_resume_len.store(resume.size());
  g_resume.store(resume.data());
  g_fatal_len.store(fatal.size());
  g_fatal.store(fatal.data());
}

void wake_console() { poke(); }

void block_console_signals() {
  // The fatal signals are left out: a fault whose signal is blocked would end the process without
  // running on_fatal.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kControlSignals) sigaddset(&set, sig);
  for (int sig : {SIGWINCH, SIGTSTP, SIGCONT}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ConsoleRead read_stdin_timeout(int ms) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
  const int n = ::poll(fds, g_wake[0] >= 0 ? 2 : 1, ms);
  // Covers a timeout and an interrupted poll alike; the caller gets no bytes and end stays false.
  if (n <= 0) return {};
  if (g_wake[0] >= 0 && fds[1].revents) drain_wake();
  if (!fds[0].revents) return {};
  ConsoleRead r;
  r.bytes.resize(8192);
  // Takes at most 8192 bytes; more input stays queued for the next call. A hang-up also sets
  // revents, and the read then reports the end.
  const ssize_t got = ::read(STDIN_FILENO, r.bytes.data(), r.bytes.size());
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return {};
  if (got <= 0) return {.end = true, .bytes = {}};
  r.bytes.resize(static_cast<size_t>(got));
  return r;
}

void wait_console_wake(int ms) {
  if (g_wake[0] < 0) {
    ::poll(nullptr, 0, ms);
    return;
  }
  pollfd fd{g_wake[0], POLLIN, 0};
  if (::poll(&fd, 1, ms) > 0) drain_wake();
}

void write_console(std::string_view bytes) {
  std::lock_guard lock(g_write_mu);
  write_raw(STDOUT_FILENO, bytes.data(), bytes.size());
}

std::pair<uint16_t, uint16_t> console_size() {
  std::pair<uint16_t, uint16_t> size{80, 24};
  if (size_of(STDOUT_FILENO, size) || size_of(STDIN_FILENO, size)) return size;
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    size_of(tty, size);
    ::close(tty);
  }
  return size;
}

}  // namespace zc::platform
