// Text shown to a person: API fields made safe to print, and widths in characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zc::cli {

// `s` with every C0 control, DEL and C1 control replaced by U+FFFD (and invalid UTF-8 read
// lossily), so a label or a name cannot move the cursor or restyle the terminal it is printed on.
std::string shown(std::string_view s);

// The number of characters (Unicode scalar values) of `s`, without style sequences (ESC … "m").
size_t visible_width(std::string_view s);

// The number of characters of `s`, style sequences included.
size_t char_count(std::string_view s);

// `s` without its style sequences (ESC … "m").
std::string strip_styles(std::string_view s);

// The first `n` visible characters of `s`, with every style sequence up to its end kept, so a
// colour switched on before the cut is still switched off after it.
std::string truncate_visible(std::string_view s, size_t n);

}  // namespace zc::cli
