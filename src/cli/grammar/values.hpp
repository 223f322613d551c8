// The value checks of command-line arguments. Each gives the value or the reason it was refused;
// the parser puts the reason into its report.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cli/grammar/decl.hpp"

namespace zc::cli::grammar {

// key=value, split at the first "=": the key must not be empty, the value may be.
std::expected<std::pair<std::string, std::string>, std::string> parse_label(std::string_view text);
// A finite decimal number of seconds, 0 or more.
std::expected<double, std::string> parse_seconds(std::string_view text);
// Three dot-separated runs of the digits 0-9; the text itself is the value.
std::expected<std::string, std::string> parse_release(std::string_view text);
// An unsigned 64-bit decimal integer, an optional leading "+".
std::expected<uint64_t, std::string> parse_count(std::string_view text);

// The words a choice argument accepts, in the order they are listed; empty for other checks.
std::span<const std::string_view> choices(Check check);

// Those words as a list: "any, all".
std::string choice_list(Check check);

// Why `text` does not pass `check`, or nothing when it passes. A choice word outside the list has
// no reason of its own (empty): the report lists the possible values instead.
std::optional<std::string> refusal(Check check, std::string_view text);

}  // namespace zc::cli::grammar
