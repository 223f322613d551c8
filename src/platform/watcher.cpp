#include "platform/watcher.hpp"

#include "platform/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

extern char** environ;

namespace zc::platform {

namespace {

// The role travels in the environment: the command line stays the holder's own form.
constexpr const char* kRoleName = "ZC_HOLDER_WATCHER";
constexpr auto kStallLimit = std::chrono::seconds(1);

// A record: kind, terminal id, value (the session id, or the payload's length), payload.
enum : char { kScope = 'T', kSession = 'S', kForget = 'F', kGoodbye = 'Q' };
constexpr size_t kRecordHead = 9;

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_record(std::string& out, char kind, uint32_t terminal, uint32_t value, std::string_view payload) {
  out.push_back(kind);
  put_u32(out, terminal);
  put_u32(out, value);
  out.append(payload);
}

uint32_t get_u32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

}  // namespace

SysResult<Watcher> Watcher::start(const std::string& socket, const std::vector<WatchedTerminal>& held) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // The watcher is nobody's program: it carries no scope token.
    if (kv.starts_with("ZC_SCOPE=") || kv.starts_with(std::string(kRoleName) + "=")) continue;
    env.emplace_back(kv);
  }
  env.push_back(std::string(kRoleName) + "=1");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sys_fail(errno);
  Fd rd(fds[0]), wr(fds[1]);
  // With a standard fd closed at start, the holder's log lines must not land in the channel.
  if (wr.get() <= 2) wr = Fd(::fcntl(wr.get(), F_DUPFD_CLOEXEC, 3));
  // The holder never waits on a watcher that stopped reading; see send().
  if (!wr || ::fcntl(wr.get(), F_SETFL, O_NONBLOCK) != 0) return sys_fail(errno);
  std::string preload;
  for (const auto& t : held) {
    put_record(preload, kScope, t.terminal, static_cast<uint32_t>(t.token.size()), t.token);
    if (t.session > 0) put_record(preload, kSession, t.terminal, static_cast<uint32_t>(t.session), {});
  }
  // Room for all of it where the system allows; what does not fit follows once the watcher reads.
  if (preload.size() > 65536) (void)::fcntl(wr.get(), F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(preload.size(), 1 << 20)));
  std::string_view rest = preload;
  while (!rest.empty()) {
    ssize_t n = ::write(wr.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // /proc/self/exe in the child is the file this process runs, whatever replaced its path since.
  auto process = spawn_helper("/proc/self/exe", {"zc", "hold", "--socket", socket}, env, rd.get());
  if (!process) return std::unexpected(std::move(process.error()));
  Watcher w(std::move(wr), std::move(*process));
  (void)w.push(rest);
  return w;
}

bool Watcher::scope(uint32_t terminal, const std::string& token) {
  return send(kScope, terminal, static_cast<uint32_t>(token.size()), token);
}

bool Watcher::session(uint32_t terminal, pid_t sid) {
  return send(kSession, terminal, static_cast<uint32_t>(sid), {});
}

bool Watcher::forget(uint32_t terminal) { return send(kForget, terminal, 0, {}); }

bool Watcher::goodbye() { return send(kGoodbye, 0, 0, {}); }

bool Watcher::send(char kind, uint32_t terminal, uint32_t value, std::string_view payload) {
  std::string record;
  record.reserve(kRecordHead + payload.size());
  put_record(record, kind, terminal, value, payload);
  return push(record);
}

bool Watcher::push(std::string_view rest) {
  if (!fd_) return false;
  const auto deadline = std::chrono::steady_clock::now() + kStallLimit;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLOUT, 0};
      if (left.count() > 0 && (::poll(&p, 1, static_cast<int>(left.count())) >= 0 || errno == EINTR)) continue;
    }
    // Gone, or stuck (stopped, say): a record cut short would garble the rest, so this channel is
    // done. The handle keeps the pid ours, so the kill cannot reach another process.
    fd_.reset();
    if (process_) ::kill(process_->pid(), SIGKILL);
    return false;
  }
  return true;
}

bool is_watcher() {
  const char* v = std::getenv(kRoleName);
  return v && std::string_view(v) == "1";
}

void run_watcher() {
  // Started through /proc/self/exe, the process would be listed as "exe".
  ::prctl(PR_SET_NAME, "zc");
  ::signal(SIGPIPE, SIG_IGN);
  // It needs no folder, and must keep none busy.
  int ignored = ::chdir("/");
  (void)ignored;
  struct Known {
    pid_t session = 0;  // 0 until the program's pid is known
    std::optional<uint64_t> started;  // the start of the session's leader
    std::string scope;
  };
  std::map<uint32_t, Known> known;
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t at = 0;
    while (buf.size() - at >= kRecordHead) {
      std::string_view head(buf.data() + at, kRecordHead);
      const uint32_t terminal = get_u32(head.substr(1)), value = get_u32(head.substr(5));
      const size_t payload = head[0] == kScope ? value : 0;
      if (buf.size() - at - kRecordHead < payload) break;
      switch (head[0]) {
        case kScope:
          known[terminal] = Known{0, std::nullopt, buf.substr(at + kRecordHead, payload)};
          break;
        case kSession: {
          // The holder keeps its program unreaped until it forgets it here, so the pid is still
          // the program's when this is read.
          Known& k = known[terminal];
          k.session = static_cast<pid_t>(value);
          k.started = start_time(k.session);
          break;
        }
        case kForget:
          known.erase(terminal);
          break;
        case kGoodbye:
          ::_exit(0);
        default:
          break;
      }
      at += kRecordHead + payload;
    }
    buf.erase(0, at);
  }
  // The holder is gone without a goodbye: its programs go with it.
  for (const auto& [terminal, k] : known) {
    pid_t session = k.session;
    // With the holder gone, a program's ended leader is reaped and its pid free: once a newer
    // process has it, the session id is that process's, and only the token is still the program's.
    // (While any process is left in the program's session, its id cannot be given again.)
    if (session > 0 && k.started && start_time(session).value_or(*k.started) != *k.started) session = 0;
    end_session(session, k.scope);
  }
  ::_exit(0);
}

}  // namespace zc::platform
