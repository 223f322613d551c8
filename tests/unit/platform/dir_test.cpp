/*
 * Checks a folder listing and the reported working folder against real temporary folders and
 * links.
 */
#include "platform/dir.hpp"
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace zc::platform {
namespace {

TEST(Dir, ListsNamesAndTellsFoldersApart) {
  test::TempDir dir;
  dir.write("plain", "x");
  dir.write("sub/inner", "y");
  // The link leads to a folder, yet it must be listed with folder false: an entry is judged by
  // itself, not by its target.
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
  // The byte 0xff cannot occur in UTF-8, so this name shows that names come back byte for byte.
  std::string odd = "bad\xff name";
  dir.write(odd, "");
  auto got = list_dir(dir.path());
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::pair<std::string, bool>> seen;
  for (auto& e : *got) seen.emplace_back(e.name, e.folder);
  // Directory order is unspecified, so the entries are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{odd, false}, {"link", false}, {"plain", false}, {"sub", true}}));

  auto missing = list_dir(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto not_folder = list_dir(dir / "plain");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().message(), "Not a directory (os error 20)");
}

TEST(Dir, CurrentFolder) {
  auto here = current_dir();
  ASSERT_TRUE(here);
  EXPECT_EQ(*here, std::filesystem::current_path().string());

  test::TempDir dir;
  const std::string before = *here;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(current_dir(), dir.path());
  // Linux lets the empty working folder be removed; after that there is no path to report.
  ASSERT_EQ(::rmdir(dir.path().c_str()), 0);
  EXPECT_EQ(current_dir(), std::nullopt);
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

}  // namespace
}  // namespace zc::platform
