// What libvterm keeps hidden or lacks, kept beside it: modes, tab stops, charsets, saved
// cursors per screen, keyboard and mouse protocol state, colours, title and working directory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vt/model.hpp"
#include "vt/modes.hpp"
#include "vt/screen_store.hpp"

namespace zc::vt {

struct SavedCursor {
  bool present = false;
  int col = 0, row = 0;
  ExtraPen extra;
  Style pen;                   // the whole pen at the save, extras included
  bool pending_wrap = false;
  std::uint16_t charsets = 0;  // charset state word
  bool origin = false;
  bool protected_pen = false;
};

class Shadow {
 public:
  explicit Shadow(int cols);

  // Modes by name.
  bool mode(Mode m) const { return modes_[m]; }
  void set_mode(Mode m, bool on) { modes_.set(m, on); }
  // Modes by the number a program uses (dec false: ANSI). A number we do not keep is only
  // remembered, to be repeated in a repaint; unset ones read as off.
  bool mode(std::uint16_t n, bool dec) const;
  void set_mode(std::uint16_t n, bool dec, bool on);
  static bool known_mode(std::uint16_t n, bool dec) { return find_mode(n, dec).has_value(); }
  static bool default_mode(std::uint16_t n, bool dec);
  // Every mode that differs from a new terminal's, as (number, dec, on), ANSI modes first and
  // each group in ascending number.
  struct ModeValue {
    std::uint16_t number;
    bool dec;
    bool on;
  };
  std::vector<ModeValue> changed_modes() const;
  void reset_modes();

  // XTSAVE and XTRESTORE of DEC private modes: the value saved for a number, if any.
  std::optional<bool> saved_mode(std::uint16_t n) const;
  void save_mode(std::uint16_t n, bool on);
  void clear_saved_modes();

  // Charsets: designations of G0..G3 (0 ASCII, 1 DEC special graphics, 2 British), GL, GR.
  std::array<std::uint8_t, 4> g{0, 0, 0, 0};
  std::uint8_t gl = 0, gr = 2;
  std::uint16_t charset_word() const {
    return static_cast<std::uint16_t>(g[0] | (g[1] << 2) | (g[2] << 4) | (g[3] << 6) | (gl << 8) | (gr << 10));
  }
  void set_charset_word(std::uint16_t w) {
    for (int i = 0; i < 4; ++i) g[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((w >> (2 * i)) & 3);
    gl = static_cast<std::uint8_t>((w >> 8) & 3);
    gr = static_cast<std::uint8_t>((w >> 10) & 3);
  }

  std::vector<bool> tabs;
  void reset_tabs(int cols);
  void resize_tabs(int cols);
  bool default_tabs() const;

  std::array<SavedCursor, 2> saved{};  // per screen: 0 primary, 1 alternate

  std::array<std::array<std::uint8_t, 8>, 2> kitty_stack{};
  std::array<std::uint8_t, 2> kitty_index{0, 0};
  bool modify_other_keys_2 = false;
  MouseEvent mouse_event = MouseEvent::none;
  MouseFormat mouse_format = MouseFormat::x10;
  bool protected_pen = false;  // DECSCA

  int scroll_top = 0, scroll_bottom = 0;  // inclusive rows
  int scroll_left = 0, scroll_right = 0;  // inclusive columns

  std::array<std::optional<Rgb>, 256> palette_override{};
  std::optional<Rgb> fg_override, bg_override, cursor_override;
  static Rgb default_palette(int index);

  std::string title;
  std::vector<std::string> title_stack;
  std::string pwd;

 private:
  ModeSet modes_ = ModeSet::initial();
  ModeSet saved_, saved_present_;             // XTSAVE of the modes we keep
  std::map<std::uint32_t, bool> other_modes_;  // key: dec << 16 | number, numbers we do not keep
  std::map<std::uint16_t, bool> other_saved_;  // XTSAVE of DEC numbers we do not keep
};

}  // namespace zc::vt
