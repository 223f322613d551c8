// Replacing the installed executable with a new build while programs started from it keep running:
// the staged copy, the swap of every name of the program, and the way back when a step fails.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zc::cli::update {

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

}  // namespace zc::cli::update
