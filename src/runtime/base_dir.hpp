// Where a request's relative paths start.
#pragma once

#include <optional>
#include <string>

namespace zc::runtime {

// The base folder, as display text (lossy UTF-8): a call forwarded by another core starts at the
// core's HOME (when set and valid UTF-8), any other at the core's current folder ("/" when that
// cannot be read); `cwd` is then joined on (an absolute one replaces the base). The folder is not
// checked.
std::string base_dir(bool from_core, const std::optional<std::string>& cwd);

// `path` taken from `base`: an absolute path replaces it.
std::string join_path(const std::string& base, const std::string& path);

}  // namespace zc::runtime
