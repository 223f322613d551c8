// What a command hands back to main, and what every command's handler is given.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "settings/paths.hpp"
#include "json/json.hpp"

namespace zc::cli {

// A successful command's result: main prints `json` (compact, one line) in JSON mode, else `text`,
// each followed by a line feed.
struct CommandOutput {
  std::string text;
  json::Value json;
};

// Nothing to print (the command printed by itself or had nothing to say), an output, or an error.
using Answer = Result<std::optional<CommandOutput>>;

struct Context {
  settings::paths::Paths paths;
  bool json = false;           // JSON output: standard output is not a terminal, or --json
  bool explicit_json = false;  // --json was written
};

}  // namespace zc::cli
