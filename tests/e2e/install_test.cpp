// `zc machine add --install` and `zc machine update` through a via command to machine B (its own
// HOME and XDG folders, no zorvan-core on its PATH), with the release served by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/release_rig.hpp"
#include "e2e/remote_rig.hpp"
#include "e2e/two_cores.hpp"

namespace zc::test {
namespace {

// Runs the zc program on machine A against a separate home B, reached by a via command instead of
// ssh, and checks the messages, the files in B's .local/bin and the state A's core reports. SetUp
// serves a release packed from this very build, so an installed copy can really run and connect.
// Tests vary the outcome through B's uname, the release address, a terminal for the questions, or
// a wrapper that cuts the copy. The server must be up before a release is listed, because the
// manifest carries its address.
struct InstallTest : ::testing::Test, ReleaseRig {
  RemoteRig b;
  std::optional<Core> core;
  // Initialised from b.root(), so `b` must stay declared above it. The folder starts empty, and
  // B's real uname answers until shim_uname() writes one.
  fs::path b_shims = b.root() / "shims";  // first on B's PATH: stand-ins for uname

  void SetUp() override {
    env.set("ZC_SETTLE_MS", "0");
    env.set("ZC_QUIET_MS", "0");
    env.set("ZC_RECONNECT_MS", "200");
    start_releases(build_copy());
    release_build("0.1.18");
    fs::create_directories(b_shims);
    core.emplace(env);
  }
  // A and its line first: a core of A still running (or a dial of its line on the way) would start
  // a core on B again after B's end, in folders already removed.
  void TearDown() override {
    core.reset();
    env.cleanup();
    b.end_all();
  }

  // Release `version` for this machine, holding this build (packed once per test program).
  void release_build(const std::string& version) {
    // A function-local static runs this lambda on the first call only; later tests reuse the
    // archive and its digest. It uses the first test's `env` while packing but must keep no
    // reference to it, as that fixture is gone by the next test.
    static const std::pair<fs::path, std::string> packed = [this] {
      // mkdtemp writes the final name into this string. The folder lies outside the test's own
      // root because it has to outlive the first test.
      std::string tmpl = "/tmp/zc-install-pack.XXXXXX";
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
      fs::path dir(tmpl);
      fs::copy_file(build_copy(), dir / "zorvan-core");
      fs::path archive = dir / "a.tar.gz";
      EXPECT_EQ(run_program(env, {"sh", "-c", "tar -cf - -C '" + dir.string() + "' zorvan-core | gzip -1 > '" +
                                                  archive.string() + "'"})
                    .code,
                0);
      fs::remove(dir / "zorvan-core");
      std::string sha = digest(archive);
      // Allocated and never deleted, so the path is still valid when the exit handler runs,
      // whatever the order in which statics are destroyed. Being static, it also needs no capture,
      // which atexit's plain function pointer would not allow.
      static const fs::path* keep = new fs::path(dir);
      std::atexit([] {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // an exit handler would end the program.
        std::error_code ec;
        fs::remove_all(*keep, ec);
      });
      return std::pair{archive, sha};
    }();
    const std::string file = std::string("zorvan-core-") + kTarget + ".tar.gz";
    fs::create_directories(tree / "core" / version);
    // A hard link publishes the archive without copying its bytes. It needs both folders on one
    // filesystem and a name not yet taken, so a version can be released once per tree; removing
    // the tree leaves the packed file in place.
    fs::create_hard_link(packed.first, tree / "core" / version / file);
    list(version, manifest(version, 1, {{kTarget, server->base() + "/core/" + version + "/" + file, packed.second}}));
  }

  // B's via command: no zorvan-core on its PATH, the shims first.
  std::string via() const { return b.via_with_path(b_shims.string() + ":/usr/bin:/bin"); }
  fs::path b_bin() const { return b.env().home() / ".local/bin"; }

  CliResult zc(std::vector<std::string> args, CliOptions o = {}) {
    args.insert(args.begin(), zc_binary());
    // A deadline of exactly 30 s counts as not chosen and becomes 180 s, since an install packs,
    // copies and connects. Another value, say 45 s, is kept.
    if (o.deadline == std::chrono::milliseconds(30000)) o.deadline = std::chrono::milliseconds(180000);
    return run_program(env, std::move(args), o);
  }
  void shim_uname(const std::string& body) {
    write_text(b_shims / "uname", "#!/bin/sh\n" + body + "\n", kExecutable);
  }
  // Returns the state as JSON text with its quotes, so callers compare with "\"connected\"".
  // Output that does not parse, or no machine of that name, gives an empty string, which lets
  // eventually() simply ask again.
  std::string machine_state(const std::string& name) {
    CliResult r = zc({"machine", "ls", "--json"});
    auto v = json::parse(r.out);
    if (!v) return "";
    if (const json::Value* ms = v->find("machines"); ms && ms->is_array())
      for (const json::Value& m : ms->as_array())
        if (at(m, {"name"}) == json_text(name)) return at(m, {"state"});
    return "";
  }
};

TEST_F(InstallTest, AddInstallsWhereZcIsMissingAndTheMachineConnects) {
  CliResult r = zc({"machine", "add", "--via", via(), "--name", "box", "--session", "r1", "--install"});
  ASSERT_EQ(r.code, 0) << r;
  // The message names the machine by its via command, although --name was given; an update of the
  // added machine says "box" instead.
  EXPECT_NE(r.err.find(via() + " now has zc 0.1.18\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"name\":\"box\""), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((b_bin() / "zorvan-core").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(fs::is_symlink(b_bin() / "zc"));
  EXPECT_EQ(fs::read_symlink(b_bin() / "zc"), fs::path("zorvan-core"));
  // Polled, as the connection may come up after the add command has returned.
  EXPECT_TRUE(eventually([&] { return machine_state("box") == "\"connected\""; }, std::chrono::seconds(60)));
}

TEST_F(InstallTest, WithoutInstallAScriptGetsTheMissingZcError) {
  CliResult r = zc({"machine", "add", "--via", via(), "--name", "box", "--json"});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(error_line(r, " ").starts_with("zc_missing ")) << error_line(r, " ");
  EXPECT_FALSE(fs::exists(b_bin() / "zorvan-core"));
}

TEST_F(InstallTest, UpdateInstallsAgainAndTheTerminalsThereKeepRunning) {
  ASSERT_EQ(zc({"machine", "add", "--via", via(), "--name", "box", "--session", "r1", "--install"}).code, 0);
  ASSERT_TRUE(eventually([&] { return machine_state("box") == "\"connected\""; }, std::chrono::seconds(60)));
  CliResult run = zc({"run", "--on", "box", "--bg", "--json", "--", "sleep", "1000"});
  ASSERT_EQ(run.code, 0) << run;
  // A missing address becomes an empty string, and the check for a live terminal below then fails.
  const std::string address = json_line(run.out).find("address") ? json_line(run.out).find("address")->as_string() : "";
  CliOptions on_tty;
  on_tty.tty = Tty{};
  CliResult u = zc({"machine", "update", "box"}, on_tty);
  ASSERT_EQ(u.code, 0) << u;
  EXPECT_NE(u.out.find("box now runs zc 0.1.18; its terminals kept running"), std::string::npos) << u.out;
  EXPECT_TRUE(eventually(
      [&] {
        CliResult g = zc({"get", address, "--json"});
        return g.code == 0 && at(json_line(g.out), {"state"}) == "\"live\"";
      },
      std::chrono::seconds(60)));
  // Updating to the version already there succeeds again, and with --json the output is exactly
  // this one line.
  CliResult j = zc({"machine", "update", "box", "--json"});
  ASSERT_EQ(j.code, 0) << j;
  EXPECT_EQ(j.out, "{\"machine\":\"box\",\"version\":\"zc 0.1.18\"}\n");
}

TEST_F(InstallTest, InATerminalThePersonIsAsked) {
  // With stdin and stderr on the terminal too, the question and the messages are all found in
  // `out`.
  const CliOptions no{.input = "n\n", .tty = Tty{.stdin_too = true, .stderr_too = true}};
  CliResult r = zc({"machine", "add", "--via", via(), "--name", "box"}, no);
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_NE(r.out.find(via() + " has no zc. Copy this zc (0.1.18) there? [Y/n] "), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(b_bin() / "zorvan-core"));

  // An empty line takes the default, the capital Y of the prompt.
  const CliOptions enter{.input = "\n", .tty = Tty{.stdin_too = true, .stderr_too = true}};
  CliResult y = zc({"machine", "add", "--via", via(), "--name", "box"}, enter);
  EXPECT_EQ(y.code, 0) << y;
  EXPECT_NE(y.out.find(via() + " now has zc 0.1.18"), std::string::npos) << y.out;
  EXPECT_TRUE(fs::exists(b_bin() / "zorvan-core"));
}

TEST_F(InstallTest, WhatTheMachineIsDecidesTheRoute) {
  struct Case {
    std::string uname;
    std::string want;  // kind and message
  };
  // The first case also shows the renaming of platforms: "Darwin arm64" is looked up as
  // macos-aarch64, for which the release lists no build. The last one shows that a failing uname
  // has its stderr quoted in the error.
  const std::vector<Case> cases = {
      {"echo 'Darwin arm64'", "refused zc 0.1.18 has no build for macos-aarch64"},
      {"echo 'MSYS_NT-10.0 x86_64'", "install_failed " + via() + " runs Windows install zc there yourself"},
      {"echo boom >&2; exit 1", "install_failed on " + via() + ": boom nothing was changed there"},
  };
  for (const Case& c : cases) {
    shim_uname(c.uname);
    CliResult r = zc({"machine", "add", "--via", via(), "--name", "box", "--install", "--json"});
    EXPECT_NE(r.code, 0) << r;
    // The text up to the first space is cut off before the search, so "refused zc 0.1.18 has no
    // build..." is looked for as "zc 0.1.18 has no build...".
    EXPECT_TRUE(error_line(r, " ").find(c.want.substr(c.want.find(' ') + 1)) != std::string::npos) << c.uname << "\n" << error_line(r, " ");
    EXPECT_FALSE(fs::exists(b_bin() / "zorvan-core"));
  }
}

TEST_F(InstallTest, NoReleaseToDownloadIsSaidWithThePlatform) {
  // Set after the core has started, so it reaches only programs run from here on. Nothing normally
  // listens on port 1, and the download is refused at once.
  env.set("ZORVAN_RELEASES_URL", "http://127.0.0.1:1");
  CliResult r = zc({"machine", "add", "--via", via(), "--name", "box", "--install", "--json"});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error_line(r, " "), "install_failed " + via() +
                          " is linux x86_64, and zc 0.1.18 has no release to download install zc there yourself");
}

TEST_F(InstallTest, ACopyCutShortReplacesNothing) {
  // The via wrapper hands the install line only the first 100 bytes of its input.
  write_text(b.root() / "cut100",
             "#!/bin/sh\ncase \"$*\" in *\"head -c\"*) head -c 100 | \"$@\";; *) exec \"$@\";; esac\n", kExecutable);
  // An old build that does not run there counts as none.
  const std::string old = "#!/bin/sh\nexit 127\n";
  // Exit code 127 is what a shell gives for a command it cannot find. The text is kept in `old` to
  // prove below that the file was not touched.
  write_text(b_bin() / "zorvan-core", old, kExecutable);
  // The wrapper comes first and receives the usual via command as its arguments, which it runs
  // through "$@".
  const std::string cut_via = (b.root() / "cut100").string() + " " + via();
  CliResult r = zc({"machine", "add", "--via", cut_via, "--name", "box", "--install", "--json"});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error_line(r, " "), "install_failed on " + cut_via + ": the copy arrived incomplete nothing was changed there");
  EXPECT_EQ(read_file(b_bin() / "zorvan-core").value_or(""), old);
}

}  // namespace
}  // namespace zc::test
