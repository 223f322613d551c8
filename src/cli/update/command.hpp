// `zc update`: which build is wanted, when nothing needs to change, the protocol-generation guard,
// and the download folder that goes on every way out.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "settings/paths.hpp"
#include "cli/output.hpp"

namespace zc::cli {

// The protocol generation this build speaks.
inline constexpr uint32_t kProtocolGeneration = 1;

// The release whose list is fetched for `--version` X: X, except that without --force, when this
// build is not older than X, this build's own version number.
std::string update_fetch_version(bool force, const std::string& this_version, const std::string& wanted);

// The update's no-change step: the answer {now, release, updated: false} with `message`; a running
// core older than this build is restarted onto it ("; older core restarted (pid N), terminals kept").
Result<CommandOutput> server_status_restart(const settings::paths::Paths& paths, const std::string& release,
                                            std::string message);

}  // namespace zc::cli
