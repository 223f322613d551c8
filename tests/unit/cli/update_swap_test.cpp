// Replacing the installed executable: the swap of each name of the program, what is kept when
// the staged copy does not run, the way back when a step fails, and the side files it cleans up.
#include "cli/update/swap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zc::cli::update {
namespace {

using test::TempDir;

// Runs install_files on real files in a temporary folder and checks what is left there. The new
// build is first staged beside the target, then a callback is asked for the version of that copy,
// and only a matching answer lets the names be swapped. The tests use this callback as their way
// in: it reports a version, inspects the staged copy, or plants an obstacle before the first swap.
// Folder listings and inode numbers then show whether links survived and side files went.
const std::vector<std::string> kNames{"zorvan-core", "zc"};
// 32 digits, in both cases of letter, so the name check has to accept either.
const std::string kHex = "0123456789abcdef0123456789ABCDEF";

// The accepted form is a program name, then .old-, .new- or .failed-, a decimal process id, a dash
// and 32 hex digits, in any letter case. Matches get deleted from the install folder, so each near
// miss must be left out.
TEST(InstallLeftovers, NamesOfEarlierRuns) {
  struct Case {
    std::string name;
    bool leftover;
  };
  const Case cases[] = {
      {"zorvan-core.old-12-" + kHex, true},
      {"zorvan-core.new-1-" + kHex, true},
      {"zc.failed-99999-" + kHex, true},
      {"ZORVAN-CORE.OLD-12-" + kHex, true},
      {"zorvan-core.keep-12-" + kHex, false},           // a previous file that did not go back stays
      {"zorvan-core.old--" + kHex, false},              // no process id
      {"zorvan-core.old-1x-" + kHex, false},            // not all digits
      {"zorvan-core.old-12-" + kHex.substr(1), false},  // 31 digits
      {"zorvan-core.old-12-" + kHex + "0", false},      // 33 digits
      {"zorvan-core.old-12-" + kHex.substr(1) + "g", false},
      {"other.old-12-" + kHex, false},
      {"zorvan-core", false},
      {"zc", false},
      {".update.lock", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_install_leftover(c.name, kNames), c.leftover) << c.name;
}

// A folder with an installed build (`zorvan-core`, its hard link `zc`) and a new build beside.
struct Installed {
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order they are declared.
  TempDir dir;
  std::string target = dir / "bin/zorvan-core";
  std::string fresh = dir / "new/zorvan-core";

  // The link gives both names one inode, which is how the swap can tell a second name of the
  // program from a separate copy.
  Installed() {
    dir.write("bin/zorvan-core", "old build");
    dir.write("new/zorvan-core", "new build");
    ::chmod(target.c_str(), 0755);
    ::link(target.c_str(), (dir / "bin/zc").c_str());
  }
  // Uses lstat, so a symbolic link would give its own inode and not pass for a hard link.
  static ino_t inode(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_ino;
  }
};

// Answers the same for any path and runs nothing. The version is captured by value, since the
// callback outlives this call.
VersionOf reports(std::string version) {
  return [version](const std::string&) -> std::optional<std::string> { return version; };
}

TEST(InstallFiles, SwapsTheTargetAndItsHardLink) {
  Installed in;
  std::string checked;
  auto r = install_files(
      in.fresh, in.target, "zc 0.1.19", [&](const std::string& exe) -> std::optional<std::string> {
        checked = exe;
        // Content and mode must be in place before the version is asked for, because a real check
        // would have to execute this copy.
        EXPECT_EQ(test::read_file(exe), "new build");
        EXPECT_EQ(in.dir.mode("bin/" + std::filesystem::path(exe).filename().string()), 0755u);
        return "zc 0.1.19";
      });
  ASSERT_TRUE(r) << r.error().text;
  // The process id is known here but the hex digits are not, so only the start of the name is
  // compared.
  EXPECT_TRUE(checked.starts_with(in.target + ".new-" + std::to_string(::getpid()) + "-")) << checked;
  EXPECT_EQ(in.dir.read("bin/zorvan-core"), "new build");
  EXPECT_EQ(in.dir.read("bin/zc"), "new build");
  // One inode again: the second name was linked to the new build, not given a copy of its own.
  EXPECT_EQ(Installed::inode(in.target), Installed::inode(in.dir / "bin/zc"));
  EXPECT_EQ(in.dir.mode("bin/zorvan-core"), 0755u);
  // The lock file stays after a run, while staged and old copies are gone.
  EXPECT_EQ(in.dir.listing("bin"), ".update.lock zc zorvan-core");
}

TEST(InstallFiles, LeavesASymbolicLinkAndASeparateCopyAlone) {
  for (bool symlink : {true, false}) {
    Installed in;
    ::unlink((in.dir / "bin/zc").c_str());
    if (symlink)
      ASSERT_EQ(::symlink("zorvan-core", (in.dir / "bin/zc").c_str()), 0);
    else
      in.dir.write("bin/zc", "old build");
    ASSERT_TRUE(install_files(in.fresh, in.target, "zc 0.1.19", reports("zc 0.1.19")));
    // The symbolic link is untouched yet reads as the new build, because it points to the name
    // that was swapped. The separate copy keeps its old bytes.
    EXPECT_EQ(in.dir.read("bin/zc"), symlink ? "new build" : "old build");
    struct stat st {};
    ::lstat((in.dir / "bin/zc").c_str(), &st);
    EXPECT_EQ(S_ISLNK(st.st_mode), symlink);
  }
}

TEST(InstallFiles, ARunningTargetNamedZcSwapsItsSiblingToo) {
  Installed in;
  // The target is the other name this time; its hard link must be found from there, or the two
  // names would end up on different builds.
  ASSERT_TRUE(install_files(in.fresh, in.dir / "bin/zc", "zc 0.1.19", reports("zc 0.1.19")));
  EXPECT_EQ(in.dir.read("bin/zorvan-core"), "new build");
  EXPECT_EQ(in.dir.read("bin/zc"), "new build");
}

TEST(InstallFiles, AStagedCopyOfAnotherVersionTouchesNothing) {
  // A wrong version and no answer at all are treated alike: both set does_not_run.
  for (std::optional<std::string> said :
       {std::optional<std::string>("zc 0.1.1"), std::optional<std::string>()}) {
    Installed in;
    auto r = install_files(in.fresh, in.target, "zc 0.1.19", [&](const std::string&) { return said; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().does_not_run);
    EXPECT_EQ(in.dir.read("bin/zorvan-core"), "old build");
    EXPECT_EQ(in.dir.read("bin/zc"), "old build");
    EXPECT_EQ(in.dir.listing("bin"), ".update.lock zc zorvan-core");
  }
}

TEST(InstallFiles, AMissingNewBuildIsAnErrorThatTouchesNothing) {
  Installed in;
  auto r = install_files(in.dir / "new/nothing", in.target, "zc 0.1.19", reports("zc 0.1.19"));
  ASSERT_FALSE(r);
  // Tells a failure to stage from a copy that was staged but did not report the right version.
  EXPECT_FALSE(r.error().does_not_run);
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(in.dir.read("bin/zorvan-core"), "old build");
  EXPECT_EQ(in.dir.listing("bin"), ".update.lock zc zorvan-core");
}

TEST(InstallFiles, RemovesSideFilesOfEarlierRunsButKeepsKeepFiles) {
  Installed in;
  in.dir.write("bin/zorvan-core.old-7-" + kHex, "x");
  in.dir.write("bin/zc.NEW-7-" + kHex, "x");
  in.dir.write("bin/zc.failed-7-" + kHex, "x");
  in.dir.write("bin/zorvan-core.keep-7-" + kHex, "x");
  // Has the form of a side file, but "notes" is not a name of the program, so it must survive.
  in.dir.write("bin/notes.old-7-" + kHex, "x");
  ASSERT_TRUE(install_files(in.fresh, in.target, "zc 0.1.19", reports("zc 0.1.19")));
  EXPECT_EQ(in.dir.listing("bin"),
            ".update.lock notes.old-7-" + kHex + " zc zorvan-core zorvan-core.keep-7-" + kHex);
}

// The second name's swap fails (its ".old-" name is taken): the first, already swapped, goes back.
TEST(InstallFiles, AFailedSwapPutsTheEarlierNamesBack) {
  Installed in;
  auto r = install_files(in.fresh, in.target, "zc 0.1.19",
                         [&](const std::string& staged) -> std::optional<std::string> {
                           // Skips the five characters of ".new-" and keeps the process id and hex
                           // digits, which the side files of one run share.
                           const std::string tag = staged.substr(staged.find(".new-") + 5);
                           // A directory now holds the name that the old zc has to move to, so
                           // that step fails with error 17. It has to be made here: the tag is not
                           // known before the callback, and the swaps begin after it.
                           std::filesystem::create_directory(in.dir / ("bin/zc.old-" + tag));
                           return "zc 0.1.19";
                         });
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().does_not_run);
  EXPECT_EQ(r.error().text, "File exists (os error 17)");
  EXPECT_EQ(in.dir.read("bin/zorvan-core"), "old build");
  EXPECT_EQ(in.dir.read("bin/zc"), "old build");
  // The way back restores the link between the names as well as their content.
  EXPECT_EQ(Installed::inode(in.target), Installed::inode(in.dir / "bin/zc"));
  // Only the planted directory may remain; a .new-, .failed- or .keep- file would mean the way
  // back was not finished.
  for (const auto& e : std::filesystem::directory_iterator(in.dir / "bin")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == ".update.lock" || name == "zc" || name == "zorvan-core" ||
                name.starts_with("zc.old-"))
        << name;
  }
}

TEST(InstallFiles, ATargetWithoutAFolderIsRefused) {
  TempDir dir;
  dir.write("new", "x");
  // The target is a bare name without a slash; it is refused and not looked up in the current
  // folder.
  auto r = install_files(dir / "new", "zorvan-core", "zc 0.1.19", reports("zc 0.1.19"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no folder");
}

}  // namespace
}  // namespace zc::cli::update
