// The texts typed into a parent agent about its children. Everything a child controls (its error
// line, its screen, its name) is cleaned so the core's own tag is the only one the parent sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc::runtime {
struct Terminal;
}

namespace zc::tools::notes {

// A plain program that ended (not live, never reported status): its note ends with its last lines.
bool needs_tail(const runtime::Terminal& child);

// The last lines of a screen worth showing: at most 20 lines without controls (tab kept) of at most
// 300 characters each, blank ones skipped, oldest first. No text gives none.
std::vector<std::string> tail_lines(const std::optional<std::string>& screen);

// One note about `child`, which its parent knows as `address`. `screen` is read only for a child
// that `needs_tail`; absent means its screen could not be had.
std::string compose_note(const runtime::Terminal& child, std::string_view address,
                         const std::optional<std::string>& screen);

// A note text another core sent: every control but LF and TAB goes, so it cannot submit early or
// drive the parent.
std::string clean_received(std::string_view text);

// The notes of one delivery: one line feed between notes, nothing after the last.
std::string join_notes(const std::vector<std::string>& notes);

}  // namespace zc::tools::notes
