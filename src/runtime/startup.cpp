/*
 * Matches socket paths against a holder's by their text, picks the live terminals missing from a
 * set, and clears exec markers on a detached thread. Listing a folder uses the same matcher that
 * tests a single path, so the two agree on what belongs to a holder. The sweep checks and lists
 * its folder on the caller's thread and hands the entries over. It takes its place in the shared
 * count before that thread exists.
 */
#include "runtime/startup.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "platform/dir.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "platform/proc.hpp"
#include "runtime/persistence.hpp"
#include "platform/stdio.hpp"

namespace zc::runtime {
namespace {

constexpr std::string_view kSock = ".sock";
constexpr size_t kInstanceHex = 8;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// True for empty text as well, so callers settle the length first.
bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A scope token as execs markers are named: "0-" and 32 lowercase hex digits.
bool is_scope_token(std::string_view name) {
  // 34 is the two characters of "0-" plus 32 digits; testing the size first keeps substr(2) in
  // range.
  return name.size() == 34 && name.substr(0, 2) == "0-" && lower_hex(name.substr(2));
}

}  // namespace

bool is_holder_pipe_candidate(std::string_view path, std::string_view holder_socket) {
  const std::string text = base::utf8_lossy(path);
  const std::string base = base::utf8_lossy(holder_socket);
  if (text == base) return true;
  std::string_view stem = base;
  if (stem.size() > kSock.size() && ends_with(stem, kSock)) stem.remove_suffix(kSock.size());
  const std::string prefix = std::string(stem) + ".";
  // With holder socket "/run/h.sock" the prefix is "/run/h.", so an instance such as
  // "/run/h.0123abcd.sock" must be 7 + 8 + 5 = 20 characters long. The exact length makes prefix,
  // digits and tail cover the whole text without overlapping.
  if (text.size() != prefix.size() + kInstanceHex + kSock.size()) return false;
  std::string_view v = text;
  return v.starts_with(prefix) && ends_with(v, kSock) && lower_hex(v.substr(prefix.size(), kInstanceHex));
}

std::vector<std::string> holder_pipe_candidates(const std::string& holder_socket) {
  const std::string dir = platform::parent_dir(holder_socket);
  // A holder socket given without a folder is looked for in the current one, yet join leaves the
  // names bare, so they still compare equal to it.
  auto entries = platform::list_dir(dir.empty() ? "." : dir);
  if (!entries) return {};
  std::vector<std::pair<std::string, std::string>> kept;  // (name, path)
  for (auto& e : *entries) {
    std::string path = join(dir, e.name);
    if (is_holder_pipe_candidate(path, holder_socket)) kept.emplace_back(std::move(e.name), std::move(path));
  }
  // One folder: ordering the names orders the paths.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

std::vector<uint32_t> unheld_live_terminals(const std::map<uint32_t, Terminal>& terminals,
                                            const std::set<uint32_t>& held) {
  std::vector<uint32_t> out;
  for (const auto& [id, t] : terminals)
    if (t.live() && !held.contains(id)) out.push_back(id);
  return out;
}

std::atomic<uint32_t>& running_execs() {
  static std::atomic<uint32_t> count{0};
  return count;
}

void sweep_execs_dir(const std::string& state_dir) {
  const std::string dir = join(state_dir, "execs");
  // A link in the folder's place would have us delete another folder's files.
  if (auto ours = platform::check_own_dir(dir); !ours) {
    // A missing folder is ordinary and passes silently; other refusals are logged, and nothing is
    // deleted.
    if (ours.error().err != ENOENT) platform::log_line("core: not sweeping " + dir + ": " + ours.error().message());
    return;
  }
  auto entries = platform::list_dir(dir);
  if (!entries || entries->empty()) return;
  std::vector<platform::DirEntry> found = std::move(*entries);
  // Counted here and not in the thread, so the sweep already has its place when this function
  // returns.
  running_execs().fetch_add(1);
  struct Place {
    ~Place() { running_execs().fetch_sub(1); }
  };
  // The thread outlives this call, so it owns its copy of the path and the entries.
  auto sweep = [dir, found = std::move(found)] {
    Place place;
    for (const auto& e : found) {
      // A command an earlier core left running would outlive its marker: end what carries its
      // token first.
      if (!e.folder && is_scope_token(e.name)) platform::end_session(0, e.name);
      (void)platform::remove_file(join(dir, e.name));
    }
  };
  try {
    std::thread(std::move(sweep)).detach();
  } catch (const std::system_error&) {
    // The lambda never ran, so its place was not given back.
    running_execs().fetch_sub(1);
  }
}

}  // namespace zc::runtime
