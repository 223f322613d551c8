// A real sshd on 127.0.0.1 and a free port, in front of machine B (a RemoteRig): a fresh ed25519
// host key, a client key it accepts, `UsePAM no`, `StrictModes no`, its own AuthorizedKeysFile,
// and `SetEnv` giving the remote side B's HOME, XDG folders, session and PATH.
//
// ssh reads the passwd home's .ssh whatever HOME says, so the client side is an `ssh` shim to put
// first on PATH: it logs its arguments and runs the real ssh with `-F` and the rig's config, whose
// Host entries play the cases:
//   box       B through sshd (known host key, authorised key)
//   stranger  the same server with an empty known_hosts: "Host key verification failed."
//   locked    a key sshd does not accept: a refused login
//   nozc      an accepted key whose forced command drops zorvan-core from PATH and HOME
//   closed    a port where nothing listens
// and 127.0.0.1 on the rig's port is B as `root@127.0.0.1:PORT` reaches it.
//
//   SshRig ssh(rig);
//   if (!ssh.up()) GTEST_SKIP() << ssh.why_not();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/remote_rig.hpp"

namespace zc::test {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

inline bool port_accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class SshRig {
 public:
  explicit SshRig(RemoteRig& remote) : remote_(remote), dir_(remote.root() / "ssh") {
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    if (!std::filesystem::exists(kSshd)) {
      why_ = "no sshd at /usr/sbin/sshd (scripts/setup installs openssh-server)";
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    for (const char* key : {"host", "client", "stranger", "nozc"}) {
      auto r = sh("ssh-keygen -q -t ed25519 -N '' -C zc-test -f " + path(key));
      if (r != 0) {
        why_ = "ssh-keygen failed for " + std::string(key);
        return;
      }
    }
    port_ = free_port();
    closed_port_ = free_port();
    const passwd* pw = ::getpwuid(::getuid());
    user_ = pw ? pw->pw_name : "root";

    const std::string empty_home = (dir_ / "bare").string();
    std::filesystem::create_directories(empty_home);
    std::ofstream(path("authorized_keys"))
        << pub("client") << "\n"
        << "command=\"export PATH=/usr/bin:/bin HOME=" << empty_home << "; eval \\\"$SSH_ORIGINAL_COMMAND\\\"\" "
        << pub("nozc") << "\n";
    std::ofstream(path("known_hosts")) << "[127.0.0.1]:" << port_ << " " << pub("host") << "\n";
    std::ofstream(path("no_known_hosts")) << "";

    const Env& b = remote_.env();
    std::ofstream(path("sshd_config"))
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << path("host") << "\nPidFile "
        << path("sshd.pid") << "\nUsePAM no\nStrictModes no\nAuthorizedKeysFile " << path("authorized_keys")
        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
        << "LogLevel ERROR\nSetEnv HOME=" << b.home().string() << " XDG_STATE_HOME=" << (remote_.root() / "state").string()
        << " XDG_CONFIG_HOME=" << (remote_.root() / "config").string()
        << " XDG_RUNTIME_DIR=" << (remote_.root() / "run").string() << " ZC_SESSION=" << remote_.session()
        << " PATH=" << remote_.bin().string() << ":/usr/bin:/bin\n";

    auto host = [&](const std::string& name, const std::string& key, const std::string& known, int port) {
      return "Host " + name + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port) + "\n  User " + user_ +
             "\n  IdentityFile " + path(key) + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + path(known) +
             "\n  GlobalKnownHostsFile " + path("no_known_hosts") + "\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n";
    };
    std::ofstream(path("ssh_config")) << host("box", "client", "known_hosts", port_)
                                      << host("stranger", "client", "no_known_hosts", port_)
                                      << host("locked", "stranger", "known_hosts", port_)
                                      << host("nozc", "nozc", "known_hosts", port_)
                                      << host("closed", "client", "known_hosts", closed_port_)
                                      << "Host 127.0.0.1\n  IdentityFile " << path("client")
                                      << "\n  IdentitiesOnly yes\n  UserKnownHostsFile " << path("known_hosts")
                                      << "\n  GlobalKnownHostsFile " << path("no_known_hosts")
                                      << "\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n";

    std::filesystem::create_directories(dir_ / "shim");
    std::ofstream(dir_ / "shim" / "ssh") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << path("ssh.log")
                                         << "\nexec /usr/bin/ssh -F " << path("ssh_config") << " \"$@\"\n";
    ::chmod((dir_ / "shim" / "ssh").c_str(), 0755);
    start();
  }

  ~SshRig() { stop(); }
  SshRig(const SshRig&) = delete;
  SshRig& operator=(const SshRig&) = delete;

  bool up() const { return why_.empty(); }
  const std::string& why_not() const { return why_; }
  int port() const { return port_; }
  int closed_port() const { return closed_port_; }
  const std::string& user() const { return user_; }
  // The folder whose `ssh` is the shim.
  std::string shim_dir() const { return (dir_ / "shim").string(); }
  // The shim's calls, one line of arguments each.
  std::string calls() const { return read_file(dir_ / "ssh.log").value_or(""); }

  // Starts sshd (again) and waits until it accepts.
  void start() {
    sshd_ = remote_.env().spawn({kSshd, "-D", "-e", "-f", path("sshd_config")});
    if (!eventually([&] { return port_accepts(port_); }, std::chrono::seconds(10))) {
      why_ = "sshd did not start on 127.0.0.1:" + std::to_string(port_) + ": " + read_all_now(sshd_.err);
      stop();
    }
  }
  // Stops sshd; the port is closed once this returns.
  void stop() {
    if (sshd_.pid <= 0) return;
    ::kill(sshd_.pid, SIGTERM);
    remote_.env().wait(sshd_.pid);
    for (int* fd : {&sshd_.in, &sshd_.out, &sshd_.err})
      if (*fd >= 0) ::close(*fd), *fd = -1;
    sshd_.pid = -1;
  }

 private:
  static constexpr const char* kSshd = "/usr/sbin/sshd";

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string pub(const std::string& key) const {
    std::string text = read_file(dir_ / (key + ".pub")).value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  static int sh(const std::string& line) { return std::system(line.c_str()); }
  static std::string read_all_now(int fd) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (fd >= 0 && ::poll(&p, 1, 0) == 1) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  RemoteRig& remote_;
  std::filesystem::path dir_;
  std::string why_;
  std::string user_;
  int port_ = 0;
  int closed_port_ = 0;
  Child sshd_;
};

}  // namespace zc::test
