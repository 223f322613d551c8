// The holder process (`zc hold --socket PATH`): it owns every pty, every program in one and the
// last 1 MiB of each program's output, serves one core link at a time over its socket, and starts a
// core when none has been linked for its grace period.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zc::holder {

// Runs the holder on `socket`; returns only with a start-up or accept-loop error.
Result<void> main(const std::string& socket);

}  // namespace zc::holder
