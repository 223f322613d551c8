// Message tags: a text one agent types into another is wrapped so the reader knows who wrote it.
// Tagged texts are cleaned first, so the core's own tag is the only one the reader sees and no
// control byte drives the receiving program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/tag_text.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::run {

using base::clean_tagged_text;

// The same, and the `from` text also loses '"', '<' and '>'.
std::string clean_from(std::string_view from);

// <zc from="FROM">TEXT</zc>, both cleaned.
std::string plain_tag(std::string_view from, std::string_view text);

// <zc from="FROM" reach="zc send SENDER when done or stuck">TEXT</zc>, from and text cleaned.
std::string reach_tag(std::string_view from, std::string_view sender, std::string_view text);

// The text to type into `target`: tagged when both sides are agents that reported status (or the
// caller is a terminal on another machine and the target reported) and notes are on; the text
// unchanged otherwise. `reach` (a template's first message) adds where to answer.
std::string tag_message(runtime::Runtime& rt, const std::optional<std::string>& caller, uint32_t target,
                        std::string text, bool reach);

}  // namespace zc::run
