// `zc file read|write|edit`: one call each; the texts made of their results.
#pragma once

#include <string>

#include "json/json.hpp"

namespace zc::cli::output {

// The line a partial read adds on standard error ("[zc] lines 3-10 of 10\n"), or nothing when the
// result holds the whole file.
std::string read_range_line(const json::Value& result);

// "wrote /abs/path (12 bytes)".
std::string wrote_text(const json::Value& result);
// "edited /abs/path".
std::string edited_text(const json::Value& result);

}  // namespace zc::cli::output
