// One terminal as text (get, kill, label, keep), the lists of terminals (ls) and of templates, and
// the params the terminal commands send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "json/json.hpp"

namespace zc::cli {

// The seven-line block of one terminal's public view (an eighth when its first message was not
// sent); no final line feed.
std::string print_get(const json::Value& terminal);

// "key=value" per label, in key order; a value that is not text prints as nothing.
std::vector<std::string> label_pairs(const json::Value& labels);

// The list text of a `terminal.list` answer at `width` characters (picker::kUnlimited: never
// narrowed); no final line feed.
std::string print_ls(const json::Value& answer, size_t width);
// The console's width for the list text; the text only reaches a terminal, so a piped stdout
// never narrows it.
size_t list_width();
// What `zc ls` prints for programs: the summaries of the answer's terminals and machines.
json::Value ls_json(const json::Value& answer);

// One line of the templates listing.
std::string template_line(const json::Value& template_info);
// The templates listing, or the note naming `templates_dir` when there are none.
std::string print_templates(const json::Value& result, std::string_view templates_dir);

// Params of terminal.list, terminal.label and terminal.keep. A label key written twice keeps its
// last value; "key=" sends the empty text, which removes the label.
json::Value list_params(const ListArgs& args);
json::Value label_params(const LabelArgs& args);
json::Value keep_params(const KeepArgs& args);
// Params of terminal.get, terminal.kill and terminal.rm (`caller` null when absent).
json::Value terminal_params(std::string terminal, OptText caller);

}  // namespace zc::cli
