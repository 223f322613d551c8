// What another program's output says: its first line, and the platform a machine names with
// `uname -sm` in the words release targets are made of.
#pragma once

#include <string>
#include <string_view>

namespace zc::cli::update {

// The first line of the bytes that is not blank, trimmed of Unicode white space (invalid UTF-8
// replaced; lines end at line feeds); empty when there is none.
std::string first_line(std::string_view bytes);

// The platform words of `uname -sm`: "Linux" is "linux", "Darwin" "macos", "MINGW…"/"MSYS…"
// "windows"; "x86_64"/"amd64" is "x86_64", "aarch64"/"arm64" "aarch64"; other words unchanged,
// a missing one "?".
std::string system_word(std::string_view uname_system);
std::string arch_word(std::string_view uname_machine);

// "linux x86_64" from what `uname -sm` printed: the first two words of its first line.
std::string platform_text(std::string_view uname_output);
// The release target of a platform text: its blank made a "-" ("linux-x86_64").
std::string target_of(std::string_view platform);

}  // namespace zc::cli::update
