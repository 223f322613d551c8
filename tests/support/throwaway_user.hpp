// A local user that exists for one test (root only), and the way to run a program as that user.
//
// The user is named after the test process ("<prefix><pid>x<n>"), so a run that died before its
// clean-up (a crash, a timeout's SIGKILL) is recognised later: every new user first removes the
// users of processes that no longer run, with their processes and the rig folders they owned.
//
//   ThrowawayUser u("zcsock");
//   if (!u.why_not.empty()) GTEST_SKIP() << u.why_not;
//   run_as(u, {...});
//
// A program the user runs is given as a ReachableCopy: the build may lie where that user cannot go.
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zc::test {

namespace throwaway_detail {

inline int sh(const std::string& line) {
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool process_runs(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// The pid a throwaway name was made from: "<prefix><digits>[x<digits>]"; 0 when it is not one.
inline long pid_in_name(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix)) return 0;
  size_t i = prefix.size(), start = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == start || i - start > 9) return 0;
  if (i < name.size()) {
    if (name[i] != 'x') return 0;
    for (size_t k = i + 1; k < name.size(); ++k)
      if (name[k] < '0' || name[k] > '9') return 0;
  }
  return std::stol(name.substr(start, i - start));
}

// Ends every process of the user, then deletes it; false when it still exists after ~10 s
// (userdel refuses while the user runs something, or while another useradd holds the lock).
inline bool remove_user(const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    sh("pkill -KILL -u " + name + " 2>/dev/null");
    if (sh("pgrep -u " + name + " >/dev/null 2>&1") != 0) {
      int code = sh("userdel " + name + " 2>/dev/null");
      if (code == 0 || code == 6) return true;  // 6: no such user
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::getpwnam(name.c_str()) == nullptr;
}

// The users of earlier test processes that are gone (theirs are the prefixes of every rig), and
// the /tmp/zcsu.* rig folders whose user no longer exists.
inline void sweep_leftovers() {
  static const char* kPrefixes[] = {"zcsock", "zchost", "zct"};
  std::vector<std::string> stale;
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    std::string name = line.substr(0, line.find(':'));
    for (const char* prefix : kPrefixes) {
      long pid = pid_in_name(name, prefix);
      if (pid > 0 && !process_runs(pid)) stale.push_back(name);
    }
  }
  for (const std::string& name : stale) remove_user(name);
  if (DIR* d = ::opendir("/tmp")) {
    std::vector<std::filesystem::path> gone;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (!n.starts_with("zcsu.")) continue;
      std::filesystem::path home = std::filesystem::path("/tmp") / n / "home";
      struct stat st{};
      // A rig folder is being set up until its home belongs to its user; leave young ones be.
      struct stat top{};
      if (::lstat(("/tmp/" + n).c_str(), &top) != 0) continue;
      bool old = top.st_mtime + 600 < ::time(nullptr);
      bool orphan = ::lstat(home.c_str(), &st) == 0 ? st.st_uid != 0 && ::getpwuid(st.st_uid) == nullptr : old;
      if (orphan) gone.push_back(std::filesystem::path("/tmp") / n);
    }
    ::closedir(d);
    std::error_code ec;
    for (const auto& p : gone) std::filesystem::remove_all(p, ec);
  }
}

// The folders of reachable copies whose test process is gone: "/tmp/zcexe.<pid>.XXXXXX".
inline void sweep_copies() {
  DIR* d = ::opendir("/tmp");
  if (!d) return;
  std::vector<std::filesystem::path> gone;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!n.starts_with("zcexe.")) continue;
    long pid = pid_in_name(n.substr(0, n.find('.', 6)), "zcexe.");
    if (pid > 0 && !process_runs(pid)) gone.push_back(std::filesystem::path("/tmp") / n);
  }
  ::closedir(d);
  std::error_code ec;
  for (const auto& p : gone) std::filesystem::remove_all(p, ec);
}

}  // namespace throwaway_detail

// A copy of a program that a throwaway user can run wherever the build lies: a checkout in a
// private folder (root's home is 0700) keeps that user from the build itself. The copy is the only
// entry of a folder of /tmp that everyone may pass but not list, and goes with this object (or,
// after a crash, with the next copy's sweep). The sanitized build links only system libraries.
struct ReachableCopy {
  std::filesystem::path path;  // empty when the copy could not be made
  std::string why_not;

  explicit ReachableCopy(const std::string& program) {
    throwaway_detail::sweep_copies();
    std::string tmpl = "/tmp/zcexe." + std::to_string(::getpid()) + ".XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      why_not = "mkdtemp failed";
      return;
    }
    folder_ = tmpl;
    const std::filesystem::path copy = folder_ / std::filesystem::path(program).filename();
    std::error_code ec;
    std::filesystem::copy_file(program, copy, ec);
    if (ec || ::chmod(copy.c_str(), 0755) != 0 || ::chmod(folder_.c_str(), 0711) != 0) {
      why_not = "cannot copy " + program + " to " + copy.string();
      return;
    }
    path = copy;
  }
  ~ReachableCopy() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;

 private:
  std::filesystem::path folder_;
};

struct ThrowawayUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string why_not;  // set when the user could not be made

  explicit ThrowawayUser(const std::string& prefix) {
    using throwaway_detail::sh;
    if (::geteuid() != 0) {
      why_not = "needs root to create a user";
      return;
    }
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/userdel", X_OK) != 0 ||
        ::access("/usr/bin/setpriv", X_OK) != 0) {
      why_not = "useradd, userdel or setpriv is missing";
      return;
    }
    throwaway_detail::sweep_leftovers();
    static std::atomic<int> counter{0};
    std::string wanted = prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    // useradd refuses while another holds the passwd lock (tests may run side by side): try again.
    int code = -1;
    for (int i = 0; i < 50 && code != 0; ++i) {
      code = sh("useradd -M -s /usr/sbin/nologin " + wanted + " 2>/dev/null");
      if (code == 9) throwaway_detail::remove_user(wanted);  // left by an earlier process of this pid
      if (code != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Whatever useradd answered, a user of this name is ours to delete from here on.
    name = wanted;
    passwd* pw = ::getpwnam(name.c_str());
    if (code != 0 || !pw) {
      why_not = "useradd " + name + " failed (exit " + std::to_string(code) + ")";
      return;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  ~ThrowawayUser() {
    if (!name.empty() && ::getpwnam(name.c_str())) throwaway_detail::remove_user(name);
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  // `argv` run as the user, with no supplementary groups.
  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    std::vector<std::string> full{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
};

}  // namespace zc::test
