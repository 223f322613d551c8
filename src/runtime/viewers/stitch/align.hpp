// The text work of reading a full-screen program's history: comparing and splicing captures of its
// screen. Pure: no lock, no state, lists of texts in and out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zc::stitch {

// One screen's rows, top first, each padded with spaces to the width (Emulator::screen_lines).
using Capture = std::vector<std::string>;

// The rows trimmed of trailing white space, with a scroll bar drawn in the last column taken off.
std::vector<std::string> normalise_lines(const Capture& c);

// Whether two captures show one view: same row count, and at least 70 % of the non-blank rows agree.
bool same_view(const Capture& a, const Capture& b);

// How often each text occurs in the list.
std::unordered_map<std::string_view, uint64_t> count_lines(const std::vector<std::string>& lines);

enum class Alignment : uint8_t { Merged = 0, Unchanged = 1, Failed = 2 };

// Finds by how many rows `next` (the view after scrolling toward older lines) is shifted against
// `previous` and puts the newly shown rows on top of `history`; `history` is left alone unless the
// result is Merged.
Alignment align_and_merge(std::vector<std::string>& history, const Capture& previous, const Capture& next);

// The rows trimmed, the blank rows at the end dropped, joined with "\n" (no newline at the end).
std::string join_trimmed_lines(const std::vector<std::string>& lines);

}  // namespace zc::stitch
