// What a parse gives instead of a command: help, the version, or a report of what is wrong. Kept
// apart from the parsed records so the parser's own files stay light to compile.
#pragma once

#include <cstdint>
#include <string>

namespace zc::cli::grammar {

struct ParseError {
  enum class Kind : uint8_t {
    help,     // --help/-h where the grammar takes it: `report` is the help text, exit 0
    version,  // --version/-V: `report` is "zc 0.1.18\n", exit 0
    error,    // any other failure: exit 2
  };
  Kind kind = Kind::error;
  // The parser's own report as a person at a terminal sees it ("error: …", tips, "Usage: …",
  // "For more information, try '--help'."), styles included when `styled` was asked for.
  std::string report;
};

}  // namespace zc::cli::grammar
