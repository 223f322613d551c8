// The terminal modes the emulator keeps and reports, by name, and their set as a bitset.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zc::vt {

// ANSI modes first, then DEC private modes, each group in ascending number: the order every
// listing of modes (a repaint, a mode set's bits) follows.
enum class Mode : std::uint8_t {
  keyboard_locked,          // 2 (KAM)
  insert,                   // 4 (IRM)
  send_receive,             // 12 (SRM)
  newline,                  // 20 (LNM)
  cursor_keys,              // ?1 (DECCKM)
  column_132,               // ?3 (DECCOLM)
  smooth_scroll,            // ?4
  reverse_video,            // ?5
  origin,                   // ?6 (DECOM)
  autowrap,                 // ?7 (DECAWM)
  autorepeat,               // ?8
  mouse_x10,                // ?9
  cursor_blink,             // ?12
  cursor_visible,           // ?25 (DECTCEM)
  allow_column_switch,      // ?40
  reverse_wrap,             // ?45
  alt_screen,               // ?47
  application_keypad,       // ?66 (DECNKM)
  backarrow_key,            // ?67
  left_right_margins,       // ?69 (DECLRMM)
  mouse_normal,             // ?1000
  mouse_highlight,          // ?1001
  mouse_button,             // ?1002
  mouse_any,                // ?1003
  focus_events,             // ?1004
  mouse_utf8,               // ?1005
  mouse_sgr,                // ?1006
  alternate_scroll,         // ?1007
  mouse_urxvt,              // ?1015
  mouse_sgr_pixels,         // ?1016
  num_lock,                 // ?1035
  meta_sends_escape,        // ?1036
  alt_sends_escape,         // ?1039
  extended_reverse_wrap,    // ?1045
  alt_screen_clear,         // ?1047
  save_cursor,              // ?1048
  alt_screen_save_cursor,   // ?1049
  bracketed_paste,          // ?2004
  synchronized_output,      // ?2026
  grapheme_clusters,        // ?2027
  color_scheme_updates,     // ?2031
  mode_2033,                // ?2033
  in_band_resize,           // ?2048
  paste_events,             // ?5522
  win32_input,              // ?9001
};

inline constexpr std::size_t kModeCount = 45;

struct ModeInfo {
  std::uint16_t number;
  bool dec;      // a DEC private mode (CSI ? … h)
  bool initial;  // on in a new terminal
  // A repaint opens by turning the mode off, at this place among its resets (1 first; the
  // keyboard flags are reset after kRepaintResetsBeforeKeyboard of them); 0: not reset.
  std::uint8_t repaint_reset;
  // A repaint repeats the mode when it differs from a new terminal's. The others it sets by its
  // own steps (the screens; origin mode, with the cursor) or never (synchronized output, 1048).
  bool repaint_repeats;
};

inline constexpr std::array<ModeInfo, kModeCount> kModeInfo = {{
    // number, dec, initial, repaint_reset, repaint_repeats
    {2, false, false, 0, true},     // keyboard_locked
    {4, false, false, 0, true},     // insert
    {12, false, false, 0, true},    // send_receive
    {20, false, false, 0, true},    // newline
    {1, true, false, 13, true},     // cursor_keys
    {3, true, false, 0, true},      // column_132
    {4, true, false, 0, true},      // smooth_scroll
    {5, true, false, 0, true},      // reverse_video
    {6, true, false, 0, false},     // origin
    {7, true, true, 0, true},       // autowrap
    {8, true, false, 0, true},      // autorepeat
    {9, true, false, 2, true},      // mouse_x10
    {12, true, false, 0, true},     // cursor_blink
    {25, true, true, 0, true},      // cursor_visible
    {40, true, false, 0, true},     // allow_column_switch
    {45, true, false, 0, true},     // reverse_wrap
    {47, true, false, 19, false},   // alt_screen
    {66, true, false, 14, true},    // application_keypad
    {67, true, false, 0, true},     // backarrow_key
    {69, true, false, 0, true},     // left_right_margins
    {1000, true, false, 3, true},   // mouse_normal
    {1001, true, false, 4, true},   // mouse_highlight
    {1002, true, false, 5, true},   // mouse_button
    {1003, true, false, 6, true},   // mouse_any
    {1004, true, false, 7, true},   // focus_events
    {1005, true, false, 8, true},   // mouse_utf8
    {1006, true, false, 9, true},   // mouse_sgr
    {1007, true, false, 0, true},   // alternate_scroll
    {1015, true, false, 10, true},  // mouse_urxvt
    {1016, true, false, 11, true},  // mouse_sgr_pixels
    {1035, true, false, 0, true},   // num_lock
    {1036, true, false, 0, true},   // meta_sends_escape
    {1039, true, false, 0, true},   // alt_sends_escape
    {1045, true, false, 0, true},   // extended_reverse_wrap
    {1047, true, false, 18, false}, // alt_screen_clear
    {1048, true, false, 0, false},  // save_cursor
    {1049, true, false, 17, false}, // alt_screen_save_cursor
    {2004, true, false, 12, true},  // bracketed_paste
    {2026, true, false, 1, false},  // synchronized_output
    {2027, true, true, 0, true},    // grapheme_clusters
    {2031, true, false, 15, true},  // color_scheme_updates
    {2033, true, false, 0, true},   // mode_2033
    {2048, true, false, 16, true},  // in_band_resize
    {5522, true, false, 0, true},   // paste_events
    {9001, true, false, 0, true},   // win32_input
}};
static_assert(static_cast<std::size_t>(Mode::win32_input) + 1 == kModeCount);

constexpr std::size_t mode_index(Mode m) { return static_cast<std::size_t>(m); }
constexpr const ModeInfo& mode_info(Mode m) { return kModeInfo[mode_index(m)]; }

// The modes a repaint turns off before it draws, in their order.
inline constexpr std::size_t kRepaintResetCount = [] {
  std::size_t n = 0;
  for (const ModeInfo& m : kModeInfo) n += m.repaint_reset != 0;
  return n;
}();
// Each place among the resets is taken by exactly one mode.
constexpr bool repaint_resets_in_order() {
  std::array<int, kModeCount + 1> taken{};
  for (const ModeInfo& m : kModeInfo)
    if (m.repaint_reset > kRepaintResetCount || (m.repaint_reset != 0 && taken[m.repaint_reset]++ != 0)) return false;
  return true;
}
static_assert(repaint_resets_in_order(), "repaint_reset places must be 1..n, each once");
inline constexpr std::array<Mode, kRepaintResetCount> kRepaintResets = [] {
  std::array<Mode, kRepaintResetCount> order{};
  for (std::size_t i = 0; i < kModeCount; ++i)
    if (const std::size_t rank = kModeInfo[i].repaint_reset) order[rank - 1] = static_cast<Mode>(i);
  return order;
}();
// The keyboard-protocol flags are reset after this many modes, before the screen switches.
inline constexpr std::size_t kRepaintResetsBeforeKeyboard = 16;
static_assert(kRepaintResetsBeforeKeyboard <= kRepaintResetCount);

// The mode a program means by a number; none for a number we do not keep.
constexpr std::optional<Mode> find_mode(std::uint16_t number, bool dec) {
  for (std::size_t i = 0; i < kModeCount; ++i)
    if (kModeInfo[i].number == number && kModeInfo[i].dec == dec) return static_cast<Mode>(i);
  return std::nullopt;
}

// One bit per mode.
class ModeSet {
 public:
  bool operator[](Mode m) const { return bits_.test(mode_index(m)); }
  void set(Mode m, bool on) { bits_.set(mode_index(m), on); }
  void clear() { bits_.reset(); }
  // Every mode as a new terminal has it.
  static ModeSet initial() {
    ModeSet s;
    for (std::size_t i = 0; i < kModeCount; ++i) s.bits_.set(i, kModeInfo[i].initial);
    return s;
  }
  friend bool operator==(const ModeSet&, const ModeSet&) = default;

 private:
  std::bitset<kModeCount> bits_;
};

}  // namespace zc::vt
