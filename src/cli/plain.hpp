// `zc` alone: the picker over the live terminals with rows that start a new shell, then attach; or,
// with no console to pick on, the list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.hpp"
#include "cli/picker/rows.hpp"
#include "json/json.hpp"

namespace zc::cli {

// The list answer as a program gets it: with the `commands` to try next.
json::Value with_command_hints(json::Value list);

// The rows on top of the plain picker: a new shell here, then one per connected, kept machine.
std::vector<picker::Row> new_shell_rows(const json::Value& list);

// The `terminal.run` params of a new-shell row's target: "" starts `shell` (the core's default when
// none) in `cwd`; "+name" starts a shell on that machine, in its home.
json::Value new_shell_params(std::string_view target, const std::optional<std::string>& shell,
                             const std::optional<std::string>& cwd, const api::TextMap& env);

}  // namespace zc::cli
