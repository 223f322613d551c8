// Helpers for emulator tests: a comparable picture of everything an emulator shows.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "vt/emulator.hpp"
#include "vt/screen_store.hpp"

namespace zc::vt {
// Snapshots an emulator into plain values that outlive it, so that two runs can be compared with
// `==` and a mismatch printed. This overload sits in the namespace of `Style` because googletest
// finds it by argument-dependent lookup.
inline void PrintTo(const Style& s, std::ostream* os) {
  *os << "Style{fg " << int(s.fg.tag) << ":" << int(s.fg.index) << " bg " << int(s.bg.tag) << ":" << int(s.bg.index)
      << " ul " << int(s.underline_color.tag) << " flags " << s.flags << "}";
}
}  // namespace zc::vt

namespace zc::vt::testutil {

struct Picture {
  std::vector<std::string> lines;
  std::string text;
  int cur_row = 0, cur_col = 0;
  bool visible = true, pending_wrap = false, alt = false;
  Style pen;
  std::vector<bool> modes;
  std::string title;
  // Resolved styles in row order, not the cells' own style references, which need their emulator's
  // screen to be read.
  std::vector<Style> cell_styles;  // per active cell
  friend bool operator==(const Picture&, const Picture&) = default;
};

inline Picture picture(const Emulator& e) {
  Picture p;
  p.lines = e.screen_lines();
  p.text = e.plain_text();
  const Cursor c = e.cursor();
  p.cur_row = c.row;
  p.cur_col = c.col;
  p.visible = c.visible;
  p.pending_wrap = c.pending_wrap;
  p.alt = e.alternate_screen();
  p.pen = e.screen().full_pen();
  // Compared by position: mode 25 is `modes[4]`, and the separate lookup of 4 lands at
  // `modes[16]`.
  for (std::uint16_t m : {1, 5, 6, 7, 25, 66, 69, 1000, 1002, 1003, 1004, 1006, 2004, 2026, 2031, 9001})
    p.modes.push_back(e.mode(m));
  p.modes.push_back(e.mode(4, false));
  p.title = e.title();
  const auto& g = e.screen().active();
  for (int y = 0; y < e.rows(); ++y)
    for (const auto& cell : g.at(y).cells) p.cell_styles.push_back(e.screen().style(cell.style));
  return p;
}

inline std::string describe(const Picture& p) {
  // Pen, modes, title and cell styles are left out, so unequal pictures can read the same here.
  std::string s = "cursor " + std::to_string(p.cur_row) + "," + std::to_string(p.cur_col) +
                  (p.pending_wrap ? " pending" : "") + (p.alt ? " alt" : "") + "\n";
  for (const auto& l : p.lines) s += "|" + l + "|\n";
  return s;
}

}  // namespace zc::vt::testutil
