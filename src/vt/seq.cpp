/*
 * Appends escape sequences to a string the caller owns, so a run of calls builds one script in
 * call order. Positions and margins share one helper that turns 0-based values into the 1-based
 * ones terminals expect. Nothing is remembered between calls.
 */
#include "vt/seq.hpp"

namespace zc::vt::seq {

namespace {
// CSI a ; b final, with 0-based values written 1-based.
void pair(std::string& o, int a, int b, char final) {
  o += "\x1b[";
  o += std::to_string(a + 1);
  o += ';';
  o += std::to_string(b + 1);
  o += final;
}
}  // namespace

void cursor_to(std::string& o, int row, int col) { pair(o, row, col, 'H'); }

void mode(std::string& o, std::uint16_t number, bool dec, bool on) {
  o += dec ? "\x1b[?" : "\x1b[";
  o += std::to_string(number);
  o += on ? 'h' : 'l';
}

void cursor_style(std::string& o, CursorShape shape, bool blink) {
  // The blinking form has the odd number and the steady one follows it: a steady bar is 5 + 1 = 6.
  const int base = shape == CursorShape::underline ? 3 : shape == CursorShape::bar ? 5 : 1;
  o += "\x1b[";
  o += std::to_string(base + (blink ? 0 : 1));
  o += " q";
}

void top_bottom_margins(std::string& o, int top, int bottom) { pair(o, top, bottom, 'r'); }
void left_right_margins(std::string& o, int left, int right) { pair(o, left, right, 's'); }

void tab_stops(std::string& o, const std::vector<bool>& tabs) {
  o += "\x1b[3g";
  for (std::size_t x = 0; x < tabs.size(); ++x)
    if (tabs[x]) {
      // A stop is set at the cursor's column, so this moves the cursor; place it afterwards.
      cursor_to(o, 0, static_cast<int>(x));
      o += "\x1bH";
    }
}

void charsets(std::string& o, const std::array<std::uint8_t, 4>& g, std::uint8_t gl, std::uint8_t gr, Charsets which) {
  static constexpr char kDesignator[] = {'B', '0', 'A', 'B'};
  static constexpr char kSlot[] = {'(', ')', '*', '+'};
  const bool every = which == Charsets::every;
  for (std::size_t i = 0; i < 4; ++i)
    if (every || g[i] != 0) {
      o += '\x1b';
      o += kSlot[i];
      // The mask keeps the lookup inside the four entries.
      o += kDesignator[g[i] & 3];
    }
  if (gl == 1) o += '\x0e';
  else if (gl == 2) o += "\x1bn";
  else if (gl == 3) o += "\x1bo";
  else if (every) o += '\x0f';
  if (gr == 1) o += "\x1b~";
  else if (gr == 3) o += "\x1b|";
  else if (every) o += "\x1b}";
}

}  // namespace zc::vt::seq
