// What is piped into this process, read whole but never past a bound, so a command can refuse an
// input that is too large without holding all of it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace zc::platform {

inline constexpr int kStdin = 0;

// The bytes of `fd` up to its end, but at most `most` of them (an interrupted read is retried).
// Blocks until the writer closes its end or `most` bytes have come.
SysResult<std::string> read_at_most(int fd, uint64_t most);

}  // namespace zc::platform
