// Another local user against our sockets, and our client against another user's socket. Needs root
// to create a throwaway user; skipped when that is not possible.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/throwaway_user.hpp"
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/socket.hpp"

extern char** environ;

namespace zc::platform {
namespace {

namespace fs = std::filesystem;

// A started process with its stdout on a pipe; killed and reaped when dropped.
struct Proc {
  pid_t pid = -1;
  Fd out;

  Proc() = default;
  Proc(Proc&& o) noexcept : pid(std::exchange(o.pid, -1)), out(std::move(o.out)) {}
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // One line of output, waiting at most 30 s for it ("" when the output ended or nothing came).
  std::string line() {
    std::string got;
    char c;
    while (true) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return got;
      if (::read(out.get(), &c, 1) != 1 || c == '\n') return got;
      got.push_back(c);
    }
  }

  // The rest of the output and the exit code (-1 for a signal).
  std::pair<int, std::string> finish() {
    std::string rest;
    for (std::string l; !(l = line()).empty();) rest += l + "\n";
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }
};

Proc start(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  Proc p;
  int rc = ::posix_spawn(&p.pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  p.out.reset(fds[0]);
  if (rc != 0) {
    p.pid = -1;
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  return p;
}

// A local user for one test, made by the shared rig; python runs the other side.
struct ThrowawayUser : test::ThrowawayUser {
  ThrowawayUser() : test::ThrowawayUser("zcsock") {
    if (why_not.empty() && ::access("/usr/bin/python3", X_OK) != 0) why_not = "/usr/bin/python3 is missing";
  }
};

// The other user may walk through, as in /run/user or /tmp.
struct TempDir : test::TempDir {
  TempDir() { ::chmod(path().c_str(), 0755); }
};

// Connects as whoever runs it and prints what happened: "connect EACCES", "eof", "data".
constexpr const char* kClientScript = R"(
import errno, socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print("connect", errno.errorcode.get(e.errno, e.errno)); sys.exit(0)
print("connected", flush=True)
s.settimeout(30)
try:
    d = s.recv(1)
except OSError as e:
    print("recv", errno.errorcode.get(e.errno, e.errno)); sys.exit(0)
print("eof" if d == b"" else "data")
)";

// Serves one connection as whoever runs it; prints "ready", then what the client did.
constexpr const char* kServerScript = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1]); s.listen(8)
print("ready", flush=True)
c, _ = s.accept()
c.settimeout(30)
try:
    d = c.recv(1)
except OSError:
    d = b"?"
print("eof" if d == b"" else "data", flush=True)
)";

bool pending(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(SocketSecurity, AnotherUserIsKeptOutByFolderFileModeAndPeerCheck) {
  ThrowawayUser user;
  if (!user.why_not.empty()) GTEST_SKIP() << user.why_not;
  TempDir dir;

  struct Case {
    const char* what;
    bool private_folder;  // the folder made by ensure_private_dir (else an open 0755 one)
    bool open_socket;     // the socket file made world-writable after listening
    const char* client_sees;
  };
  for (const Case& c : {
           Case{"private folder", true, false, "connect EACCES"},
           Case{"private folder, open socket file", true, true, "connect EACCES"},
           Case{"open folder", false, false, "connect EACCES"},
           Case{"open folder and socket file", false, true, "connected"},
       }) {
    SCOPED_TRACE(c.what);
    fs::path folder = fs::path(dir.path()) / (std::string(c.private_folder ? "p" : "o") + (c.open_socket ? "s" : "x"));
    if (c.private_folder) {
      auto made = ensure_private_dir(folder.string());
      ASSERT_TRUE(made) << made.error().message();
    } else {
      fs::create_directory(folder);
      ::chmod(folder.c_str(), 0755);
    }
    std::string path = (folder / "core.sock").string();
    auto l = listen_socket(path, socket_lock_path(path));
    ASSERT_TRUE(l) << l.error().message();
    if (c.open_socket) ::chmod(path.c_str(), 0777);

    Proc client = start(user.as_user({"/usr/bin/python3", "-I", "-c", kClientScript, path}));
    std::string first = client.line();
    EXPECT_EQ(first, c.client_sees);
    if (first == "connected") {
      // The connection got past the file system; the uid check must turn it away.
      ASSERT_TRUE(pending(l->fd()));
      auto s = accept_peer(*l);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().code, SysErrc::foreign_peer);
      EXPECT_NE(s.error().message().find("uid " + std::to_string(user.uid)), std::string::npos)
          << s.error().message();
      auto [code, rest] = client.finish();
      EXPECT_EQ(code, 0);
      EXPECT_EQ(rest, "eof\n");
    } else {
      client.finish();
      EXPECT_FALSE(pending(l->fd()));
    }
  }
}

TEST(SocketSecurity, OurClientRefusesAServerOfAnotherUser) {
  ThrowawayUser user;
  if (!user.why_not.empty()) GTEST_SKIP() << user.why_not;
  TempDir dir;
  fs::path theirs = fs::path(dir.path()) / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), user.uid, user.gid), 0);
  ::chmod(theirs.c_str(), 0700);
  std::string path = (theirs / "core.sock").string();

  Proc server = start(user.as_user({"/usr/bin/python3", "-I", "-c", kServerScript, path}));
  ASSERT_EQ(server.line(), "ready");
  auto c = open_pipe(path);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, SysErrc::foreign_peer);
  // This test runs as root: root is the one allowed, said once.
  EXPECT_EQ(c.error().message(),
            "refused a peer running as uid " + std::to_string(user.uid) + " (only root may connect)");
  // The refused connection was closed before anything was sent.
  auto [code, rest] = server.finish();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, "eof\n");
}

// For a process that is not root, root is an allowed peer in both directions, and its own uid
// decides who else is refused.
TEST(SocketSecurity, AnUnprivilegedProcessAcceptsRootAndRefusesOthers) {
  ThrowawayUser user;
  if (!user.why_not.empty()) GTEST_SKIP() << user.why_not;
  TempDir dir;
  fs::path open = fs::path(dir.path()) / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  std::string root_path = (open / "root.sock").string();
  auto root_listener = listen_socket(root_path, socket_lock_path(root_path));
  ASSERT_TRUE(root_listener) << root_listener.error().message();
  ::chmod(root_path.c_str(), 0777);
  std::string user_path = (open / "user.sock").string();

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
      ::_exit(2);
    // A root server passes our client's check; the server then refuses us: end of data.
    auto to_root = open_pipe(root_path);
    if (!to_root) ::_exit(10 + static_cast<int>(to_root.error().code));
    char b;
    auto n = pipe_read(*to_root, &b, 1);
    if (!n || *n != 0) ::_exit(30);
    // A root client passes our server's check.
    auto l = listen_socket(user_path, socket_lock_path(user_path));
    if (!l) ::_exit(40);
    if (::write(ready[1], "R", 1) != 1) ::_exit(41);
    auto s = accept_peer(*l);
    if (!s) ::_exit(50 + static_cast<int>(s.error().code));
    if (!pipe_write_all(*s, "hi")) ::_exit(60);
    // Listening until the test is done with the connection: our client's try below must meet
    // this server, not a socket nobody listens on any more.
    auto end = pipe_read(*s, &b, 1);
    if (!end || *end != 0) ::_exit(70);
    ::_exit(0);
  }
  ::close(ready[1]);
  Fd ready_fd(ready[0]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  pollfd p{root_listener->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  auto refused = accept_peer(*root_listener);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SysErrc::foreign_peer);

  p = {ready_fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char r = 0;
  ASSERT_EQ(::read(ready_fd.get(), &r, 1), 1);
  // Root is not refused by the user's server (which serves the first connection), although our own
  // client refuses that server.
  {
    Fd raw(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, user_path.c_str(), user_path.size() + 1);
    ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Socket conn(std::move(raw));
    auto ours = open_pipe(user_path);
    ASSERT_FALSE(ours);
    EXPECT_EQ(ours.error().code, SysErrc::foreign_peer);
    char buf[2];
    auto got = pipe_read_exact(conn, buf, 2);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got);
    EXPECT_EQ(std::string(buf, 2), "hi");
  }  // closing the connection lets the server end

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reap.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What lies at the socket's path before we listen: only our own stale socket is ours to replace;
// a link is never followed and another user's socket never taken.
TEST(SocketSecurity, ListeningReplacesOnlyOurOwnStaleSocket) {
  test::TempDir dir;
  const std::string target = dir.path() + "/target";
  {
    std::ofstream(target) << "precious";
  }
  auto stale = [](const std::string& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    bool root_only;
    const char* refusal;  // nullptr: listening succeeds
  };
  const std::vector<Case> cases = {
      {"our stale socket", stale, false, nullptr},
      {"a link to a file", [&](const std::string& p) { ::symlink(target.c_str(), p.c_str()); }, false,
       " is a symbolic link, not our socket"},
      {"a link to a stale socket",
       [&](const std::string& p) {
         stale(p + ".real");
         ::symlink((p + ".real").c_str(), p.c_str());
       },
       false, " is a symbolic link, not our socket"},
      {"a file", [](const std::string& p) { std::ofstream(p) << "data"; }, false, " is a file, not our socket"},
      {"another user's stale socket",
       [&](const std::string& p) {
         stale(p);
         ASSERT_EQ(::lchown(p.c_str(), 48611, 48611), 0);
       },
       true, " belongs to uid 48611, not 0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::geteuid() != 0) continue;
    const std::string path = dir.path() + "/s" + std::to_string(n++) + ".sock";
    c.plant(path);
    struct stat before{};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    auto l = listen_socket(path, socket_lock_path(path));
    if (!c.refusal) {
      EXPECT_TRUE(l) << l.error().message();
      continue;
    }
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, SysErrc::not_private);
    EXPECT_EQ(l.error().message(), "\"" + path + "\"" + c.refusal);
    struct stat after{};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
  EXPECT_EQ(platform::read_file(target).value_or(""), "precious");
}

// The socket's lock file is ours too: a link in its place is refused, not written through.
TEST(SocketSecurity, ALinkInTheLockFilesPlaceIsRefused) {
  test::TempDir dir;
  const std::string target = dir.path() + "/target";
  std::ofstream(target) << "precious";
  const std::string path = dir.path() + "/c.sock";
  ASSERT_EQ(::symlink(target.c_str(), socket_lock_path(path).c_str()), 0);
  auto l = listen_socket(path, socket_lock_path(path));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, SysErrc::not_private);
  EXPECT_EQ(l.error().message(), socket_lock_path(path) + ": it is a symbolic link");
  EXPECT_EQ(platform::read_file(target).value_or(""), "precious");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zc::platform
