// Where a detached background process begins: the folder it is given, else the root when that
// folder cannot be entered, so it never pins the folder its starter ran in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace zc::platform {
namespace {

std::string started_in(const test::TempDir& dir, const std::string& cwd) {
  const auto marker = dir / "where";
  std::filesystem::remove(marker);
  const auto tmp = dir / "where.tmp";
  auto r = spawn_detached("/bin/sh", {"-c", "pwd > " + tmp + " && mv " + tmp + " " + marker},
                          dir / "log", cwd);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return test::read_file(marker);
}

TEST(DetachedStart, BeginsInTheGivenFolderElseTheRoot) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  const std::string home = std::filesystem::canonical(dir / "home").string();
  EXPECT_EQ(started_in(dir, home), home + "\n");
  EXPECT_EQ(started_in(dir, dir / "missing"), "/\n");
}

}  // namespace
}  // namespace zc::platform
