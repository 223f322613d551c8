// The core lock: one core per state folder. The lock lives exactly as long as the open file, so a
// core that crashed never blocks the next one, and a core that finds the lock taken leaves
// without a word: the running core already serves that folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/fd.hpp"

namespace zc::server {

// The lock attempt on an open core.lock: 0, or the errno it failed with.
using LockCall = std::function<int(int fd)>;

// Opens core.lock at `lock_path` and locks its first byte. Another core holding it gives none
// (the file is closed unchanged); any other failure of the lock is the start's failure. With the
// lock, the file is truncated and holds exactly `socket_path` afterwards. The open file comes
// back: keep it for the life of the core.
Result<std::optional<platform::Fd>> take_core_lock(const std::string& lock_path, std::string_view socket_path,
                                                   const LockCall& lock);
Result<std::optional<platform::Fd>> take_core_lock(const std::string& lock_path, std::string_view socket_path);

}  // namespace zc::server
