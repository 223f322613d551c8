// The picker's state, what it draws and how it answers keys; the console is the session's.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/picker/keys.hpp"
#include "cli/picker/rows.hpp"

namespace zc::cli::picker {

inline constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l";  // alternate screen, no cursor
inline constexpr std::string_view kLeaveScreen = "\x1b[?25h\x1b[?1049l";

struct ScreenSize {
  size_t cols = 80;
  size_t rows = 24;
};

struct State {
  std::string filter;
  size_t view = 0;
  size_t selection = 0;
  size_t scroll = 0;
  std::set<size_t> expanded;  // rows of the current view whose hidden children show
};

// The rows of the current view under the current filter, the selection kept on one of them.
struct Shown {
  std::vector<size_t> visible;  // the filter's rows, in view order
  std::vector<Entry> rows;      // as drawn, tree order
};
Shown shown_rows(const std::vector<View>& views, State& state);

// The whole screen for this pass: title, prompt, rule, the rows that fit from the scroll position
// on (the scroll moved to keep the selection in sight), and the footer on the last line.
std::string screen_text(std::string_view title, const std::vector<View>& views, State& state,
                        const Shown& shown, ScreenSize size);

// What a key leaves the picker with.
struct Outcome {
  std::optional<std::string> chosen;  // the row's target; nothing when the person cancelled
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Acts on one key; an outcome ends the picker.
std::optional<Outcome> act(const std::vector<View>& views, State& state, const Key& key);

}  // namespace zc::cli::picker
