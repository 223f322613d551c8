// A private folder for the file bodies and the few helpers their tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/base64.hpp"
#include "base/error.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/files.hpp"

namespace zc::tools::files::test {

using zc::test::TempDir;

// Gives each test its own temporary folder and wraps the calls under test, so that a test passes
// plain arguments and gets the Result back. Relative names become full paths through at(), and the
// job helpers take a path just as it is given. The two error builders make whole RpcError values,
// so a test can compare an error in one step.
inline RpcError app(std::string kind, std::string message, std::string hint) {
  return RpcError::app(std::move(kind), std::move(message), std::move(hint));
}
inline RpcError bad(std::string message) { return RpcError::invalid_params(std::move(message)); }

struct FilesTest : ::testing::Test {
  TempDir dir;

  std::string at(const std::string& rel) const { return dir / rel; }

  Result<api::FileReadResult> read_at(const std::string& path, std::optional<uint64_t> offset = std::nullopt,
                                      std::optional<uint64_t> limit = std::nullopt) const {
    ReadJob job;
    job.params.at.path = path;
    job.params.offset = offset;
    job.params.limit = limit;
    return read(job);
  }
  // Encodes the bytes itself, so a test of malformed base64 has to fill a WriteJob by hand.
  Result<api::FileResult> write_at(const std::string& path, const std::string& bytes) const {
    WriteJob job;
    job.params.at.path = path;
    job.params.data = api::encode_base64(bytes);
    return write(job);
  }
  Result<api::FileResult> edit_at(const std::string& path, std::vector<api::Edit> edits) const {
    EditJob job;
    job.params.at.path = path;
    job.params.edits = std::move(edits);
    return edit(job);
  }
  // The target is stored as given: a relative one is resolved from the link's own folder.
  void link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }
  // lstat looks at the link and not its target, so a dangling link counts too.
  bool is_link(const std::string& rel) const {
    struct stat st;
    return ::lstat(at(rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
};

}  // namespace zc::tools::files::test
