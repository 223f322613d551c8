// The last output of a process that ends with a status of its own right after it (a waited run
// ends with its program's): a reader that has gone costs the text, never the status.
#pragma once

#include <string_view>

namespace zc::platform {

// Writes every byte it can to `fd` with SIGPIPE ignored from now on; a failure is dropped.
void write_last(int fd, std::string_view bytes);

}  // namespace zc::platform
