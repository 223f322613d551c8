// The terminal picker: a full-screen list in the person's terminal from which one live terminal is
// chosen (or, for plain `zc`, a new shell).
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/output.hpp"

namespace zc::cli::attach {

struct PickerChoice {
  std::string target;  // the chosen terminal's address; empty with `new_shell`
  bool new_shell = false;
};

// Shows the picker on the console with `prompt` (e.g. "which terminal?") over the live terminals;
// nothing when the person left it (Esc, Ctrl+C: the caller exits 130). `offer_new` adds the "new"
// entry of plain `zc`.
Result<std::optional<PickerChoice>> pick_terminal(const Context& ctx, const std::string& prompt, bool offer_new);

}  // namespace zc::cli::attach
