// The installed executable: whether a package manager owns it, where it is, and replacing it with
// a new build while programs started from it keep running.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zc::platform {

// The executable's real path as it was when the process started, recorded once by main: after a
// swap the kernel's own answer for a running process ends in " (deleted)".
void remember_executable(std::string path);
// The recorded path, or none when main recorded nothing.
std::optional<std::string> remembered_executable();

// "homebrew", "nix" or "mise" by what the path contains (the first hit in that order), else none.
std::optional<std::string> install_method_of(std::string_view path);
// The same for this process's executable (the recorded path, else the kernel's), canonicalised
// when it can be; none when no path can be had.
std::optional<std::string> installed_by();

// Why an install failed: the staged copy did not run or reported another version (nothing was
// touched then), or any other failure, whose text says what went wrong and, when a previous file
// could not be put back, where it is.
struct InstallFailure {
  bool does_not_run = false;
  std::string text;
};

// Runs a staged executable with --version; its version line or none.
using VersionOf = std::function<std::optional<std::string>(const std::string& exe)>;

// Puts the build `new_exe` in place of `installed_exe` (its real path), under `.update.lock` in its
// folder: the copy is staged beside it as "<target>.new-<pid>-<hex>" (0755, synced), must report
// `expected_version`, and then replaces the target by one rename, as does a "zc" or "zorvan-core"
// beside it that is a hard link of the target (a symbolic link is left alone: it follows the name).
// Until the last rename the previous file of each name is kept as an ".old-" link so a failure puts
// it back; the links go once every name is swapped. Side files of earlier runs are removed first.
std::expected<void, InstallFailure> install_files(const std::string& new_exe,
                                                  const std::string& installed_exe,
                                                  const std::string& expected_version,
                                                  const VersionOf& version_of);

// Whether a folder entry is a side file of an earlier install that the next one deletes: one of
// `names` (ASCII case ignored), ".", "old", "new" or "failed", "-", ASCII digits, "-" and exactly 32
// hexadecimal digits to the end. Keep names ("keep") are never deleted.
bool is_install_leftover(std::string_view entry, std::span<const std::string> names);

}  // namespace zc::platform
