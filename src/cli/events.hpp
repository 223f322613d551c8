// `zc events`: the core's event stream followed live, one line per event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "json/json.hpp"

namespace zc::cli {

// The first line(s) of the stream: the subscribe result itself for a program, else the listing of
// the terminals it matched. No final line feed.
std::string events_head(const json::Value& result, bool json, size_t width);

// What a person is shown for one notification line: the line for an event or a "missed"; nothing
// for another method or a line that is not JSON. No final line feed.
std::optional<std::string> event_text(std::string_view line);

}  // namespace zc::cli
