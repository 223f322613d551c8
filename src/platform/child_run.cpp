#include "platform/child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace zc::platform {

namespace {

// The file actions and attributes of one start, released however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Sets up one stream of the child: the null device, or the write end of a fresh pipe whose read
// end comes back in `reader`. Our pipes are close-on-exec; dup2 in the child clears that flag on
// the copy only.
int prepare_stream(SpawnSetup& s, Stream how, int target, Fd& reader, Fd& writer) {
  if (how == Stream::null)
    return posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
  if (how != Stream::capture) return 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  reader.reset(p[0]);
  writer.reset(p[1]);
  return posix_spawn_file_actions_adddup2(&s.actions, p[1], target);
}

// Drains the captured streams until both end.
void drain(Fd& out, Fd& err, ChildEnd& end) {
  while (out.valid() || err.valid()) {
    pollfd fds[2];
    int n = 0;
    if (out.valid()) fds[n++] = {out.get(), POLLIN, 0};
    if (err.valid()) fds[n++] = {err.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      const bool is_out = out.valid() && fds[i].fd == out.get();
      char buf[16384];
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        (is_out ? out : err).reset();
        continue;
      }
      (is_out ? end.out : end.err).append(buf, static_cast<size_t>(k));
    }
  }
}

}  // namespace

// Writes `bytes` into `fd` and closes it, with SIGPIPE blocked on this thread: a reader that left
// makes the write fail with EPIPE instead of ending the process.
void feed(Fd fd, std::string bytes) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    done += static_cast<size_t>(k);
  }
  fd.reset();
  // A SIGPIPE of this thread's own write stays pending on it and goes with it.
}

SysResult<ChildEnd> run_to_end(const ChildRun& run) {
  SpawnSetup s;
  Fd out_r, out_w, err_r, err_w, unused_r, unused_w, in_r, in_w;
  if (run.input) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return sys_fail(errno);
    in_r.reset(p[0]);
    in_w.reset(p[1]);
    if (int e = posix_spawn_file_actions_adddup2(&s.actions, p[0], 0)) return sys_fail(e);
  } else if (int e = prepare_stream(s, run.in == Stream::capture ? Stream::inherit : run.in, 0, unused_r, unused_w)) {
    return sys_fail(e);
  }
  if (int e = prepare_stream(s, run.out, 1, out_r, out_w)) return sys_fail(e);
  if (int e = prepare_stream(s, run.err, 2, err_r, err_w)) return sys_fail(e);

  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_s;
  argv_s.reserve(run.args.size() + 1);
  argv_s.push_back(run.program);
  argv_s.insert(argv_s.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  std::vector<char*> envp;
  char** env = environ;
  if (!run.env_add.empty()) {
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (const std::string& add : run.env_add)
        replaced = replaced || kv.substr(0, kv.find('=') + 1) == add.substr(0, add.find('=') + 1);
      if (!replaced) env_s.emplace_back(kv);
    }
    env_s.insert(env_s.end(), run.env_add.begin(), run.env_add.end());
    for (auto& kv : env_s) envp.push_back(kv.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const bool search = run.search_path && run.program.find('/') == std::string::npos;
  int e = search ? posix_spawnp(&pid, run.program.c_str(), &s.actions, &s.attr, argv.data(), env)
                 : posix_spawn(&pid, run.program.c_str(), &s.actions, &s.attr, argv.data(), env);
  out_w.reset();
  err_w.reset();
  in_r.reset();
  if (e != 0) return sys_fail(e);

  std::thread writer;
  if (run.input) writer = std::thread(feed, std::move(in_w), *run.input);

  ChildEnd end;
  drain(out_r, err_r, end);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    if (writer.joinable()) writer.detach();
    return sys_fail(errno);
  }
  end.status = exit_status_from_wait(status);
  if (writer.joinable()) writer.join();
  return end;
}

}  // namespace zc::platform
