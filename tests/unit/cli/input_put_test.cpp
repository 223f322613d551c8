/*
 * Checks how `with_file_data` fills a put request: it reads the named local file, stores the bytes
 * as base64 in `data` and keeps the name as typed. Refusals come back as an `RpcError` value,
 * compared as a whole. Each test makes the files it needs in a temporary directory of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cli/input/base64.hpp"
#include "cli/input/local_file.hpp"
#include "support/temp_dir.hpp"

namespace zc::cli {
namespace {

api::PutParams put_of(const std::string& name) {
  return api::PutParams{"t1", name, ""};
}

TEST(PutFile, ReadsAndEncodesTheFileKeepingTheNameAsTyped) {
  test::TempDir tmp;
  const std::string path = tmp.path() + "/shot.png";
  // The explicit length of 10 is needed: the bytes include a NUL, at which a plain C string would
  // end after 8.
  test::write_file(path, std::string("\x89PNG\r\n\x1a\n\0\xFF", 10));
  auto p = with_file_data(put_of(path));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->terminal, "t1");
  EXPECT_EQ(p->name, path);
  EXPECT_EQ(p->data, encode_base64(std::string("\x89PNG\r\n\x1a\n\0\xFF", 10)));

  test::write_file(tmp.path() + "/empty", "");
  auto empty = with_file_data(put_of(tmp.path() + "/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, "");

  // Through a link, the link's name travels.
  std::filesystem::create_symlink(path, tmp.path() + "/link.png");
  auto linked = with_file_data(put_of(tmp.path() + "/link.png"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->name, tmp.path() + "/link.png");
  EXPECT_EQ(linked->data, p->data);
}

TEST(PutFile, RefusalsBeforeAnyRequest) {
  test::TempDir tmp;
  const std::string dir = tmp.path() + "/folder";
  std::filesystem::create_directories(dir);
  const std::string fifo = tmp.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = tmp.path() + "/missing.txt";
  struct Case {
    // The path is the input; the other members make up the expected error, which takes them in a
    // different order: code, kind, message, hint.
    std::string path, kind, message;
    int64_t code;
    std::string hint;
  } cases[] = {
      {missing, "usage", "cannot read " + missing + ": No such file or directory (os error 2)", kAppErrorCode,
       ""},
      {dir, "usage", "cannot read " + dir + ": not a regular file", kAppErrorCode, ""},
      // A FIFO with no writer would block an open for reading: refused before it is opened.
      {fifo, "usage", "cannot read " + fifo + ": not a regular file", kAppErrorCode, ""},
      {"/dev/null", "usage", "cannot read /dev/null: not a regular file", kAppErrorCode, ""},
      {missing + "/below", "usage",
       "cannot read " + missing + "/below: No such file or directory (os error 2)", kAppErrorCode, ""},
  };
  for (const auto& c : cases) {
    auto p = with_file_data(put_of(c.path));
    // Stops the test before `error()` is read from a result that holds a value.
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error(), (RpcError{c.code, c.kind, c.message, c.hint})) << c.path;
  }
}

TEST(PutFile, UnreadableFileGivesTheSystemsReason) {
  // Root bypasses permission bits, so mode 0 would not stop the read below.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test::TempDir tmp;
  const std::string path = tmp.path() + "/secret";
  test::write_file(path, "x");
  ::chmod(path.c_str(), 0);
  auto p = with_file_data(put_of(path));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), RpcError::app("usage", "cannot read " + path + ": Permission denied (os error 13)"));
}

TEST(PutFile, AtMostEightMebibytes) {
  test::TempDir tmp;
  const std::string exact = tmp.path() + "/exact";
  test::write_file(exact, std::string(kMaxPayloadBytes, 'a'));
  auto ok = with_file_data(put_of(exact));
  ASSERT_TRUE(ok);
  // The limit applies to the file's own bytes, not to the longer encoded text. Base64 turns each
  // started group of 3 bytes into 4 characters: 10 bytes give (10 + 2) / 3 * 4 = 16.
  EXPECT_EQ(ok->data.size(), (kMaxPayloadBytes + 2) / 3 * 4);

  const std::string over = tmp.path() + "/over";
  test::write_file(over, std::string(kMaxPayloadBytes + 1, 'a'));
  auto refused = with_file_data(put_of(over));
  ASSERT_FALSE(refused);
  // One byte over the limit is a parameter error with a hint, not the usage error of an unreadable
  // file.
  EXPECT_EQ(refused.error(),
            (RpcError{kInvalidParamsCode, "invalid_params", "at most 8 MB", "see `zc schema`"}));
  EXPECT_EQ(unreadable_file_error("a b", "why"), RpcError::app("usage", "cannot read a b: why"));
}

}  // namespace
}  // namespace zc::cli
