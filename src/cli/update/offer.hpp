// The install that `zc machine add` offers when the machine has no zc, or one too old to talk to,
// and the install of `zc machine update`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "remote/line.hpp"

namespace zc::cli::update {

// What the offer needs of the process: whether stdin and stderr are both terminals, a writer of
// stderr, and a reader of one line of stdin (none at the end of input; an error when it fails).
struct OfferConsole {
  bool terminals = false;
  std::function<void(std::string_view)> write_err;
  std::function<Result<std::optional<std::string>>()> read_line;
};

// The console of this process.
OfferConsole process_console();

// The install function (the real one, or a test's).
using Installer = std::function<Result<std::string>(const machines::Transport&, const std::optional<std::string>&)>;

// After a failed `machine.add`: none when the error stands (not a missing or too old zc, no
// terminal and no `install`, or the person said no); else the install's outcome — the version
// line now there, after "{reach} now has {version}" went to stderr.
Result<std::optional<std::string>> offer_install(const RpcError& add_error, const machines::Transport& reach,
                                                 const std::optional<std::string>& session, bool install,
                                                 OfferConsole& console, const Installer& installer);

}  // namespace zc::cli::update
