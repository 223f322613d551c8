// What /proc tells about one process (the foreground probe's reads) and the atomic write split in
// two halves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/files.hpp"
#include "platform/proc.hpp"
#include "platform/process.hpp"
#include "support/pty_program.hpp"
#include "support/temp_dir.hpp"

namespace zc::platform {
namespace {

using namespace std::chrono_literals;

// Polls until the probe sees what the test waits for (an exec is not instantaneous).
template <class Pred>
std::optional<ProcessView> view_until(pid_t pid, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<ProcessView> v;
  do {
    v = view_process(pid);
    if (v && pred(*v)) return v;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return v;
}

TEST(ViewProcess, NameArgumentsAndFolder) {
  test::TempDir dir;
  const std::string cwd = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(cwd + "/sub dir");
  test::PtyProgram sleeper({"sleep", "30"}, cwd);
  // During its exec a process shows its new name a moment before its arguments.
  auto v = view_until(sleeper.pid(), [](const ProcessView& p) { return p.name == "sleep" && !p.argv.empty(); });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "sleep");
  EXPECT_EQ(v->argv, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(v->cwd, cwd);

  // A shell that changed its folder shows the new one, spaces and all.
  test::PtyProgram shell({"sh", "-c", "cd 'sub dir' && while :; do sleep 1; done"}, cwd);
  v = view_until(shell.pid(), [&](const ProcessView& p) { return p.cwd == cwd + "/sub dir"; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->cwd, cwd + "/sub dir");
  EXPECT_EQ(v->name, std::filesystem::path(std::filesystem::canonical("/bin/sh")).filename());
  EXPECT_EQ(v->argv.at(1), "-c");
}

TEST(ViewProcess, DeletedExecutableAndBytesThatAreNotUtf8) {
  test::TempDir dir;
  const std::string cwd = std::filesystem::canonical(dir.path());
  const std::string copy = cwd + "/nap\xe9";
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  test::PtyProgram p({copy, "30"}, cwd);
  const std::string lossy = "nap\xef\xbf\xbd";
  auto seen = view_until(p.pid(), [&](const ProcessView& v) { return v.name == lossy && !v.argv.empty(); });
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->name, lossy);
  std::filesystem::remove(copy);
  auto v = view_process(p.pid());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, lossy);
  EXPECT_EQ(v->argv, (std::vector<std::string>{cwd + "/" + lossy, "30"}));
}

TEST(ViewProcess, NoSuchProcess) {
  EXPECT_FALSE(view_process(0));
  EXPECT_FALSE(view_process(-1));
  EXPECT_FALSE(view_process(0x7ffffff0));
}

TEST(StagedFile, StageCommitAndDiscard) {
  test::TempDir dir;
  const std::string target = dir.path() + "/t1.snap";
  test::write_file(target, "old");
  ASSERT_TRUE(stage_file(target, "new"));
  EXPECT_EQ(test::read_file(target), "old");  // nothing visible before the commit
  ASSERT_TRUE(commit_staged(target));
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(replace_extension(target, "tmp")));
  EXPECT_FALSE(commit_staged(target));  // nothing staged any more

  ASSERT_TRUE(stage_file(target, "newer"));
  discard_staged(target, false);
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(replace_extension(target, "tmp")));
  discard_staged(target, true);
  EXPECT_FALSE(std::filesystem::exists(target));
  discard_staged(target, true);  // missing files are fine
}

}  // namespace
}  // namespace zc::platform
