/*
 * Checks how an install method is read from a program's path, how a child program is run to its
 * end with its output captured, and how files are hashed and told apart from links and folders.
 * The child runner also serves to get a reference digest from sha256sum.
 */
#include "platform/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_run.hpp"
#include "platform/scratch.hpp"
#include "support/temp_dir.hpp"

namespace zc::platform {
namespace {

using test::TempDir;

// The answer comes from marks in the path's text, with forward slashes and exact case; a path with
// no mark gives no word.
TEST(InstallMethod, ByPathMarks) {
  struct Case {
    const char* path;
    std::optional<std::string> word;
  };
  const Case cases[] = {
      {"/opt/homebrew/Cellar/zorvan-core/0.1.18/bin/zc", "homebrew"},
      {"/nix/store/abc-zorvan-core/bin/zc", "nix"},
      {"/home/u/.local/share/mise/installs/zorvan-core/bin/zc", "mise"},
      {"/home/u/.local/bin/zc", std::nullopt},
      {"C:\\nix\\store\\zc.exe", std::nullopt},
      {"/home/u/cellar/zc", std::nullopt},  // the marks are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(install_method_of(c.path), c.word) << c.path;
}

TEST(ChildRun, CapturesOutputAndStatus) {
  auto r = run_to_end(ChildRun{.program = "sh",
                               .args = {"-c", "echo out; echo err >&2; exit 3"},
                               .search_path = true,
                               .in = Stream::null,
                               .out = Stream::capture,
                               .err = Stream::capture});
  // Exit code 3 still gives a value: the program ran, and its code is found in the status.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
}

// Both a direct path and a PATH search must report the failure as an error, not as an exit code.
TEST(ChildRun, AProgramThatCannotStartIsAnError) {
  EXPECT_FALSE(run_to_end(ChildRun{.program = "/nonexistent/program"}));
  EXPECT_FALSE(run_to_end(ChildRun{.program = "zc-no-such-program-anywhere", .search_path = true}));
}

TEST(Scratch, FileDigestAndPlainFiles) {
  TempDir dir;
  dir.write("a", "abc");
  EXPECT_EQ(file_sha256_hex(dir / "a").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big(200000, 'x');
  dir.write("big", big);
  auto want = run_to_end(
      ChildRun{.program = "sha256sum", .args = {dir / "big"}, .search_path = true, .out = Stream::capture});
  ASSERT_TRUE(want);
  // sha256sum prints the digest before the file name, so the first 64 characters are the hex
  // digest.
  EXPECT_EQ(file_sha256_hex(dir / "big").value(), want->out.substr(0, 64));
  EXPECT_FALSE(file_sha256_hex(dir / "missing"));
  ::symlink("a", (dir / "link").c_str());
  EXPECT_TRUE(is_plain_file(dir / "a"));
  // The link leads to a plain file, yet it is refused: the path itself is judged, not its target.
  EXPECT_FALSE(is_plain_file(dir / "link"));
  EXPECT_FALSE(is_plain_file(dir.path()));
  EXPECT_FALSE(is_plain_file(dir / "missing"));
}

}  // namespace
}  // namespace zc::platform
