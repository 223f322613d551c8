// Version lines ("zc 0.1.18"): this build's, a build's as it reports it, and their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc::cli::update {

// This build's version line, what `--version` prints: "zc 0.1.18".
std::string current_version_text();

// The numbers of a version line: "zc " and one to three unsigned numbers separated by "." or "-"
// (each may carry one leading "+"); what follows the third separator is never looked at. None
// when the text is not a version line.
std::optional<std::vector<uint64_t>> parse_version_text(std::string_view text);

// Whether `a` is an older version than `b`, number by number; a shorter list that is a prefix of
// the other is older. False when either is not a version line.
bool is_older(std::string_view a, std::string_view b);

// The version line a build prints for `--version` (trimmed), when it runs, ends with 0 and prints
// a text beginning "zc "; none otherwise.
std::optional<std::string> binary_version(const std::string& exe);

// The trimmed text a program printed: invalid UTF-8 replaced, Unicode white space cut at both ends.
std::string trimmed_output(std::string_view bytes);

}  // namespace zc::cli::update
