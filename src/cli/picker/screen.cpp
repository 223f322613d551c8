/*
 * Draws the picker as one string of terminal escapes and changes its state in answer to keys. A
 * pass starts with shown_rows, which filters the current view, arranges it as a tree and pulls the
 * selection back into range; screen_text then moves the scroll and draws those same rows. act may
 * leave the selection past the end, so shown_rows has to run again before the next drawing.
 */
#include "cli/picker/screen.hpp"

#include <algorithm>

#include "cli/picker/filter.hpp"
#include "cli/text.hpp"

namespace zc::cli::picker {

namespace {

constexpr std::string_view kPointer = "\x1b[36m\u203A\x1b[39m";  // a cyan ›
constexpr std::string_view kSelectedBar = "\x1b[48;5;237m";      // dark grey across the line
constexpr std::string_view kFooter = "\u2191\u2193 move   enter choose   tab sort   esc quit";

std::string dim(std::string_view s) {
  return "\x1b[2m" + std::string(s) + "\x1b[22m";
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Stops at zero, because a size_t would wrap to a huge value on a console smaller than the fixed
// parts.
size_t minus(size_t a, size_t b) {
  return a > b ? a - b : 0;
}

}  // namespace

Shown shown_rows(const std::vector<View>& views, State& state) {
  const View& view = views[state.view];
  Shown out;
  out.visible = filter_entries(view.rows, state.filter);
  // Folding is for browsing: a typed filter shows every match under its parent.
  out.rows = build_rows(view.rows, out.visible, state.filter.empty() ? &state.expanded : nullptr);
  state.selection = out.rows.empty() ? 0 : std::min(state.selection, out.rows.size() - 1);
  return out;
}

std::string screen_text(std::string_view title, const std::vector<View>& views, State& state,
                        const Shown& shown, ScreenSize size) {
  const View& view = views[state.view];
  const size_t height = std::max<size_t>(minus(size.rows, 4), 1);
  // The scroll never passes the selection and never leaves it below the last line. With height 20
  // and selection 25, a scroll of 0 becomes 26 - 20 = 6, so rows 6 to 25 show.
  state.scroll = std::max(std::min(state.scroll, state.selection), minus(state.selection + 1, height));
  const size_t width = minus(size.cols, 2);
  const std::vector<std::string> texts = order_rows(view.rows, shown.rows, width);

  std::string s = "\x1b[H\x1b[2J \x1b[1m" + std::string(title) + "\x1b[22m\r\n";

  const std::string header =
      view.label + "  " + std::to_string(shown.visible.size()) + "/" + std::to_string(view.rows.size());
  s += " " + std::string(kPointer) + " " + state.filter + "\u258F";
  // The pointer with its spaces and the bar after the filter take 4 columns, and 2 more stay free
  // at the right edge.
  s.append(minus(size.cols, char_count(state.filter) + char_count(header) + 6), ' ');
  s += dim(header) + "\r\n";
  s += dim(repeat("\u2500", size.cols)) + "\r\n";

  // Title, prompt, rule and footer take four lines; the check also keeps size.rows - 4 from
  // wrapping.
  if (size.rows >= 4) {
    const size_t end = std::min(texts.size(), state.scroll + (size.rows - 4));
    for (size_t i = state.scroll; i < end; ++i) {
      const std::string text = truncate_visible(texts[i], width);
      if (i == state.selection) {
        // The row's own styles go, so nothing in it can interrupt the bar, and the padding carries
        // the bar to the last column.
        const std::string plain = strip_styles(text);
        s += std::string(kSelectedBar) + std::string(kPointer) + " " + plain;
        s.append(minus(size.cols, char_count(plain) + 2), ' ');
        s += "\x1b[0m\r\n";
      } else {
        s += "  " + text + "\r\n";
      }
    }
  }
  s += "\x1b[" + std::to_string(size.rows) + ";1H " + dim(kFooter);
  return s;
}

std::optional<Outcome> act(const std::vector<View>& views, State& state, const Key& key) {
  switch (key.kind) {
    case Key::choose: {
      // Clamps the selection first, since earlier keys may have moved it past the end or shortened
      // the list.
      const Shown shown = shown_rows(views, state);
      if (shown.rows.empty()) return Outcome{};
      const Entry& at = shown.rows[state.selection];
      if (!at.more) return Outcome{views[state.view].rows[at.row].target};
      state.expanded.insert(at.row);
      return std::nullopt;
    }
    case Key::cancel:
      return Outcome{};
    case Key::up:
      if (state.selection > 0) --state.selection;
      return std::nullopt;
    case Key::down:
      ++state.selection;
      return std::nullopt;
    case Key::erase:
      // The last character, not the last byte.
      while (!state.filter.empty()) {
        // UTF-8 continuation bytes have the top bits 10. For é, stored as C3 A9, A9 goes and the
        // loop continues, then C3 goes and ends it.
        const bool lead = (static_cast<unsigned char>(state.filter.back()) & 0xC0) != 0x80;
        state.filter.pop_back();
        if (lead) break;
      }
      return std::nullopt;
    case Key::next_view:
      state.view = (state.view + 1) % views.size();
      state.selection = 0;
      // The set holds row indices of one view, which mean other rows in the next.
      state.expanded.clear();
      return std::nullopt;
    case Key::character:
      state.filter += key.text;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zc::cli::picker
