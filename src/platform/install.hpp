// Whether the running executable belongs to a package manager, which then updates it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zc::platform {

// "homebrew", "nix" or "mise" by what the path contains (the first hit in that order), else none.
std::optional<std::string> install_method_of(std::string_view path);
// The same for this process's executable, canonicalised; none when its path cannot be read.
std::optional<std::string> installed_by();

}  // namespace zc::platform
