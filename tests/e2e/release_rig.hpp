// A release server of the test's own (python's http.server on a tree written here) and the
// helpers that fill it: archives packed with tar, release lists, sha256sum digests, and shims that
// report another version and are this build for everything else.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/cli_fixture.hpp"

namespace zc::test {

namespace fs = std::filesystem;

inline constexpr const char* kTarget = "linux-x86_64";

// python3 -m http.server on a folder; the request lines it logs tell which paths were fetched.
class ReleaseServer {
 public:
  ReleaseServer(Env& env, const fs::path& dir) {
    child_ = env.spawn({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                        "--directory", dir.string()});
    std::string banner;
    const bool up = eventually(
        [&] {
          drain(child_.out, banner);
          return banner.find(")") != std::string::npos;
        },
        std::chrono::seconds(20));
    std::smatch m;
    if (!up || !std::regex_search(banner, m, std::regex(R"(port (\d+))")))
      throw std::runtime_error("no release server: " + banner);
    port_ = std::stoi(m[1]);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every path fetched so far, in order. A request of our own marks the end of the log, so a
  // request zc made before it is in the list whatever the timing.
  std::vector<std::string> paths(Env& env) {
    const std::string mark = "/end-of-log-" + std::to_string(++marks_);
    run_program(env, {"curl", "-s", "-o", "/dev/null", base() + mark});
    std::vector<std::string> out;
    eventually(
        [&] {
          drain(child_.err, log_);
          return log_.find("GET " + mark + " ") != std::string::npos;
        },
        std::chrono::seconds(20));
    std::regex line(R"re("GET (\S+) HTTP)re");
    for (auto it = std::sregex_iterator(log_.begin(), log_.end(), line); it != std::sregex_iterator(); ++it) {
      std::string p = (*it)[1];
      if (!p.starts_with("/end-of-log-")) out.push_back(p);
    }
    return out;
  }

 private:
  static void drain(int fd, std::string& into) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  }

  Child child_;
  int port_ = 0;
  int marks_ = 0;
  std::string log_;
};

inline void write_text(const fs::path& p, const std::string& text,
                fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

inline const fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;

inline std::string slurp(const fs::path& p) {
  return read_file(p).value_or("<missing>");
}

inline std::string listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  std::string out;
  for (auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

inline ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The release side of a test: its private environment, the release tree and its server, and what
// goes into the tree. `real` is the build the shims run; `tmp` is TMPDIR, where download folders go.
struct ReleaseRig {
  Env env;
  fs::path real = env.root() / "real/zc";
  fs::path tree = env.root() / "rel";
  fs::path tmp = env.root() / "tmp";
  std::optional<ReleaseServer> server;

  // Serves the tree and points ZORVAN_RELEASES_URL at it; `real` becomes a hard link of `build`.
  void start_releases(const fs::path& build) {
    fs::create_directories(tree / "core");
    fs::create_directories(tmp);
    fs::create_directories(real.parent_path());
    fs::create_hard_link(build, real);
    env.set("TMPDIR", tmp.string());
    server.emplace(env, tree);
    env.set("ZORVAN_RELEASES_URL", server->base() + "///");
  }

  // One copy of the build per test program (it is large), for hard links that an install may
  // rename but never writes; removed at exit.
  static const fs::path& build_copy() {
    // Never destroyed: the exit handler that removes it runs after static destructors may have.
    static const fs::path* copy = [] {
      std::string tmpl = "/tmp/zc-release-build.XXXXXX";
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
      auto* p = new fs::path(fs::path(tmpl) / "zorvan-core");
      // Without its debug sections the sanitized build is a third of its size, and every install
      // test packs, hashes and pipes it whole.
      const std::string strip = "objcopy --strip-debug '" + zc_binary() + "' '" + p->string() + "'";
      if (std::system(strip.c_str()) != 0) fs::copy_file(zc_binary(), *p, fs::copy_options::overwrite_existing);
      std::atexit([] {
        std::error_code ec;
        fs::remove_all(build_copy().parent_path(), ec);
      });
      return p;
    }();
    return *copy;
  }

  std::string digest(const fs::path& p) {
    auto r = run_program(env, {"sha256sum", p.string()});
    EXPECT_EQ(r.code, 0) << r;
    return r.out.substr(0, 64);
  }

  // A build that reports `version` and is this build for everything else.
  std::string shim(const std::string& version, const std::string& extra = "") {
    return "#!/bin/sh\n" + extra + "if [ \"$#\" = 1 ] && [ \"$1\" = --version ]; then echo 'zc " + version +
           "'; exit 0; fi\nexec '" + real.string() + "' \"$@\"\n";
  }
  fs::path shim_file(const std::string& version, const std::string& extra = "") {
    fs::path p = env.root() / ("shim-" + version);
    write_text(p, shim(version, extra), kExecutable);
    return p;
  }

  // Packs `files` (path inside the archive -> content; a content "->x" makes a symbolic link to x)
  // into the archive of `target` for release `version`; its URL and its sha256sum digest.
  std::pair<std::string, std::string> pack(const std::string& version, const std::string& target,
                                           const std::map<std::string, std::string>& files) {
    fs::path stage = env.root() / ("stage-" + version + "-" + target);
    fs::remove_all(stage);
    fs::create_directories(stage);
    std::vector<std::string> members;
    for (const auto& [name, content] : files) {
      fs::create_directories((stage / name).parent_path());
      if (content.starts_with("->"))
        fs::create_symlink(content.substr(2), stage / name);
      else
        write_text(stage / name, content, kExecutable);
      members.push_back(name);
    }
    const std::string file = "zorvan-core-" + target + ".tar.gz";
    fs::path archive = tree / "core" / version / file;
    fs::create_directories(archive.parent_path());
    std::vector<std::string> tar = {"tar", "-czf", archive.string(), "-C", stage.string()};
    tar.insert(tar.end(), members.begin(), members.end());
    EXPECT_EQ(run_program(env, tar).code, 0);
    return {server->base() + "/core/" + version + "/" + file, digest(archive)};
  }

  // The release list of `version` (and core/latest.json when `latest`), written as given.
  void list(const std::string& version, const std::string& text, bool latest = true) {
    write_text(tree / "core" / version / "manifest.json", text);
    if (latest) write_text(tree / "core/latest.json", text);
  }
  static std::string manifest(const std::string& version, int generation,
                              const std::vector<std::tuple<std::string, std::string, std::string>>& targets) {
    std::string t;
    for (const auto& [name, url, sha] : targets)
      t += (t.empty() ? "" : ",") + ("\"" + name + "\":{\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\"}");
    return "{\"version\":\"" + version + "\",\"generation\":" + std::to_string(generation) +
           ",\"targets\":{" + t + "}}\n";
  }
  // Release 0.1.19 for this machine: the shim, packed; latest.
  void release_0_1_19() {
    auto [url, sha] = pack("0.1.19", kTarget, {{"zorvan-core", shim("0.1.19")}});
    list("0.1.19", manifest("0.1.19", 1, {{kTarget, url, sha}}));
  }

};

}  // namespace zc::test
