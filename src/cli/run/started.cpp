/*
 * Pairs the started line with a JSON record: the terminal's summary plus whichever of three
 * run-specific members the result holds.
 */
#include "cli/run/started.hpp"

#include "cli/run/output.hpp"
#include "cli/summary.hpp"

namespace zc::cli {

CommandOutput started_answer(const json::Value& result) {
  json::Value record = terminal_summary(result);
  for (const char* key : {"first_message", "wait", "output"})
    if (const json::Value* v = result.find(key)) record.set(key, *v);
  return CommandOutput{output::started_text(result), std::move(record)};
}

}  // namespace zc::cli
