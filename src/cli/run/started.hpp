// The answer of a run that is not printed as the program's text (--bg, or a written --json).
#pragma once

#include "cli/output.hpp"
#include "json/json.hpp"

namespace zc::cli {

// The started line, and the terminal's summary with the run's own first message, wait and output.
CommandOutput started_answer(const json::Value& result);

}  // namespace zc::cli
