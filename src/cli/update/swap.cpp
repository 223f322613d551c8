/*
 * Replaces an installed program under a folder lock, so that each of its names holds either the
 * previous file or the new one. `install_files` clears old side files, stages a copy, has it
 * report its version, and only then touches the installed names. Each name is swapped by linking
 * its previous file aside and renaming the staged one over it. The `Entry` list records how far
 * each name got, and `roll_back` reads it to undo a swap that stopped halfway. One tag, made per
 * run, marks the side files, and `is_install_leftover` recognises that shape in a later run.
 */
#include "cli/update/swap.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dir.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/install.hpp"
#include "platform/lock_file.hpp"
#include "platform/process.hpp"

namespace zc::cli::update {

namespace {

constexpr auto kLockRetryEvery = std::chrono::milliseconds(100);
// The age of the wait is tested after each failed try, so the last error is returned once five
// seconds have passed.
constexpr auto kLockPatience = std::chrono::seconds(5);

// The names a swap replaces beside each other: the program's two names.
constexpr std::string_view kProgramNames[] = {"zorvan-core", "zc"};

InstallFailure failure(std::string text) {
  return InstallFailure{false, std::move(text)};
}
InstallFailure failure(const platform::SysError& e) {
  return failure(e.message());
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the folder's update lock, waiting out another install for a while. The lock holds until
// the descriptor is closed.
std::expected<platform::Fd, InstallFailure> take_lock(const std::string& folder) {
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    auto fd = platform::try_lock_exclusive(folder + "/.update.lock");
    if (fd) return std::move(*fd);
    // Only a lock held by someone else is worth waiting for; any other error is returned at once.
    if (fd.error() != std::errc::operation_would_block ||
        std::chrono::steady_clock::now() - first >= kLockPatience)
      return std::unexpected(failure(fd.error()));
    std::this_thread::sleep_for(kLockRetryEvery);
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// Call this only with the update lock held: the staged files and old links of a running install
// have the same kind of name and would be deleted too. Failures are ignored, as a file left behind
// is tried again by the next install.
void remove_leftovers(const std::string& folder, std::span<const std::string> names) {
  auto entries = platform::list_dir(folder);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries)
    if (!e.folder && is_install_leftover(e.name, names)) (void)platform::remove_file(folder + "/" + e.name);
}

// One name the install replaces: its staged new file and, once it is swapped, the link that keeps
// its previous file.
struct Entry {
  std::string target;
  std::string staged;
  // None when the name did not exist before the swap.
  std::optional<std::string> old;
  bool swapped = false;
};

// Takes the swapped entries back, last first, and deletes what was staged; the error names every
// previous file that could not go back.
InstallFailure roll_back(std::vector<Entry>& entries, const std::string& tag, InstallFailure cause) {
  std::vector<std::string> not_back;
  // Only swapped entries need undoing; the others still have their previous file under the target
  // name.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->swapped) continue;
    // Nothing stood here before, so there is nothing to restore. The new file is moved off the
    // name, and its ".failed-" name lets a later install delete it.
    if (!it->old) {
      (void)platform::rename_path(it->target, it->target + ".failed-" + tag);
      continue;
    }
    if (platform::rename_path(*it->old, it->target)) continue;
    // The previous file could not go back, so it gets a name that `is_install_leftover` does not
    // match. Left under ".old-", the next install would delete it.
    const std::string keep = it->target + ".keep-" + tag;
    (void)platform::rename_path(*it->old, keep);
    not_back.push_back(it->target + " (the previous one is " + keep + ")");
  }
  // A swapped entry's staged name is already gone, since the rename turned it into the target.
  for (const Entry& e : entries)
    if (!e.swapped) (void)platform::remove_file(e.staged);
  if (not_back.empty()) return cause;
  std::string text = cause.text + "; and could not put back ";
  for (size_t i = 0; i < not_back.size(); ++i) text += (i ? ", " : "") + not_back[i];
  return failure(std::move(text));
}

}  // namespace

// With the name "zc", an entry "zc.new-4121-" plus 32 hexadecimal digits matches: the name and
// ".new-" are cut off, four digits are counted, and the rest after the dash is 32 long. The tag
// built in `install_files` has to keep this shape, or its leftovers would stay for good.
bool is_install_leftover(std::string_view entry, std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (entry.size() <= name.size() || !equal_ascii_case(entry.substr(0, name.size()), name)) continue;
    std::string_view rest = entry.substr(name.size());
    bool kind = false;
    for (std::string_view k : {".old-", ".new-", ".failed-"}) {
      if (rest.size() > k.size() && equal_ascii_case(rest.substr(0, k.size()), k)) {
        rest.remove_prefix(k.size());
        kind = true;
        break;
      }
    }
    if (!kind) continue;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits >= rest.size() || rest[digits] != '-') continue;
    std::string_view hex = rest.substr(digits + 1);
    if (hex.size() == 32 && std::ranges::all_of(hex, is_hex)) return true;
  }
  return false;
}

std::expected<void, InstallFailure> install_files(const std::string& new_exe,
                                                  const std::string& installed_exe,
                                                  const std::string& expected_version,
                                                  const VersionOf& version_of) {
  const std::string folder = platform::parent_dir(installed_exe);
  if (folder.empty()) return std::unexpected(failure("no folder"));
  // `lock` has to live until the function returns, because the cleanup, the swaps and the roll
  // back all count on no other install working in this folder.
  auto lock = take_lock(folder);
  if (!lock) return std::unexpected(std::move(lock.error()));

  const std::string own = base_name(installed_exe);
  // The installed name comes first and matches `entries[0]`, so the sibling search below starts at
  // 1. For "zc" the list is "zc", "zorvan-core"; a program under some other name gets both added.
  std::vector<std::string> names{own};
  for (std::string_view n : kProgramNames)
    if (n != own) names.emplace_back(n);
  remove_leftovers(folder, names);

  const std::string tag = std::to_string(platform::current_pid()) + "-" + platform::random_hex();
  std::vector<Entry> entries{{installed_exe, installed_exe + ".new-" + tag, std::nullopt}};
  if (auto copied = platform::copy_executable(new_exe, entries[0].staged); !copied)
    return std::unexpected(failure(copied.error()));
  auto discard_staged = [&] {
    for (const Entry& e : entries) (void)platform::remove_file(e.staged);
  };

  // The staged copy is run, not `new_exe`, so the very file that will be renamed into place is
  // tested. No installed name has changed yet, and deleting the staged copy is enough to back out.
  auto reported = version_of(entries[0].staged);
  if (!reported || *reported != expected_version) {
    discard_staged();
    return std::unexpected(InstallFailure{true, "the staged copy reports another version"});
  }

  // The other name of the program follows the swap when it is the same file as the target; a
  // symbolic link follows the target's name by itself and a separate copy is not ours to replace.
  const std::optional<platform::FileId> target = platform::file_id(installed_exe, true);
  for (size_t i = 1; i < names.size() && target; ++i) {
    const std::string sibling = folder + "/" + names[i];
    const std::optional<platform::FileId> id = platform::file_id(sibling, false);
    // The same device and inode mean two names of one file. When the installed path does not
    // exist, `target` is none and no sibling is looked at.
    if (!id || !id->regular || id->device != target->device || id->inode != target->inode) continue;
    Entry e{sibling, sibling + ".new-" + tag, std::nullopt};
    // Linking to the first staged file rather than copying again keeps both names on one file
    // after the swap, so the next install finds them joined as well.
    if (auto linked = platform::hard_link(entries[0].staged, e.staged); !linked) {
      discard_staged();
      return std::unexpected(failure(linked.error()));
    }
    entries.push_back(std::move(e));
  }

  for (Entry& e : entries) {
    if (platform::entry_exists(e.target)) {
      // A second link keeps the previous file while the target name stays in place, so the name is
      // never missing: the rename below replaces it in one step.
      const std::string old = e.target + ".old-" + tag;
      if (auto kept = platform::hard_link(e.target, old); !kept)
        return std::unexpected(roll_back(entries, tag, failure(kept.error())));
      e.old = old;
    }
    if (auto renamed = platform::rename_path(e.staged, e.target); !renamed) {
      // `roll_back` skips entries that are not swapped, so this one's spare link is removed here.
      // The target still holds the previous file.
      if (e.old) (void)platform::remove_file(*e.old);
      return std::unexpected(roll_back(entries, tag, failure(renamed.error())));
    }
    // Set only after the rename has succeeded, since `roll_back` takes it to mean that the target
    // is the new file.
    e.swapped = true;
  }
  // The folder is synced while the old links still exist; they are deleted only afterwards. A link
  // that cannot be deleted does not fail the install, and the next run's cleanup picks it up.
  platform::sync_folder(folder);
  for (const Entry& e : entries)
    if (e.old) (void)platform::remove_file(*e.old);
  return {};
}

}  // namespace zc::cli::update
