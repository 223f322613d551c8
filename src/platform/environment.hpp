// What a client reads of the process it runs in: its environment block, its working folder as
// the kernel keeps it, and the final form of a path.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zc::platform {

// Every entry of this process's environment in block order, split at the first "=", as bytes.
// An entry without "=" is skipped.
std::vector<std::pair<std::string, std::string>> environment_entries();

// The value of one environment variable as bytes; none when it is unset.
std::optional<std::string> env_value(const char* name);

// This process's working folder as bytes; none when it cannot be read (removed, or too long).
std::optional<std::string> working_dir_bytes();

// The absolute, link-resolved form of `path`; none when some part of it does not exist or cannot
// be searched.
std::optional<std::string> canonical_path(const std::string& path);

}  // namespace zc::platform
