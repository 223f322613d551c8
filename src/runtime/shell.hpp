// This machine's shell: what a terminal started with neither argv nor a line runs, and what a
// kept terminal gets in place of a lost program.
#pragma once

#include <string>
#include <vector>

#include "settings/config.hpp"
#include "base/error.hpp"

namespace zc::runtime {

// The configured `shell` list unchanged, else the user's shell: SHELL of this process, else the
// passwd entry's, else /bin/sh. A configured list that is empty or whose first item is empty is a
// `config` error.
Result<std::vector<std::string>> shell_command(const settings::config::Config& config);

}  // namespace zc::runtime
