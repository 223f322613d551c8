// What the core types into terminals, and what it asks their holders about them.
#pragma once

#include "runtime/foreground.hpp"

namespace zc::run {

// The process the terminal's holder reports running in front, or -1 (no terminal, no link, or no
// answer within 1 s). The foreground poller asks the same question, so both share one query.
using runtime::holder_request;

}  // namespace zc::run
