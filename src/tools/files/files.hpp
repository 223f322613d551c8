// The file methods' bodies: reading a text file or some of its lines, replacing a file whole, and
// exact-text edits made all or none. Each runs synchronously on a blocking-pool thread, keeps no
// state and takes no lock; a relative path starts at the base folder of the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "base/error.hpp"
#include "platform/error.hpp"

namespace zc::tools::files {

inline constexpr uint64_t kTextLimit = uint64_t{64} << 20;   // a file read or edited
inline constexpr uint64_t kWriteLimit = uint64_t{8} << 20;   // decoded `data` of one write
inline constexpr uint64_t kReadBudget = uint64_t{8} << 20;   // JSON-escaped lines of one read
inline constexpr int kMaxLinks = 40;                         // links followed by a write

struct ReadJob {
  api::FileReadParams params;
  bool from_core = false;
};
struct WriteJob {
  api::FileWriteParams params;
  bool from_core = false;
};
struct EditJob {
  api::FileEditParams params;
  bool from_core = false;
};

// Line feeds, plus one for a non-empty rest after the last: "" 0, "\n" 1, "a\nb" and "a\nb\n" 2.
uint64_t count_lines(std::string_view text);

// A missing file is not_found "no file {path}"; any other failure io "{path}: {system text}".
RpcError io_error(std::string_view path, const platform::SysError& e);

// A regular file's bytes as UTF-8 text (at most 64 MiB), unchanged.
Result<std::string> read_text(const std::string& path);

// Replaces the file whole (links followed, missing folders made); `path` in the result is the
// target after links.
Result<api::FileResult> write_file(const std::string& path, std::string_view bytes);

Result<api::FileReadResult> read(const ReadJob& job);
Result<api::FileResult> write(const WriteJob& job);
Result<api::FileResult> edit(const EditJob& job);

}  // namespace zc::tools::files
