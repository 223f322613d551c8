// What `zc run` asks of the core: the working folder, the part of the caller's environment that
// describes its terminal, the shell-line rule, and the params object of `terminal.run`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types.hpp"
#include "cli/command.hpp"
#include "json/json.hpp"

namespace zc::cli {

// The caller's working folder as text: `PWD` when it names the same folder as the process's own
// (so a folder reached through a link keeps the name the person sees), else the process's.
std::optional<std::string> current_dir();

// `path` made absolute against `current_dir` (absent: the current folder itself).
std::optional<std::string> resolve_path(const std::optional<std::string>& path);
// `path` joined onto `base`: an absolute path replaces it, a relative one follows a "/".
std::string join_path(std::string_view base, std::string_view path);

// Whether a variable is one of those that tell a new terminal what it is displayed in.
bool is_terminal_variable(std::string_view name);
// Those variables of an environment block, by name (the later of two entries wins); values are
// read as text with invalid sequences replaced.
api::TextMap terminal_variables(std::span<const std::pair<std::string, std::string>> entries);
// The same of this process's environment.
api::TextMap capture_environment();

// The one word that must run as a shell line: the only word given, holding white space or a
// shell sign. Nothing otherwise: several words are never joined.
std::optional<std::string> needs_shell(std::span<const std::string> words);

// The working folder `zc run` sends: without --on, --cwd resolved here (the current folder when
// left out); with --on, --cwd as typed, for the other machine to resolve from its home.
std::optional<std::string> run_cwd(const RunArgs& args);

// The request of a run: the shell-line rule applied, `wait` from --bg, `die_with_parent` from
// --outlive-parent, the labels folded (the last value of a key wins).
api::RunParams run_request(const RunArgs& args, std::optional<std::string> cwd, api::TextMap env,
                           std::string caller);

// The params object of `terminal.run`.
json::Value to_value(const api::RunParams& p);

}  // namespace zc::cli
