// Where relative paths start: the core's folder for local calls, its HOME for forwarded ones.
#include "runtime/base_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/temp_dir.hpp"

namespace zc::runtime {
namespace {

// Runs the test body in `dir` with HOME as given (unset when null), putting both back afterwards.
class Place {
 public:
  // The folder has to be noted before the chdir. HOME is copied into a string because the pointer
  // from getenv may not outlive the setenv that follows.
  Place(const std::string& dir, const char* home) : before_(std::filesystem::current_path()) {
    if (const char* h = std::getenv("HOME")) home_ = h;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
    if (home) ::setenv("HOME", home, 1);
    else ::unsetenv("HOME");
  }
  ~Place() {
    EXPECT_EQ(::chdir(before_.c_str()), 0);
    if (home_) ::setenv("HOME", home_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::string before_;
  std::optional<std::string> home_;
};

TEST(BaseDir, LocalAndForwardedCalls) {
  test::TempDir dir;
  Place here(dir.path(), "/home/someone");
  const std::string d = dir.path();
  // Paths are joined as text: "sub/../x" keeps its dots, and an absolute path ignores both the
  // folder and HOME.
  struct {
    bool from_core;
    std::optional<std::string> cwd;
    std::string want;
  } cases[] = {
      {false, std::nullopt, d},
      {false, "sub", d + "/sub"},
      {false, "sub/../x", d + "/sub/../x"},
      {false, "/abs", "/abs"},
      {true, std::nullopt, "/home/someone"},
      {true, "sub", "/home/someone/sub"},
      {true, "/abs", "/abs"},
  };
  for (auto& c : cases)
    EXPECT_EQ(base_dir(c.from_core, c.cwd), c.want) << c.from_core << " " << c.cwd.value_or("(none)");
}

// HOME is of no use when it is unset or not valid UTF-8. A forwarded call then starts in the
// current folder, like a local one.
TEST(BaseDir, ForwardedCallWithoutUsableHomeStartsHere) {
  test::TempDir dir;
  {
    Place here(dir.path(), nullptr);
    EXPECT_EQ(base_dir(true, std::nullopt), dir.path());
    EXPECT_EQ(base_dir(true, "a"), dir / "a");
  }
  {
    Place here(dir.path(), "/home/\xff");
    EXPECT_EQ(base_dir(true, std::nullopt), dir.path());
  }
}

TEST(BaseDir, UnreadableCurrentFolderIsTheRoot) {
  test::TempDir dir;
  const std::string gone = dir / "gone";
  std::filesystem::create_directory(gone);
  // Declared after `dir`, so it is destroyed first and the process has left the folder before that
  // is deleted.
  Place here(gone, "/home/someone");
  // The process now stands in a folder without a path. Local calls fall back to "/", while
  // forwarded ones still have HOME.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  EXPECT_EQ(base_dir(false, std::nullopt), "/");
  EXPECT_EQ(base_dir(false, "rel"), "/rel");
  EXPECT_EQ(base_dir(true, std::nullopt), "/home/someone");
}

TEST(BaseDir, DisplayTextIsUtf8) {
  test::TempDir dir;
  const std::string odd = dir / "a\xff";
  std::filesystem::create_directory(odd);
  Place here(odd, nullptr);
  // Each byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD, in the folder as well as
  // in the relative part.
  EXPECT_EQ(base_dir(false, std::nullopt), dir.path() + "/a\xEF\xBF\xBD");
  EXPECT_EQ(base_dir(false, "b\xfe"), dir.path() + "/a\xEF\xBF\xBD/b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zc::runtime
