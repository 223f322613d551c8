/*
 * Picks the shell's command line from the first source that has one; a configured list that cannot
 * be used ends in an error and does not fall through to the user's shell.
 */
#include "runtime/shell.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "platform/identity.hpp"

namespace zc::runtime {

Result<std::vector<std::string>> shell_command(const settings::config::Config& config) {
  if (config.shell) {
    if (config.shell->empty() || config.shell->front().empty()) {
      return fail(RpcError::app("config", "shell: give an executable and optional arguments, like [\"nu\"]",
                                settings::config::kConfigHint));
    }
    return *config.shell;
  }
  // An unset, empty or non-UTF-8 value is passed over for the account's entry.
  if (const char* shell = std::getenv("SHELL"); shell && *shell && base::is_valid_utf8(shell)) {
    return std::vector<std::string>{shell};
  }
  if (std::string shell = platform::current_user().shell; !shell.empty()) return std::vector<std::string>{shell};
  return std::vector<std::string>{"/bin/sh"};
}

}  // namespace zc::runtime
