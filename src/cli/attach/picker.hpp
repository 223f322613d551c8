// The terminal picker: a full-screen list in the person's terminal from which one terminal is
// chosen (or, for plain `zc`, a row that starts a new shell).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/picker/rows.hpp"
#include "cli/picker/screen.hpp"

namespace zc::cli::attach {

// What the picker needs of the person's terminal; the session owns raw mode around it.
class PickerConsole {
 public:
  virtual ~PickerConsole() = default;
  virtual void write(std::string_view bytes) = 0;
  // What was typed within `ms` (possibly nothing), or nothing at all once the input has ended.
  virtual std::optional<std::string> read(int ms) = 0;
  virtual picker::ScreenSize size() = 0;
  // A control signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) asked the client to end.
  virtual bool control_seen() = 0;
};

// Runs the picker on `console` over `views` (at least one) under `title`: the chosen row's target,
// or nothing when the person left (Esc, Ctrl+C, the end of input, a control signal). The screen is
// written only when it changed, and the alternate screen is left on every way out.
std::optional<std::string> run_picker(PickerConsole& console, std::string_view title,
                                      const std::vector<picker::View>& views);

// The same on the process's own terminal, in raw mode for as long as it runs.
std::optional<std::string> pick_terminal(std::string_view title, const std::vector<picker::View>& views);

}  // namespace zc::cli::attach
