/*
 * Reads, writes and edits files for API requests, with paths resolved against a base folder. read
 * and edit load the whole file through the same checks: a regular file, within the size limit,
 * valid UTF-8. write and edit both end in write_file, which follows links, makes the parent folder
 * and replaces the file through a temporary one. Refusals come back as RpcError values, and an
 * edit reaches the disk only after all its matches have been checked.
 */
#include "tools/files/files.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <tuple>
#include <vector>

#include "api/base64.hpp"
#include "base/utf8.hpp"
#include "platform/file_ops.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "run/text_checks.hpp"
#include "runtime/base_dir.hpp"

namespace zc::tools::files {

namespace {

// For messages and replies only. File operations use the original bytes, since the lossy form may
// name a different file.
std::string display(std::string_view path) { return base::utf8_lossy(path); }

RpcError not_regular(std::string_view path) { return RpcError::invalid_params(display(path) + " is not a regular file"); }

// The request's NUL refusals come before anything reaches the system.
Result<std::string> full_path(const api::FileAt& at, bool from_core) {
  if (auto ok = run::check_text("path", at.path); !ok) return fail(std::move(ok.error()));
  if (at.cwd) {
    if (auto ok = run::check_text("cwd", *at.cwd); !ok) return fail(std::move(ok.error()));
  }
  return runtime::join_path(runtime::base_dir(from_core, at.cwd), at.path);
}

struct Loaded {
  // The path as requested, with links not yet followed; write_file follows them when an edit is
  // saved.
  std::string path;
  std::string text;
};

// The request's file and its text, with every check of a read.
Result<Loaded> load(const api::FileAt& at, bool from_core) {
  auto path = full_path(at, from_core);
  if (!path) return fail(std::move(path.error()));
  auto text = read_text(*path);
  if (!text) return fail(std::move(text.error()));
  return Loaded{std::move(*path), std::move(*text)};
}

// What a line costs in the reply: each byte JSON writes as a six-byte escape counts six.
uint64_t escaped_size(std::string_view line) {
  // Each byte is counted once here, so an escaped one adds the other five. The line "a" with its
  // line feed is 2 bytes and costs 7.
  uint64_t cost = line.size();
  for (unsigned char c : line) {
    if (c < 0x20 || c == '"' || c == '\\') cost += 5;
  }
  return cost;
}

// Where the line starting at `from` ends, its line feed included.
size_t line_end(std::string_view text, size_t from) {
  size_t lf = text.find('\n', from);
  // A last line without a line feed ends at the text's size, so a caller that keeps stepping stops
  // there.
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

bool is_root(std::string_view path) {
  // Matches "/" as well as "//"; an empty path is not the root.
  return !path.empty() && path.find_first_not_of('/') == std::string_view::npos;
}

// Symbolic links in the path's last component, followed at most kMaxLinks times; a relative target
// is taken from the link's folder.
std::string follow_links(std::string path) {
  // A path that can't be read as a link ends the walk, which covers ordinary files and files that
  // don't exist yet. The bound stops links that form a circle; the path reached by then is
  // returned.
  for (int i = 0; i < kMaxLinks; ++i) {
    auto target = platform::read_link(path);
    if (!target) break;
    path = runtime::join_path(platform::parent_dir(path), *target);
  }
  return path;
}

struct Match {
  // Byte offsets into the original text, with `end` just past the match.
  size_t start;
  size_t end;
  // The edit's place in the request, counted from 1. It survives the sorting, so errors and
  // replacements can find their edit again.
  size_t number;
};

// Occurrences of `needle` in `text`, overlapping ones included: the next search starts one
// character after the last match's start. The position is the first match's.
std::pair<size_t, size_t> find_occurrences(std::string_view text, std::string_view needle) {
  // Stepping by the needle's first character keeps each search on a character boundary. "aa" in
  // "aaa" is found at 0 and 1, so the count is 2 and the edit is ambiguous. The minimum of 1 keeps
  // the search moving forward.
  const size_t step = std::max<size_t>(1, base::utf8_step(needle, 0).len);
  size_t count = 0;
  size_t first = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + step)) {
    if (count++ == 0) first = at;
  }
  return {count, first};
}

}  // namespace

uint64_t count_lines(std::string_view text) {
  uint64_t n = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a line feed counts too: "a\nb" has 2 lines, "a\n" has 1 and an empty text
  // has 0.
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

RpcError io_error(std::string_view path, const platform::SysError& e) {
  // Only a plain ENOENT without further detail means the file is missing; with a detail, the full
  // message is kept.
  if (e.code == platform::SysErrc::os && e.err == ENOENT && e.detail.empty())
    return RpcError::app("not_found", "no file " + display(path), "check the path, or zc exec ls");
  return RpcError::app("io", display(path) + ": " + e.message(), "");
}

Result<std::string> read_text(const std::string& path) {
  auto kind = platform::entry_kind(path);
  if (!kind) return fail(io_error(path, kind.error()));
  if (*kind != platform::EntryKind::regular) return fail(not_regular(path));
  // One byte more than the limit is requested, so a file that is too large shows itself without
  // being read whole.
  auto bytes = platform::read_regular_prefix(path, kTextLimit + 1);
  if (!bytes) return fail(io_error(path, bytes.error()));
  // The read reports a file that isn't regular by returning no bytes. This matters because the
  // path may have changed since the kind was checked above.
  if (!*bytes) return fail(not_regular(path));
  if ((*bytes)->size() > kTextLimit) return fail(RpcError::invalid_params(display(path) + " is over 64 MB"));
  if (!base::is_valid_utf8(**bytes))
    return fail(RpcError::app("not_text", display(path) + " is not UTF-8 text", "for bytes: zc exec cat"));
  return std::move(**bytes);
}

Result<api::FileResult> write_file(const std::string& requested, std::string_view bytes) {
  // The link's target is replaced and the link itself stays. The reply names the path reached, not
  // the one requested.
  const std::string path = follow_links(requested);
  if (is_root(path)) return fail(RpcError::invalid_params("a file, not a folder"));
  // What is there must be a file to replace: a folder, a FIFO or a device is never swapped for one.
  if (auto kind = platform::entry_kind(path); kind && *kind != platform::EntryKind::regular)
    return fail(not_regular(path));
  const std::string folder = platform::parent_dir(path);
  if (!folder.empty()) {
    // Missing parent folders are made only after the checks on the target, so a refused write
    // doesn't create any.
    if (auto made = platform::create_user_dirs(folder); !made) return fail(io_error(folder, made.error()));
  }
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits beside its target, because a rename can't cross file systems. The
  // random part keeps two writes to the same file from sharing a name.
  const std::string temp = runtime::join_path(folder, "." + name + "." + platform::random_hex() + ".zc");
  if (auto done = platform::replace_file(path, temp, bytes); !done) return fail(io_error(path, done.error()));
  return api::FileResult{display(path), bytes.size()};
}

Result<api::FileReadResult> read(const ReadJob& job) {
  const auto& p = job.params;
  auto file = load(p.at, job.from_core);
  if (!file) return fail(std::move(file.error()));
  const uint64_t offset = p.offset.value_or(1);
  const uint64_t limit = p.limit.value_or(UINT64_MAX);
  const uint64_t total = count_lines(file->text);
  // Lines count from 1. Offset 1 is accepted even for an empty file, which then gives an empty
  // text; any other offset past the end is refused.
  if (offset == 0 || (offset > total && offset != 1))
    return fail(RpcError::invalid_params("offset " + std::to_string(offset) + ": the file has " +
                                         std::to_string(total) + " lines"));
  const std::string_view all = file->text;
  size_t at = 0;
  // Offset 3 steps over two lines, and offset 1 over none.
  for (uint64_t skipped = 1; skipped < offset; ++skipped) at = line_end(all, at);
  const size_t from = at;
  uint64_t given = 0;
  uint64_t spent = 0;
  while (given < limit && at < all.size()) {
    const size_t end = line_end(all, at);
    spent += escaped_size(all.substr(at, end - at));
    // The check comes before `at` moves, so a line that would pass the budget is left out whole
    // and the reply never ends in the middle of a line.
    if (spent > kReadBudget) break;
    at = end;
    ++given;
  }
  // Nothing given although lines were wanted and exist means the first line alone is over the
  // budget. An error is returned, since an empty reply would leave a caller asking for the same
  // line forever. A limit of 0 is no error.
  if (given == 0 && limit != 0 && offset <= total)
    return fail(RpcError::invalid_params("line " + std::to_string(offset) + " is over 8 MB"));
  // The third value is the last line given: offset 3 with 2 lines gives 4. With no lines it is
  // offset - 1, one before the start.
  return api::FileReadResult{std::string(all.substr(from, at - from)), offset, offset + given - 1, total};
}

Result<api::FileResult> write(const WriteJob& job) {
  const auto& p = job.params;
  auto path = full_path(p.at, job.from_core);
  if (!path) return fail(std::move(path.error()));
  auto bytes = api::decode_base64(p.data);
  if (!bytes) return fail(RpcError::invalid_params("data is not base64"));
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (bytes->size() > kWriteLimit) return fail(RpcError::invalid_params("at most 8 MB per write"));
  return write_file(*path, *bytes);
}

// All edits are matched against the text as loaded, not against each other's results, so their
// order in the request doesn't change the outcome. One failing edit refuses the whole request.
Result<api::FileResult> edit(const EditJob& job) {
  const auto& p = job.params;
  auto file = load(p.at, job.from_core);
  if (!file) return fail(std::move(file.error()));
  if (p.edits.empty()) return fail(RpcError::invalid_params("no edits"));

  std::vector<Match> matches;
  matches.reserve(p.edits.size());
  for (size_t i = 0; i < p.edits.size(); ++i) {
    const auto& e = p.edits[i];
    const size_t number = i + 1;
    const std::string label = p.edits.size() == 1 ? "the old text" : "edit " + std::to_string(number);
    // An empty old text would match everywhere, so it must be refused before the search.
    if (e.old_text.empty()) return fail(RpcError::invalid_params(label + ": old is empty"));
    auto [count, start] = find_occurrences(file->text, e.old_text);
    if (count == 0) return fail(RpcError::app("edit_failed", label + " is not in the file", "read it again: exact text"));
    if (count > 1)
      return fail(RpcError::app("edit_failed", label + " is in the file " + std::to_string(count) + " times",
                                "add lines around it"));
    matches.push_back({start, start + e.old_text.size(), number});
  }
  // Sorting by start lets the overlap check compare neighbours only, and lets the new text be
  // built in one pass from front to back.
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return std::tie(a.start, a.end, a.number) < std::tie(b.start, b.end, b.number);
  });
  for (size_t i = 1; i < matches.size(); ++i) {
    // Edits that merely touch are allowed: [0,3) and [3,5) pass, [0,3) and [2,5) don't. Two edits
    // with the same old text have the same range, so they are refused here.
    if (matches[i].start < matches[i - 1].end)
      return fail(RpcError::app("edit_failed",
                                "edits " + std::to_string(matches[i - 1].number) + " and " +
                                    std::to_string(matches[i].number) + " overlap",
                                "make them one edit"));
  }

  const std::string_view old = file->text;
  std::string out;
  out.reserve(old.size());
  // Marks how much of the old text has been dealt with. For "one two" with one to 1 and two to 2,
  // it goes from 0 to 3 to 7, and the output grows from "1" to "1 2".
  size_t copied = 0;
  for (const auto& m : matches) {
    out.append(old.substr(copied, m.start - copied));
    out.append(p.edits[m.number - 1].new_text);
    copied = m.end;
  }
  // Adds what follows the last match; this is empty when that match ends the file.
  out.append(old.substr(copied));
  return write_file(file->path, out);
}

}  // namespace zc::tools::files
