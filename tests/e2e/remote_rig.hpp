// Machine B for tests of remote machines, reached through a `via` command instead of ssh: a private
// environment of its own whose root is $TB, with $TB/bin/zorvan-core the binary under test, so
// the sh start line finds it there and `connect` starts B's core in B's folders.
//
//   RemoteRig rig;                      // B: its own HOME, XDG folders, session
//   machine add --via rig.via() ...     // A reaches B through `<via> "$1"`
//
// Everything that runs with B's folders ends with the rig, even when a test fails.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace zc::test {

// The processes whose process group is `pgid` (a line's whole group), zombies left out.
inline std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  if (pgid <= 0) return out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    auto stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    if (!stat) continue;
    // pid (comm) state ppid pgrp …: the comm may hold blanks, so read after its last ")".
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

// The processes whose command line holds `word` as one argument.
inline std::vector<pid_t> with_argument(const std::vector<pid_t>& pids, const std::string& word) {
  std::vector<pid_t> out;
  for (pid_t p : pids) {
    auto cmd = read_file("/proc/" + std::to_string(p) + "/cmdline");
    if (cmd && (std::string(1, '\0') + *cmd).find(std::string(1, '\0') + word + '\0') != std::string::npos)
      out.push_back(p);
  }
  return out;
}

class RemoteRig {
 public:
  RemoteRig() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_symlink(zc_binary(), bin() / "zorvan-core");
  }
  ~RemoteRig() { end_all(); }
  RemoteRig(const RemoteRig&) = delete;
  RemoteRig& operator=(const RemoteRig&) = delete;

  Env& env() { return b_; }
  const Env& env() const { return b_; }
  // $TB: B's root; $TB/bin holds zorvan-core.
  const std::filesystem::path& root() const { return b_.root(); }
  std::filesystem::path bin() const { return b_.root() / "bin"; }
  const std::string& session() const { return b_.session(); }
  // B's state folder of `session` (its default session when empty).
  std::filesystem::path state_dir(const std::string& session = {}) const {
    return root() / "state" / "zorvan-core" / (session.empty() ? b_.session() : session);
  }

  // The via command of machine B: runs its last argument as a shell line in B's environment.
  std::string via() const { return via_with_path(bin().string() + ":/usr/bin:/bin"); }
  // The same with another PATH (one without zorvan-core: the program is missing there).
  std::string via_with_path(const std::string& path) const {
    return "env HOME=" + b_.home().string() + " XDG_STATE_HOME=" + (root() / "state").string() +
           " XDG_CONFIG_HOME=" + (root() / "config").string() + " XDG_RUNTIME_DIR=" + (root() / "run").string() +
           " ZC_SESSION=" + b_.session() + " PATH=" + path + " sh -c";
  }

  // Ends every process that runs with B's folders (its cores of any session, holders, bridges).
  void end_all() {
    const std::string mark = "XDG_STATE_HOME=" + (root() / "state").string();
    for (int round = 0; round < 3; ++round) {
      auto left = pids_with_env(mark);
      if (left.empty()) break;
      for (pid_t p : left) kill(p, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    b_.cleanup();
  }

 private:
  Env b_;
};

}  // namespace zc::test
