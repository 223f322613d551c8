// `zc update` against a release server of the test's own (python's http.server on a tree written
// here), always run from a copy of the build in a temporary install folder, so the build tree's
// binary is never the one replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/cli_fixture.hpp"

namespace zc::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "linux-x86_64";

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

void write_text(const fs::path& p, const std::string& text,
                fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

const fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;

std::string slurp(const fs::path& p) {
  return read_file(p).value_or("<missing>");
}

std::string listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  std::string out;
  for (auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct UpdateTest : ::testing::Test {
  // One copy of the build for the whole suite (it is large); every test's install folder holds hard
  // links of it. An install only ever renames names in its folder, so neither this copy nor the
  // build tree's binary is ever written.
  static inline fs::path build_copy;
  static void SetUpTestSuite() {
    std::string tmpl = "/tmp/zc-update-build.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    build_copy = fs::path(tmpl) / "zorvan-core";
    fs::copy_file(zc_binary(), build_copy);
  }
  static void TearDownTestSuite() { fs::remove_all(build_copy.parent_path()); }

  Env env;
  fs::path inst = env.root() / "inst";     // the install folder zc runs from
  fs::path real = env.root() / "real/zc";  // the build the shims run
  fs::path tree = env.root() / "rel";      // what the release server serves
  fs::path tmp = env.root() / "tmp";       // TMPDIR: where download folders go
  std::optional<ReleaseServer> server;

  void SetUp() override {
    fs::create_directories(inst);
    fs::create_directories(tmp);
    fs::create_directories(tree / "core");
    fs::create_directories(real.parent_path());
    fs::create_hard_link(build_copy, inst / "zorvan-core");
    fs::create_hard_link(build_copy, inst / "zc");
    fs::create_hard_link(build_copy, real);
    env.set("TMPDIR", tmp.string());
    env.set("ZC_SETTLE_MS", "0");
    env.set("ZC_QUIET_MS", "0");
    server.emplace(env, tree);
    env.set("ZORVAN_RELEASES_URL", server->base() + "///");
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

  std::string digest(const fs::path& p) {
    auto r = run_program(env, {"sha256sum", p.string()});
    EXPECT_EQ(r.code, 0) << r;
    return r.out.substr(0, 64);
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

  CliResult zc(std::vector<std::string> args, CliOptions o = {}) {
    args.insert(args.begin(), (inst / "zc").string());
    return run_program(env, std::move(args), o);
  }
  json::Value zc_json(std::vector<std::string> args) {
    CliResult r = zc(std::move(args));
    EXPECT_EQ(r.code, 0) << r;
    return json_line(r.out);
  }
  // The error zc printed in JSON mode, as one line: kind, message, hint.
  static std::string error(const CliResult& r) {
    auto v = json::parse(r.err);
    if (!v) return "not an error: " + r.err;
    return at(*v, {"error", "kind"}) + " " + at(*v, {"error", "message"}) + " " + at(*v, {"error", "hint"});
  }
  std::string q(const std::string& s) { return json::write(json::Value(s)); }

  // The installed files are the build zc started as, untouched.
  void expect_untouched() {
    EXPECT_EQ(listing(inst), "zc zorvan-core") << "only the two names, no side files";
    EXPECT_EQ(inode(inst / "zorvan-core"), inode(build_copy));
  }
  void expect_no_download_folder() { EXPECT_EQ(listing(tmp), ""); }
};

TEST_F(UpdateTest, InstallsTheLatestReleaseAndRestartsTheCoreWithItsTerminals) {
  ASSERT_EQ(zc({"run", "--bg", "--name", "w", "--", "sleep", "600"}).code, 0);
  const json::Value before = zc_json({"server", "status"});
  const auto holders = session_holders(env);
  ASSERT_EQ(holders.size(), 1u);
  release_0_1_19();

  CliResult r = zc({"update"});
  ASSERT_EQ(r.code, 0) << r;
  json::Value out = json_line(r.out);
  const std::string path = (inst / "zc").string();
  EXPECT_EQ(at(out, {"path"}), q(path));
  EXPECT_EQ(at(out, {"was"}), q("zc 0.1.18"));
  EXPECT_EQ(at(out, {"now"}), q("zc 0.1.19"));
  EXPECT_EQ(at(out, {"release"}), q("0.1.19"));
  EXPECT_EQ(at(out, {"restarted"}), "true");
  EXPECT_EQ(out.as_object().size(), 6u) << r.out;
  const json::Value after = zc_json({"server", "status"});
  EXPECT_EQ(at(out, {"pid"}), at(after, {"pid"}));
  EXPECT_NE(at(after, {"pid"}), at(before, {"pid"}));

  // The terminal lives on in the holder, which still runs from the replaced file.
  EXPECT_EQ(at(zc_json({"get", "w"}), {"state"}), q("live"));
  EXPECT_TRUE(alive(holders[0]));
  std::error_code ec;
  EXPECT_TRUE(
      fs::read_symlink("/proc/" + std::to_string(holders[0]) + "/exe", ec).string().ends_with(" (deleted)"));

  // Both names are the new build; nothing else is left but the lock file.
  EXPECT_EQ(listing(inst), ".update.lock zc zorvan-core");
  EXPECT_EQ(slurp(inst / "zorvan-core"), shim("0.1.19"));
  EXPECT_EQ(fs::hard_link_count(inst / "zc"), 2u);
  EXPECT_EQ(fs::status(inst / "zc").permissions(), kExecutable);
  expect_no_download_folder();
  EXPECT_EQ(server->paths(env),
            (std::vector<std::string>{"/core/latest.json", "/core/0.1.19/zorvan-core-linux-x86_64.tar.gz"}));
}

TEST_F(UpdateTest, UpToDateChangesNothing) {
  auto [url, sha] = pack("0.1.18", kTarget, {{"zorvan-core", shim("0.1.18")}});
  list("0.1.18", manifest("0.1.18", 1, {{kTarget, url, sha}}));
  CliResult r = zc({"update"}, {.tty = Tty{}});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.out, "zc 0.1.18 is up to date (latest release: 0.1.18)\n");
  json::Value v = zc_json({"update"});
  EXPECT_EQ(json::write(v), R"({"now":"zc 0.1.18","release":"0.1.18","updated":false})");
  expect_untouched();
  expect_no_download_folder();
  EXPECT_EQ(server->paths(env), (std::vector<std::string>{"/core/latest.json", "/core/latest.json"}));
}

TEST_F(UpdateTest, AnOlderWantedVersionFetchesNothing) {
  CliResult r = zc({"update", "--version", "0.1.4"}, {.tty = Tty{}});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.out, "zc 0.1.18 is already 0.1.4 or newer\n");
  EXPECT_EQ(json::write(zc_json({"update", "--version", "0.1.18"})),
            R"({"now":"zc 0.1.18","release":"0.1.18","updated":false})");
  expect_untouched();
  expect_no_download_folder();
  EXPECT_TRUE(server->paths(env).empty());
}

TEST_F(UpdateTest, AWantedNewerVersionIsFetchedByItsOwnList) {
  auto [url, sha] = pack("0.1.20", kTarget, {{"zorvan-core", shim("0.1.20")}});
  list("0.1.20", manifest("0.1.20", 1, {{kTarget, url, sha}}), false);
  json::Value v = zc_json({"update", "--version", "0.1.20"});
  EXPECT_EQ(at(v, {"now"}), q("zc 0.1.20"));
  EXPECT_EQ(at(v, {"release"}), q("0.1.20"));
  EXPECT_EQ(at(v, {"restarted"}), "false");
  EXPECT_EQ(server->paths(env), (std::vector<std::string>{"/core/0.1.20/manifest.json",
                                                          "/core/0.1.20/zorvan-core-linux-x86_64.tar.gz"}));
  expect_no_download_folder();
}

TEST_F(UpdateTest, AnotherProtocolGenerationIsRefusedUnlessForced) {
  auto [url, sha] = pack("0.1.19", kTarget, {{"zorvan-core", shim("0.1.19")}});
  list("0.1.19", manifest("0.1.19", 2, {{kTarget, url, sha}}));
  CliResult r = zc({"update"});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r),
            "\"refused\" \"zc 0.1.19 speaks protocol generation 2, this zc 1: apps built for it would stop "
            "working\" \"update the apps that use zc first, then zc update --force\"");
  expect_untouched();
  expect_no_download_folder();
  EXPECT_EQ(server->paths(env), (std::vector<std::string>{"/core/latest.json"}));

  json::Value forced = zc_json({"update", "--force"});
  EXPECT_EQ(at(forced, {"now"}), q("zc 0.1.19"));
}

TEST_F(UpdateTest, ReleaseListsThatAreNotOneAreRefused) {
  const std::string url = server->base() + "/core/latest.json";
  struct Case {
    std::string text;
    std::string fault;
  };
  const Case cases[] = {
      {R"({"version":"0.1.19","generation":1,"targets":{}}})", "trailing characters"},
      {R"({"version":"0.1.19","targets":{}})", "missing field `generation`"},
      {R"({"version":"0.1.19","generation":-1,"targets":{}})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":"0.1.19","generation":4294967296,"targets":{}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":"0.1.19","generation":1,"generation":1,"targets":{}})", "duplicate field `generation`"},
  };
  for (const Case& c : cases) {
    list("0.1.19", c.text);
    CliResult r = zc({"update"});
    EXPECT_EQ(r.code, 5) << r;
    const std::string e = error(r);
    EXPECT_TRUE(e.starts_with("\"unavailable\" \"" + url + " is not a release list: " + c.fault +
                              " at line 1 column "))
        << e;
    EXPECT_TRUE(e.ends_with(" \"check your connection; the releases are at releases.zorvan-core.example\""))
        << e;
  }
  expect_untouched();
  expect_no_download_folder();
}

TEST_F(UpdateTest, ArchivesThatCannotBeTrustedOrUsedAreRefused) {
  auto [url, sha] = pack("0.1.19", kTarget, {{"zorvan-core", shim("0.1.19")}});
  auto upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto [deep_url, deep_sha] = pack("0.1.19", "linux-deep", {{"bin/zorvan-core", shim("0.1.19")}});
  auto [link_url, link_sha] = pack("0.1.19", "linux-link", {{"zorvan-core", "->" + real.string()}});
  const fs::path zip = tree / "core/0.1.19/zorvan-core-windows-x86_64.zip";
  ASSERT_EQ(run_program(env, {"/usr/bin/python3", "-c",
                              "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: "
                              "z.writestr('zorvan-core.exe', 'MZ')",
                              zip.string()})
                .code,
            0);
  const std::string zip_url = server->base() + "/core/0.1.19/zorvan-core-windows-x86_64.zip";
  struct Case {
    std::vector<std::tuple<std::string, std::string, std::string>> targets;
    std::string error;
  };
  const Case cases[] = {
      {{{"windows-x86_64", zip_url, digest(zip)}, {"Linux-x86_64", url, sha}},
       R"("refused" "zc 0.1.19 has no build for linux-x86_64" "install zc there yourself")"},
      {{{kTarget, url, upper}},
       R"e("refused" "the download of zc 0.1.19 for linux-x86_64 is damaged (checksum mismatch)" "try again")e"},
      {{{kTarget, url, std::string(64, '0')}},
       R"e("refused" "the download of zc 0.1.19 for linux-x86_64 is damaged (checksum mismatch)" "try again")e"},
      {{{kTarget, deep_url, deep_sha}},
       R"("refused" "zc 0.1.19's download for linux-x86_64 holds no zorvan-core" "")"},
      {{{kTarget, link_url, link_sha}},
       R"("refused" "zc 0.1.19's download for linux-x86_64 holds no zorvan-core" "")"},
      {{{kTarget, server->base() + "/core/0.1.19/missing.tar.gz", sha}},
       "\"unavailable\" \"cannot download " + server->base() +
           "/core/0.1.19/missing.tar.gz\" \"check your connection; the releases are at "
           "releases.zorvan-core.example\""},
  };
  for (const Case& c : cases) {
    list("0.1.19", manifest("0.1.19", 1, c.targets));
    CliResult r = zc({"update"});
    EXPECT_EQ(r.code, c.error.starts_with("\"unavailable\"") ? 5 : 1) << r;
    EXPECT_EQ(error(r), c.error);
    expect_untouched();
    expect_no_download_folder();
  }
  for (const std::string& p : server->paths(env)) EXPECT_FALSE(p.ends_with(".zip")) << p;
}

TEST_F(UpdateTest, AddressesThatAreNotHttpsAreRefusedBeforeCurlRuns) {
  auto [url, sha] = pack("0.1.19", kTarget, {{"zorvan-core", shim("0.1.19")}});
  (void)url;
  for (const std::string& bad :
       {std::string("http://releases.example.invalid/zc"), std::string("file:///etc")}) {
    CliResult r = zc({"update"}, {.env = {{"ZORVAN_RELEASES_URL", bad + "/"}}});
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_EQ(error(r),
              "\"refused\" \"" + bad +
                  "/core/latest.json is not an https address\" \"releases are only taken over https\"");
  }
  EXPECT_TRUE(server->paths(env).empty());

  const std::string marker = (env.root() / "curl-ran").string();
  for (const std::string& bad :
       {"http://10.1.2.3:" + std::to_string(server->port()) + "/core/0.1.19/zorvan-core-linux-x86_64.tar.gz",
        "file://" + (tree / "core/0.1.19/zorvan-core-linux-x86_64.tar.gz").string(), "-o" + marker}) {
    list("0.1.19", manifest("0.1.19", 1, {{kTarget, bad, sha}}));
    CliResult r = zc({"update"});
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_EQ(error(r),
              "\"refused\" \"" + bad + " is not an https address\" \"releases are only taken over https\"");
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(server->paths(env), std::vector<std::string>(3, "/core/latest.json"));
  expect_untouched();
  expect_no_download_folder();
}

TEST_F(UpdateTest, AFileThatIsNotABuildIsRefused) {
  CliResult r = zc({"update", "--from", "/bin/ls"});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r), R"("refused" "/bin/ls is not a working zc" "")");
  expect_untouched();
}

TEST_F(UpdateTest, AnOlderBuildNeedsForceAndThenStartsTheCore) {
  fs::remove(inst / "zc");
  fs::create_symlink("zorvan-core", inst / "zc");
  const fs::path older = shim_file("0.1.17");
  CliResult r = zc({"update", "--from", older.string()});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r), R"("refused" "zc 0.1.17 is older than this zc 0.1.18" "--force to go back anyway")");
  EXPECT_EQ(inode(inst / "zorvan-core"), inode(build_copy));

  // No core runs: the status request starts one, from the new build.
  CliResult forced = zc({"update", "--from", older.string(), "--force"}, {.tty = Tty{200, 24}});
  ASSERT_EQ(forced.code, 0) << forced;
  const json::Value status = zc_json({"server", "status"});
  EXPECT_EQ(forced.out, (inst / "zorvan-core").string() +
                            ": zc 0.1.18 -> zc 0.1.17; core running again (pid " + at(status, {"pid"}) +
                            "), terminals kept\n");
  EXPECT_EQ(slurp(inst / "zorvan-core"), slurp(older));
  EXPECT_TRUE(fs::is_symlink(inst / "zc"));
  EXPECT_EQ(listing(inst), ".update.lock zc zorvan-core");
}

TEST_F(UpdateTest, AnEqualVersionIsInstalledAndRestartsTheRunningCore) {
  ASSERT_EQ(zc({"run", "--bg", "--name", "w", "--", "sleep", "600"}).code, 0);
  const json::Value before = zc_json({"server", "status"});
  json::Value v = zc_json({"update", "--from", shim_file("0.1.18").string()});
  EXPECT_EQ(at(v, {"now"}), q("zc 0.1.18"));
  EXPECT_EQ(at(v, {"restarted"}), "true");
  EXPECT_EQ(v.find("release"), nullptr);
  EXPECT_NE(at(v, {"pid"}), at(before, {"pid"}));
  EXPECT_EQ(at(zc_json({"get", "w"}), {"state"}), q("live"));
}

TEST_F(UpdateTest, ACopyUnderTheNixStoreIsRefusedBeforeTheNewBuildRuns) {
  const fs::path nix = env.root() / "nix/store/abc-zorvan-core/bin";
  fs::create_directories(nix);
  fs::create_hard_link(build_copy, nix / "zorvan-core");
  const fs::path ran = env.root() / "new-build-ran";
  const fs::path newer = shim_file("0.1.19", "touch '" + ran.string() + "'\n");
  CliResult r = run_program(env, {(nix / "zorvan-core").string(), "update", "--from", newer.string()});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r), "\"refused\" \"" + (nix / "zorvan-core").string() +
                          " belongs to nix\" \"update it in your Nix configuration\"");
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(listing(nix), "zorvan-core");
}

TEST_F(UpdateTest, AnInstallThatHoldsTheLockForTooLongIsWaitedForFiveSeconds) {
  const int fd = ::open((inst / ".update.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  CliResult r = zc({"update", "--from", shim_file("0.1.19").string()});
  ::close(fd);
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r), "\"internal\" \"cannot replace " + (inst / "zc").string() +
                          ": Resource temporarily unavailable (os error 11)\" \"\"");
  EXPECT_EQ(listing(inst), ".update.lock zc zorvan-core");
  EXPECT_EQ(inode(inst / "zorvan-core"), inode(build_copy));
}

}  // namespace
}  // namespace zc::test
