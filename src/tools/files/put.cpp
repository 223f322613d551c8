/*
 * Checks and decodes base64 data for a live terminal, then stores it as a new file in that
 * terminal's folder and answers with the path and the decoded size. No folder is made and no file
 * written until both the data and the target have passed. The writing step cleans the name once,
 * then tries numbered variants until one can be created, so the folder's contents decide which
 * names are taken.
 */
#include "tools/files/put.hpp"

#include <algorithm>
#include <cerrno>

#include "api/base64.hpp"
#include "base/utf8.hpp"
#include "platform/file_ops.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "runtime/read.hpp"
#include "runtime/runtime.hpp"

namespace zc::tools::files {

namespace {

bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

RpcError too_large() { return RpcError::invalid_params("at most 8 MB per put"); }

}  // namespace

std::string clean_put_name(std::string_view name) {
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (kept_as_is(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A character outside ASCII is one "_", however many bytes it takes.
    out.push_back('_');
    // The floor of one byte keeps the loop moving even if a step has length 0.
    i += std::max<size_t>(1, base::utf8_step(name, i).len);
  }
  // For a name of dots alone the search gives npos, which erases everything: ".." ends as "file",
  // as does a path ending in a separator.
  out.erase(0, out.find_first_not_of('.'));
  if (out.empty()) out = "file";
  return out;
}

std::string put_candidate(std::string_view cleaned, uint64_t attempt) {
  if (attempt <= 1) return std::string(cleaned);
  // Only the last dot splits: at attempt 2 "a.tar.gz" gives "a.tar-2.gz" and "notes" gives
  // "notes-2".
  const size_t dot = cleaned.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? cleaned : cleaned.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : cleaned.substr(dot);
  return std::string(stem) + "-" + std::to_string(attempt) + std::string(ext);
}

platform::SysResult<std::string> write_put_file(const std::string& state_dir, uint32_t id, std::string_view name,
                                                std::string_view bytes) {
  // Both folders must be ours: a link planted in the place of either is refused, never followed.
  const std::string folder = runtime::terminal_files_dir(state_dir, id);
  for (const std::string& dir : {platform::parent_dir(folder), folder}) {
    if (auto made = platform::ensure_own_dir(dir); !made)
      return std::unexpected(platform::naming_refusal(dir, std::move(made.error())));
  }
  const std::string cleaned = clean_put_name(name);
  for (uint64_t attempt = 1;; ++attempt) {
    std::string path = folder + "/" + put_candidate(cleaned, attempt);
    auto written = platform::write_new_file(path, bytes);
    if (written) return path;
    // Only a taken name moves on to the next number. The loop has no upper bound, so retrying
    // another failure, such as a full disk, could go on forever.
    if (written.error() == std::errc::file_exists) continue;
    return std::unexpected(written.error());
  }
}

Result<api::PutResult> put(runtime::Runtime& rt, const api::PutParams& p) {
  // The data is checked before the target, and its size before any decoding.
  if (p.data.size() >= kPutTextLimit) return fail(too_large());
  auto bytes = api::decode_base64(p.data);
  if (!bytes) return fail(RpcError::invalid_params("data is not base64"));
  // The text limit alone is not exact: 11,184,812 characters pass it and can decode to 8,388,609
  // bytes, one over the limit.
  if (bytes->size() > kPutLimit) return fail(too_large());
  auto id = runtime::resolve_own_target(rt, p.terminal);
  if (!id) return fail(std::move(id.error()));
  auto record = runtime::clone_terminal(rt, *id);
  if (!record) return fail(std::move(record.error()));
  if (!record->live())
    return fail(RpcError::app("finished", record->address + " has finished", "nothing there to read it"));
  auto path = write_put_file(rt.paths.state_dir, *id, p.name, *bytes);
  if (!path) return fail(RpcError::internal("cannot write the file: " + path.error().message()));
  return api::PutResult{base::utf8_lossy(*path), bytes->size()};
}

}  // namespace zc::tools::files
