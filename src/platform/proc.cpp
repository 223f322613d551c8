#include "platform/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/identity.hpp"

namespace zc::platform {

namespace {

std::optional<std::string> read_small(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

bool environ_holds(const std::string& dir, const std::string& entry) {
  auto env = read_small(dir + "/environ");
  if (!env) return false;
  size_t start = 0;
  while (start < env->size()) {
    size_t z = env->find('\0', start);
    if (z == std::string::npos) z = env->size();
    if (z - start == entry.size() && env->compare(start, entry.size(), entry) == 0) return true;
    start = z + 1;
  }
  return false;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (size_t{1} << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::optional<ProcessView> view_process(pid_t pid) {
  if (pid < 1) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  auto cwd = read_link(dir + "/cwd");
  if (!cwd) return std::nullopt;
  ProcessView v;
  v.cwd = base::utf8_lossy(*cwd);
  if (auto exe = read_link(dir + "/exe")) {
    // A replaced or removed executable reads "/path/name (deleted)"; the name is still "name".
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe->ends_with(kDeleted)) exe->resize(exe->size() - kDeleted.size());
    v.name = base::utf8_lossy(exe->substr(exe->rfind('/') + 1));
  } else if (auto comm = read_small(dir + "/comm")) {
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    v.name = base::utf8_lossy(*comm);
  } else {
    return std::nullopt;
  }
  if (auto cmdline = read_small(dir + "/cmdline")) {
    size_t start = 0;
    while (start < cmdline->size()) {
      size_t z = cmdline->find('\0', start);
      if (z == std::string::npos) z = cmdline->size();
      v.argv.push_back(base::utf8_lossy(std::string_view(*cmdline).substr(start, z - start)));
      start = z + 1;
    }
  }
  return v;
}

bool host_shutting_down() {
  struct stat st;
  return ::stat("/run/nologin", &st) == 0;
}

std::vector<pid_t> session_members(pid_t session, const std::string& scope, uint64_t since) {
  std::vector<pid_t> found;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  const std::string scope_entry = "ZC_SCOPE=" + scope;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  const int proc = ::dirfd(d);
  // Every process's stat is read once per round, so this is what a sweep costs: one small read
  // each, the environment only of the few started since the program, the owner only of a match.
  char path[64];
  char buf[1024];
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 1 || pid == self) continue;
    std::snprintf(path, sizeof path, "%ld/stat", pid);
    Fd fd(::openat(proc, path, O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) S ppid pgrp session ..." where comm may hold anything, ')' included.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, sid = 0;
    unsigned long long started = 0;
    if (std::sscanf(close + 1, " %c %ld %ld %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                    &state, &ppid, &pgrp, &sid, &started) != 5)
      continue;
    if (state == 'Z' || state == 'X') continue;
    bool member = sid == session;
    if (!member && !scope.empty() && started >= since)
      member = environ_holds(std::string("/proc/") + e->d_name, scope_entry);
    if (!member) continue;
    struct stat st{};
    if (::fstatat(proc, e->d_name, &st, 0) != 0 || st.st_uid != me) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return found;
}

void end_session(pid_t session, const std::string& scope, uint64_t since) {
  if (session < 0 || session == 1 || (session == 0 && scope.empty())) return;
  // No process is in session -1, so that session matches nothing while the scope still does.
  if (session == 0) session = -1;
  if (session > 1) ::kill(-session, SIGKILL);
  // Processes can fork while we look, and a killed one lingers a moment before it is a zombie:
  // look again until nothing alive is left, within a bounded time.
  for (int round = 0; round < 50; ++round) {
    auto members = session_members(session, scope, since);
    if (members.empty()) return;
    for (pid_t p : members) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

std::optional<uint64_t> start_time(pid_t pid) {
  auto text = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The 22nd field; the 3rd is the first after the name.
  unsigned long long ticks = 0;
  if (std::sscanf(text->c_str() + close + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &ticks) != 1)
    return std::nullopt;
  return ticks;
}

void hangup_session(pid_t session) {
  if (session <= 1) return;
  auto members = session_members(session, "");
  for (pid_t p : members) ::kill(p, SIGHUP);
  for (pid_t p : members) ::kill(p, SIGCONT);
}

}  // namespace zc::platform
