// The size of the terminal a stream refers to.
#pragma once

#include <cstdint>
#include <optional>

namespace zc::platform {

// The number of columns of the terminal `fd` refers to; nothing when `fd` is not a terminal or
// the terminal does not know its size.
std::optional<uint16_t> terminal_columns(int fd);

}  // namespace zc::platform
