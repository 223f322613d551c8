// `zc update` against a release server of the test's own (python's http.server on a tree written
// here), always run from a copy of the build in a temporary install folder, so the build tree's
// binary is never the one replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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

#include "e2e/release_rig.hpp"
#include "runtime/live.hpp"
#include "support/throwaway_user.hpp"

namespace zc::test {
namespace {

// Fixture for runs of an installed zc. SetUp links the build into `inst` under both names, and the
// test publishes a release or names a file, then runs `zc update` from there and compares exit
// code, reply, folder listing and the server's request log. `inst` is built from `env`, which
// works because the ReleaseRig base is constructed before this member.
struct UpdateTest : ::testing::Test, ReleaseRig {
  fs::path inst = env.root() / "inst";  // the install folder zc runs from

  void SetUp() override {
    fs::create_directories(inst);
    // Hard links, not copies: both names share the inode of build_copy(), so a later inode
    // comparison shows whether a name was replaced, even by a file with the same bytes.
    fs::create_hard_link(build_copy(), inst / "zorvan-core");
    fs::create_hard_link(build_copy(), inst / "zc");
    env.set("ZC_SETTLE_MS", "0");
    env.set("ZC_QUIET_MS", "0");
    start_releases(build_copy());
  }

  // Puts the installed `zc` in front of the arguments, so the program that updates itself is the
  // one in `inst`. A test that needs another location calls run_program directly.
  CliResult zc(std::vector<std::string> args, CliOptions o = {}) {
    args.insert(args.begin(), (inst / "zc").string());
    return run_program(env, std::move(args), o);
  }
  // For runs that must succeed. The check is an EXPECT because gtest's ASSERT macros need a void
  // function, so a failed run is reported and its output is still parsed.
  json::Value zc_json(std::vector<std::string> args) {
    CliResult r = zc(std::move(args));
    EXPECT_EQ(r.code, 0) << r;
    return json_line(r.out);
  }
  // The error zc printed in JSON mode, as one line: kind, message, hint.
  static std::string error(const CliResult& r) {
    // The three parts stay JSON text, so expected strings carry their own quotes, as in "refused"
    // with the quotes included. Text that is no JSON comes back whole, which makes a failed
    // comparison show what was printed.
    auto v = json::parse(r.err);
    if (!v) return "not an error: " + r.err;
    return at(*v, {"error", "kind"}) + " " + at(*v, {"error", "message"}) + " " + at(*v, {"error", "hint"});
  }
  // JSON text of a string, to compare with what at() returns: live becomes "live", quotes
  // included.
  std::string q(const std::string& s) { return json::write(json::Value(s)); }

  // The installed files are the build zc started as, untouched.
  void expect_untouched() {
    // The exact listing also rules out .update.lock, so this fits only runs that end before the
    // lock file is made.
    EXPECT_EQ(listing(inst), "zc zorvan-core") << "only the two names, no side files";
    EXPECT_EQ(inode(inst / "zorvan-core"), inode(build_copy()));
  }
  void expect_no_download_folder() { EXPECT_EQ(listing(tmp), ""); }
};

TEST_F(UpdateTest, InstallsTheLatestReleaseAndRestartsTheCoreWithItsTerminals) {
  // A terminal in the background gives the update a running core to restart and a holder that must
  // outlive it.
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
  // Six fields: path, was, now, release, restarted and pid. The count catches a field added
  // without a check here.
  EXPECT_EQ(out.as_object().size(), 6u) << r.out;
  const json::Value after = zc_json({"server", "status"});
  // The pid in the reply must be that of the new core, which is why status is asked again after
  // the update and compared with both.
  EXPECT_EQ(at(out, {"pid"}), at(after, {"pid"}));
  EXPECT_NE(at(after, {"pid"}), at(before, {"pid"}));

  // The terminal lives on in the holder, which still runs from the replaced file.
  EXPECT_EQ(at(zc_json({"get", "w"}), {"state"}), q("live"));
  EXPECT_TRUE(alive(holders[0]));
  std::error_code ec;
  // Linux adds this suffix once the name a process was started under is gone, though build_copy()
  // still links the same inode. With `ec` a failed read gives an empty path and fails the check
  // instead of throwing.
  EXPECT_TRUE(
      fs::read_symlink("/proc/" + std::to_string(holders[0]) + "/exe", ec).string().ends_with(" (deleted)"));

  // Both names are the new build; nothing else is left but the lock file.
  EXPECT_EQ(listing(inst), ".update.lock zc zorvan-core");
  EXPECT_EQ(slurp(inst / "zorvan-core"), shim("0.1.19"));
  // Two links means the names share one new file and no third name, such as a staging file, still
  // points to it.
  EXPECT_EQ(fs::hard_link_count(inst / "zc"), 2u);
  EXPECT_EQ(fs::status(inst / "zc").permissions(), kExecutable);
  expect_no_download_folder();
  // The whole request log in order: the list first, then the one archive it names, each fetched
  // once.
  EXPECT_EQ(server->paths(env),
            (std::vector<std::string>{"/core/latest.json", "/core/0.1.19/zorvan-core-linux-x86_64.tar.gz"}));
}

TEST_F(UpdateTest, UpToDateChangesNothing) {
  // The archive is really published, so a download would succeed if one were tried; the request
  // log below shows that none was.
  auto [url, sha] = pack("0.1.18", kTarget, {{"zorvan-core", shim("0.1.18")}});
  list("0.1.18", manifest("0.1.18", 1, {{kTarget, url, sha}}));
  // With a terminal the reply is a sentence; zc_json runs without one and gets the same result as
  // JSON.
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
  // Versions compare by number: 18 is above 4, while as plain text "0.1.18" would sort before
  // "0.1.4" and the update would go ahead.
  CliResult r = zc({"update", "--version", "0.1.4"}, {.tty = Tty{}});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.out, "zc 0.1.18 is already 0.1.4 or newer\n");
  // The equal version counts as reached too, and `release` repeats the version asked for.
  EXPECT_EQ(json::write(zc_json({"update", "--version", "0.1.18"})),
            R"({"now":"zc 0.1.18","release":"0.1.18","updated":false})");
  expect_untouched();
  expect_no_download_folder();
  // No request at all, not even for a list: the running version alone settles it.
  EXPECT_TRUE(server->paths(env).empty());
}

TEST_F(UpdateTest, AWantedNewerVersionIsFetchedByItsOwnList) {
  auto [url, sha] = pack("0.1.20", kTarget, {{"zorvan-core", shim("0.1.20")}});
  list("0.1.20", manifest("0.1.20", 1, {{kTarget, url, sha}}), false);
  json::Value v = zc_json({"update", "--version", "0.1.20"});
  EXPECT_EQ(at(v, {"now"}), q("zc 0.1.20"));
  EXPECT_EQ(at(v, {"release"}), q("0.1.20"));
  // Nothing in this test started a core, so there is none to restart.
  EXPECT_EQ(at(v, {"restarted"}), "false");
  // A named version is looked up in the manifest of its own folder, and latest.json is never asked
  // for.
  EXPECT_EQ(server->paths(env), (std::vector<std::string>{"/core/0.1.20/manifest.json",
                                                          "/core/0.1.20/zorvan-core-linux-x86_64.tar.gz"}));
  expect_no_download_folder();
}

TEST_F(UpdateTest, AnotherProtocolGenerationIsRefusedUnlessForced) {
  auto [url, sha] = pack("0.1.19", kTarget, {{"zorvan-core", shim("0.1.19")}});
  // The second argument is the protocol generation: 2 here against the 1 of the running zc.
  list("0.1.19", manifest("0.1.19", 2, {{kTarget, url, sha}}));
  CliResult r = zc({"update"});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r),
            "\"refused\" \"zc 0.1.19 speaks protocol generation 2, this zc 1: apps built for it would stop "
            "working\" \"update the apps that use zc first, then zc update --force\"");
  expect_untouched();
  expect_no_download_folder();
  // The refusal comes from the list alone, before the archive is fetched.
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
  // One fault per text: a brace too many, a missing field, numbers just outside u32 on both sides
  // (-1, and 4294967296 where 4294967295 is the largest), and a repeated field, refused even
  // though both values agree.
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
    // Exit code 5 goes with the kind "unavailable", 1 with "refused".
    EXPECT_EQ(r.code, 5) << r;
    const std::string e = error(r);
    // The column differs from case to case, so the message is matched by its start and its end,
    // leaving the number open.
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
  // The right checksum in capitals. It is expected to fail as a mismatch, so digests are compared
  // as text, case included.
  auto upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The made-up target names only keep these archives in files of their own; the manifests below
  // list them under kTarget, so they are downloaded and then found to lack a usable entry.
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
    // Target, address and checksum, in the order manifest() takes them.
    std::vector<std::tuple<std::string, std::string, std::string>> targets;
    std::string error;
  };
  // The first case offers a Windows build and "Linux-x86_64" with a capital L: target names must
  // match exactly, so neither one counts as a build for this machine.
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
  // Archives for other targets are never requested, even when the list names them with a correct
  // checksum.
  for (const std::string& p : server->paths(env)) EXPECT_FALSE(p.ends_with(".zip")) << p;
}

TEST_F(UpdateTest, AddressesThatAreNotHttpsAreRefusedBeforeCurlRuns) {
  auto [url, sha] = pack("0.1.19", kTarget, {{"zorvan-core", shim("0.1.19")}});
  (void)url;
  // The base address is passed with a slash at its end, yet the message shows a single slash
  // before core/latest.json, so the trailing one is dropped before the path is added.
  for (const std::string& bad :
       {std::string("http://releases.example.invalid/zc"), std::string("file:///etc")}) {
    CliResult r = zc({"update"}, {.env = {{"ZORVAN_RELEASES_URL", bad + "/"}}});
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_EQ(error(r),
              "\"refused\" \"" + bad +
                  "/core/latest.json is not an https address\" \"releases are only taken over https\"");
  }
  EXPECT_TRUE(server->paths(env).empty());

  // Handed to curl as an argument, "-o" plus this path would be read as an option naming an output
  // file. The marker's absence shows that the text never got that far.
  const std::string marker = (env.root() / "curl-ran").string();
  // The file address points at the packed archive and the checksum is its true one, so the address
  // itself is the only reason to refuse it.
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
  // One list request for each of the three addresses; the two runs with another base address added
  // none.
  EXPECT_EQ(server->paths(env), std::vector<std::string>(3, "/core/latest.json"));
  expect_untouched();
  expect_no_download_folder();
}

TEST_F(UpdateTest, AFileThatIsNotABuildIsRefused) {
  // A program that exists and runs, but is not zc: being executable is not enough.
  CliResult r = zc({"update", "--from", "/bin/ls"});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r), R"("refused" "/bin/ls is not a working zc" "")");
  expect_untouched();
}

// A file that is not there, or is no file, is named with the system's reason rather than tried.
TEST_F(UpdateTest, AFileThatCannotBeABuildIsNamedWithTheSystemsReason) {
  struct Case {
    std::string from;
    std::string message;
  } cases[] = {
      {"/nonexistent/zc", "/nonexistent/zc: No such file or directory (os error 2)"},
      {"/bin/ls/zc", "/bin/ls/zc: Not a directory (os error 20)"},
      {inst.string(), inst.string() + ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    CliResult r = zc({"update", "--from", c.from});
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_EQ(error(r), "\"refused\" " + q(c.message) + " \"\"") << r;
  }
  expect_untouched();
}

// A build this user may not read: its reason too. Root reads every file, so a root run asks as a
// throwaway user.
TEST_F(UpdateTest, AnUnreadableFileIsNamedWithTheSystemsReason) {
  // Declared outside the branch so that the user and its copy of zc last until the run below is
  // over. Both stay empty when the test does not run as root.
  std::optional<ThrowawayUser> user;
  std::optional<ReachableCopy> own;
  if (::geteuid() == 0) {
    user.emplace("zct");
    if (!user->why_not.empty()) GTEST_SKIP() << user->why_not;
    own.emplace(zc_binary());
    ASSERT_EQ(own->why_not, "");
  }
  // A folder anyone may pass, holding a copy of the build only its owner may read.
  const fs::path open = env.root() / "open";
  // Mode 0711 lets others pass through the root by name without listing it; 0777 on `open` lets
  // the throwaway user create its state, config and run folders there.
  fs::create_directories(open);
  ::chmod(env.root().c_str(), 0711);
  ::chmod(open.c_str(), 0777);
  const fs::path copy = open / "zc";
  // A real copy, since a mode belongs to the inode: chmod on a hard link would also change
  // build_copy() and both installed names. Mode 0300 leaves no read bit for anyone, so the owner
  // is refused as well.
  fs::copy_file(build_copy(), copy);
  ::chmod(copy.c_str(), 0300);
  CliResult r;
  // `env -i` empties the environment, so PATH, HOME and the XDG folders are all given again,
  // inside the folder this user can write to.
  if (user) {
    // The user's own folders, in the one it may write to.
    r = run_program(env,
                    user->as_user({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + open.string(),
                                   "XDG_STATE_HOME=" + (open / "state").string(),
                                   "XDG_CONFIG_HOME=" + (open / "config").string(),
                                   "XDG_RUNTIME_DIR=" + (open / "run").string(), own->path.string(), "update", "--from",
                                   copy.string()}),
                    {.cwd = open});
  } else {
    r = zc({"update", "--from", copy.string()});
  }
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r), "\"refused\" " + q(copy.string() + ": Permission denied (os error 13)") + " \"\"") << r;
  expect_untouched();
}

TEST_F(UpdateTest, AnOlderBuildNeedsForceAndThenStartsTheCore) {
  // Here `zc` is a relative symlink instead of a second hard link; the update has to replace the
  // file behind it and leave the link as it is.
  fs::remove(inst / "zc");
  fs::create_symlink("zorvan-core", inst / "zc");
  const fs::path older = shim_file("0.1.17");
  CliResult r = zc({"update", "--from", older.string()});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r), R"("refused" "zc 0.1.17 is older than this zc 0.1.18" "--force to go back anyway")");
  EXPECT_EQ(inode(inst / "zorvan-core"), inode(build_copy()));

  // No core runs: the status request starts one, from the new build.
  CliResult forced = zc({"update", "--from", older.string(), "--force"}, {.tty = Tty{200, 24}});
  ASSERT_EQ(forced.code, 0) << forced;
  const json::Value status = zc_json({"server", "status"});
  // The path printed is the link's target, zorvan-core, though the command was run as `zc`. The
  // pid matches the later status, so the core the update started is the one still running.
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
  // A file given with --from is installed even at the same version, where an update from the
  // release list would report being up to date.
  json::Value v = zc_json({"update", "--from", shim_file("0.1.18").string()});
  EXPECT_EQ(at(v, {"now"}), q("zc 0.1.18"));
  EXPECT_EQ(at(v, {"restarted"}), "true");
  // The build came from disk, so the reply names no release.
  EXPECT_EQ(v.find("release"), nullptr);
  EXPECT_NE(at(v, {"pid"}), at(before, {"pid"}));
  EXPECT_EQ(at(zc_json({"get", "w"}), {"state"}), q("live"));
}

// A core that does not answer (stopped) is given up on at the restart step; the new build is in
// place by then, and the error says so.
TEST_F(UpdateTest, AStuckCoreIsGivenUpOnWithTheNewBuildInPlace) {
  const json::Value before = zc_json({"server", "start"});
  const pid_t pid = static_cast<pid_t>(std::stol(at(before, {"pid"})));
  // Resumes the core however the test ends, a failed ASSERT included. A stopped process acts on no
  // ordinary signal until it continues, so it would otherwise stay behind unable to shut down.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pid};
  // SIGSTOP cannot be caught: the core keeps its pid and its socket but answers nothing.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const fs::path newer = shim_file("0.1.19");
  CliResult r = zc({"update", "--from", newer.string()}, {.env = {{"ZC_CORE_ANSWER_MS", "300"}}});
  EXPECT_EQ(r.code, 5) << r;
  EXPECT_EQ(error(r), "\"unavailable\" \"the core did not answer within 15 s; the new executable is already in "
                      "place: " + (inst / "zc").string() + " is now zc 0.1.19\" \"see core.log in the state "
                      "directory; a stuck core can be ended with kill\"");
  // Unlike the refused cases, this error comes after the replacement, so both names must already
  // hold the new build.
  EXPECT_EQ(slurp(inst / "zc"), slurp(newer));
  EXPECT_EQ(slurp(inst / "zorvan-core"), slurp(newer));
}

TEST_F(UpdateTest, ACopyUnderTheNixStoreIsRefusedBeforeTheNewBuildRuns) {
  // The folder lies under the test's root, not at the top of the file system, so nix/store is
  // recognised inside a longer path.
  const fs::path nix = env.root() / "nix/store/abc-zorvan-core/bin";
  fs::create_directories(nix);
  fs::create_hard_link(build_copy(), nix / "zorvan-core");
  const fs::path ran = env.root() / "new-build-ran";
  // The extra line makes the new build leave a file behind whenever it runs, even if only to be
  // asked its version.
  const fs::path newer = shim_file("0.1.19", "touch '" + ran.string() + "'\n");
  CliResult r = run_program(env, {(nix / "zorvan-core").string(), "update", "--from", newer.string()});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r), "\"refused\" \"" + (nix / "zorvan-core").string() +
                          " belongs to nix\" \"update it in your Nix configuration\"");
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(listing(nix), "zorvan-core");
}

TEST_F(UpdateTest, AnInstallThatHoldsTheLockForTooLongIsWaitedForFiveSeconds) {
  // O_CREAT because no update has made the lock file yet. flock belongs to the open file, so this
  // descriptor shuts out the one zc opens, and O_CLOEXEC keeps the child from inheriting it.
  const int fd = ::open((inst / ".update.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The lock is released only after this run has returned, so the update can never get it and has
  // to give up by itself.
  CliResult r = zc({"update", "--from", shim_file("0.1.19").string()});
  ::close(fd);
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(error(r), "\"internal\" \"cannot replace " + (inst / "zc").string() +
                          ": Resource temporarily unavailable (os error 11)\" \"\"");
  // expect_untouched() would fail here, because the lock file made by the test is part of the
  // listing; names and inode are checked separately instead.
  EXPECT_EQ(listing(inst), ".update.lock zc zorvan-core");
  EXPECT_EQ(inode(inst / "zorvan-core"), inode(build_copy()));
}

}  // namespace
}  // namespace zc::test
