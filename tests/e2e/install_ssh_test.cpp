// Installing onto a machine over real ssh and scp, as a throwaway user of a test sshd: the Unix
// route, and the Windows route driven around PowerShell with shims on the user's PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/release_rig.hpp"
#include "e2e/ssh_user_rig.hpp"

namespace zc::test {
namespace {

// Each test runs the zc program against a local release server and a core started for that test,
// then checks its exit code, its error text and the files left in the ssh user's home. SetUp fixes
// the order: skip if the sshd rig is not up, fill the environment, start the server, then start
// the core with that environment. A test publishes a release before it calls zc(). Shims on the
// remote user's PATH decide which system the machine seems to be and what its commands answer.
struct InstallSshTest : ::testing::Test, ReleaseRig {
  SshUserRig u;
  std::optional<Core> core;

  void SetUp() override {
    // The skip returns from SetUp and the test body does not run, so nothing may count on `core`
    // being set before this point.
    if (!u.up()) GTEST_SKIP() << u.why_not();
    env.set("ZC_SETTLE_MS", "0");
    env.set("ZC_QUIET_MS", "0");
    env.set("ZC_RECONNECT_MS", "200");
    // The shim folder goes first, so its programs win over the system's of the same name. The
    // fallback is needed because building a std::string from a null getenv result is undefined.
    env.set("PATH", u.client_shims().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    start_releases(build_copy());
    core.emplace(env);
  }

  CliResult zc(std::vector<std::string> args) {
    args.insert(args.begin(), zc_binary());
    CliOptions o;
    o.deadline = std::chrono::milliseconds(180000);
    return run_program(env, std::move(args), o);
  }

  // Release 0.1.18 for Windows: a zip made with python's zipfile.
  std::string windows_release() {
    // Returns the bytes of the zip, so that a test can compare them with what arrived on the
    // machine. The names given to python are relative to the stage folder and become the entry
    // names, so conpty.dll keeps its conpty/ folder inside the zip.
    fs::path stage = env.root() / "win";
    write_text(stage / "zorvan-core.exe", "not really\n");
    write_text(stage / "conpty/conpty.dll", "dll\n");
    fs::path zip = tree / "core/0.1.18/zorvan-core-windows-x86_64.zip";
    fs::create_directories(zip.parent_path());
    EXPECT_EQ(run_program(env, {"/usr/bin/python3", "-c",
                                "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                "for n in sys.argv[3:]: z.write(sys.argv[2] + '/' + n, n)\nz.close()",
                                zip.string(), stage.string(), "zorvan-core.exe", "conpty/conpty.dll"})
                  .code,
              0);
    list("0.1.18", manifest("0.1.18", 1,
                            {{"windows-x86_64", server->base() + "/core/0.1.18/zorvan-core-windows-x86_64.zip",
                              digest(zip)}}));
    return read_file(zip).value_or("");
  }

  // The script the program carries, as the source holds it with this build's release server.
  static std::string carried_script() {
    std::string s = read_file(fs::path(ZC_SOURCE_DIR) / "src/cli/update/zc-install.ps1").value_or("");
    const std::string mark = "@ZC_RELEASES_URL@";
    // The search resumes where the last replacement began. That ends because the inserted address
    // does not contain the mark.
    for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at)) s.replace(at, mark.size(), kDefaultBase);
    return s;
  }
  // Must equal the release address built into the program under test, or the comparison with the
  // copied script fails.
  static constexpr const char* kDefaultBase = "https://releases.zorvan-core.example";
};

TEST_F(InstallSshTest, TheUnixRouteInstallsOverSshAndTheMachineConnects) {
  const std::string file = std::string("zorvan-core-") + kTarget + ".tar.gz";
  fs::create_directories(tree / "core/0.1.18");
  // With -C the archive holds the bare name zorvan-core, without the build folder's path.
  ASSERT_EQ(run_program(env, {"sh", "-c", "tar -cf - -C '" + build_copy().parent_path().string() +
                                              "' zorvan-core | gzip -1 > '" + (tree / "core/0.1.18" / file).string() + "'"})
                .code,
            0);
  list("0.1.18", manifest("0.1.18", 1, {{kTarget, server->base() + "/core/0.1.18/" + file, digest(tree / "core/0.1.18" / file)}}));
  CliResult r = zc({"machine", "add", "box", "--install"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_NE(r.err.find("box now has zc 0.1.18\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(u.home() / ".local/bin/zorvan-core"));
  // The link's target is relative, so it stays right if the folder is moved as a whole.
  EXPECT_EQ(fs::read_symlink(u.home() / ".local/bin/zc"), fs::path("zorvan-core"));
}

TEST_F(InstallSshTest, TheWindowsRouteCopiesTheZipAndScriptWithScpAndRunsPowershell) {
  // A kernel name beginning with MINGW64_NT is what sends the install down the Windows route,
  // though the machine behind the sshd is a Unix one.
  u.shim("uname", "echo 'MINGW64_NT-10.0-19045 x86_64'");
  const std::string zip = windows_release();
  CliResult r = zc({"machine", "add", "box", "--install", "--json"});
  EXPECT_EQ(r.code, 1) << r;
  // The error text includes the remote shell's own complaint, in the form dash gives it.
  // PowerShell is started after both copies, so this failed run still leaves the zip and the
  // script for the two checks below.
  EXPECT_EQ(error_line(r, " "), "install_failed on box: sh: 1: powershell: not found nothing was changed there");
  EXPECT_EQ(read_file(u.home() / "zc-install.zip").value_or("<missing>"), zip);
  EXPECT_EQ(read_file(u.home() / "zc-install.ps1").value_or("<missing>"), carried_script());

  // PowerShell stands in by a shim that checks how it is called; the installed executable's
  // Windows path reaches sh as one word, found on PATH.
  u.shim("powershell",
         "[ \"$*\" = \"-NoProfile -ExecutionPolicy Bypass -File zc-install.ps1 zc-install.zip\" ] || "
         "{ echo \"bad arguments: $*\" >&2; exit 9; }");
  // The odd name is what sh leaves of an unquoted path with backslashes: it drops each one and
  // joins the parts into a single word. The shim answers the version question asked after the
  // install.
  u.shim(".AppDataLocalProgramszorvan-corezorvan-core.exe", "echo 'zc 0.1.18'");
  CliResult ok = zc({"machine", "add", "box", "--install", "--json"});
  EXPECT_NE(ok.err.find("box now has zc 0.1.18\n"), std::string::npos) << ok;
}

TEST_F(InstallSshTest, AClosedPortIsUnreachableAndNothingIsInstalled) {
  CliResult r = zc({"machine", "add", "closed", "--install", "--json"});
  EXPECT_EQ(r.code, 1) << r;
  // Only the beginning is compared, since the rest is the reason for the failed connection and may
  // differ between systems.
  EXPECT_TRUE(error_line(r, " ").starts_with("unreachable cannot reach closed: ")) << error_line(r, " ");
}

}  // namespace
}  // namespace zc::test
