// A real sshd on 127.0.0.1 in front of a throwaway user whose passwd home lies in the test's folder:
// scp lands in the passwd home (not $HOME), so installs that copy files there need a user of their
// own. sshd offers sftp (scp speaks it), and `SetEnv` gives the user XDG folders in that home and a
// PATH that starts with a shims folder the test fills.
//
// The client side is a folder with `ssh` and `scp` shims that add `-F` and the rig's config, whose
// Host `box` is the user, and `closed` a port where nothing listens.
//
//   SshUserRig u;
//   if (!u.up()) GTEST_SKIP() << u.why_not();
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/ssh_rig.hpp"
#include "support/test_roots.hpp"

namespace zc::test {

class SshUserRig {
 public:
  SshUserRig() {
    std::string tmpl = "/tmp/zcsu.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      why_ = "mkdtemp failed";
      return;
    }
    root_ = tmpl;
    note_test_root(root_.string());
    ::chmod(root_.c_str(), 0755);
    if (!std::filesystem::exists("/usr/sbin/sshd")) {
      why_ = "no sshd at /usr/sbin/sshd (scripts/setup installs openssh-server)";
      return;
    }
    static std::atomic<int> counter{0};
    user_ = "zct" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    if (sh("useradd -M -p '*' -d " + home().string() + " -s /bin/sh " + user_ + " 2>/dev/null") != 0) {
      why_ = "useradd failed (the tests need root for a throwaway user)";
      user_.clear();
      return;
    }
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(shims());
    for (const char* sub : {"state", "config", "run"}) std::filesystem::create_directories(home() / ".xdg" / sub);
    sh("chown -R " + user_ + ": " + home().string() + " && chmod 700 " + (home() / ".xdg/run").string());
    std::filesystem::create_directories(etc());
    std::filesystem::create_directories("/run/sshd");
    for (const char* key : {"host", "client"})
      if (sh("ssh-keygen -q -t ed25519 -N '' -C zc-test -f " + path(key)) != 0) {
        why_ = "ssh-keygen failed";
        return;
      }
    ::chmod(path("client").c_str(), 0600);
    port_ = free_port();
    closed_port_ = free_port();
    std::ofstream(path("authorized_keys")) << pub("client") << "\n";
    ::chmod(path("authorized_keys").c_str(), 0644);
    std::ofstream(path("known_hosts")) << "[127.0.0.1]:" << port_ << " " << pub("host") << "\n";
    std::ofstream(path("no_known_hosts")) << "";
    std::ofstream(path("sshd_config"))
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << path("host") << "\nPidFile "
        << path("sshd.pid") << "\nUsePAM no\nStrictModes no\nAuthorizedKeysFile " << path("authorized_keys")
        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nAllowUsers " << user_
        << "\nSubsystem sftp internal-sftp\nLogLevel ERROR\nSetEnv XDG_STATE_HOME=" << (home() / ".xdg/state").string()
        << " XDG_CONFIG_HOME=" << (home() / ".xdg/config").string()
        << " XDG_RUNTIME_DIR=" << (home() / ".xdg/run").string() << " PATH=" << shims().string()
        << ":" << (home() / ".local/bin").string() << ":/usr/bin:/bin\n";
    auto host = [&](const std::string& name, int port) {
      return "Host " + name + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port) + "\n  User " + user_ +
             "\n  IdentityFile " + path("client") + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
             path("known_hosts") + "\n  GlobalKnownHostsFile " + path("no_known_hosts") +
             "\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n";
    };
    std::ofstream(path("ssh_config")) << host("box", port_) << host("closed", closed_port_);
    std::filesystem::create_directories(client_shims());
    for (const char* program : {"ssh", "scp"}) {
      std::ofstream(client_shims() / program)
          << "#!/bin/sh\nexec /usr/bin/" << program << " -F " << path("ssh_config") << " \"$@\"\n";
      ::chmod((client_shims() / program).c_str(), 0755);
    }
    sshd_pid_ = start_sshd();
  }

  ~SshUserRig() {
    // sshd first, so no new session of the user starts; then everything the user runs (lines, its
    // core, holders), waited for, since userdel refuses a user whose processes are still there.
    if (sshd_pid_ > 0) {
      ::kill(sshd_pid_, SIGKILL);
      ::waitpid(sshd_pid_, nullptr, 0);
    }
    if (!user_.empty()) {
      for (int i = 0; i < 200; ++i) {
        sh("pkill -KILL -u " + user_ + " 2>/dev/null");
        ::usleep(50000);
        if (sh("pgrep -u " + user_ + " > /dev/null") != 0 && sh("userdel " + user_ + " 2>/dev/null") == 0) break;
      }
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  SshUserRig(const SshUserRig&) = delete;
  SshUserRig& operator=(const SshUserRig&) = delete;

  bool up() const { return why_.empty(); }
  const std::string& why_not() const { return why_; }
  const std::string& user() const { return user_; }
  // The user's passwd home, where scp lands.
  std::filesystem::path home() const { return root_ / "home"; }
  // First on the user's PATH there: the test's stand-ins (uname, powershell, …).
  std::filesystem::path shims() const { return root_ / "shims"; }
  // Put first on the client's PATH: ssh and scp with the rig's config.
  std::filesystem::path client_shims() const { return root_ / "client"; }

  void shim(const std::string& name, const std::string& body) const {
    std::ofstream(shims() / name) << "#!/bin/sh\n" << body << "\n";
    ::chmod((shims() / name).c_str(), 0755);
  }

 private:
  std::filesystem::path etc() const { return root_ / "etc"; }
  std::string path(const std::string& name) const { return (etc() / name).string(); }
  std::string pub(const std::string& key) const {
    std::string text = read_file(etc() / (key + ".pub")).value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  static int sh(const std::string& line) { return std::system(line.c_str()); }

  pid_t start_sshd() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", path("sshd_config").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!eventually([&] { return port_accepts(port_); }, std::chrono::seconds(10)))
      why_ = "sshd did not start on 127.0.0.1:" + std::to_string(port_);
    return pid;
  }

  std::filesystem::path root_;
  std::string why_;
  std::string user_;
  int port_ = 0;
  int closed_port_ = 0;
  pid_t sshd_pid_ = -1;
};

}  // namespace zc::test
