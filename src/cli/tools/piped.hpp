// The bytes piped into zc for a command (`exec -i`, `file write`): refused before any core is
// contacted when nothing can be piped in or too much is.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zc::cli {

// Standard input read to its end. A terminal there is `usage` "nothing piped in"; more than 8 MiB
// is `invalid_params` "at most 8 MB piped in" (exactly 8 MiB is taken); a read error is `internal`.
// At most one byte past the limit is read.
Result<std::string> read_stdin_limited();

// The same of `fd`.
Result<std::string> read_piped(int fd);

}  // namespace zc::cli
