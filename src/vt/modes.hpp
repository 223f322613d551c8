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
};

inline constexpr std::array<ModeInfo, kModeCount> kModeInfo = {{
    {2, false, false},    {4, false, false},    {12, false, false},   {20, false, false},  {1, true, false},
    {3, true, false},     {4, true, false},     {5, true, false},     {6, true, false},    {7, true, true},
    {8, true, false},     {9, true, false},     {12, true, false},    {25, true, true},    {40, true, false},
    {45, true, false},    {47, true, false},    {66, true, false},    {67, true, false},   {69, true, false},
    {1000, true, false},  {1001, true, false},  {1002, true, false},  {1003, true, false}, {1004, true, false},
    {1005, true, false},  {1006, true, false},  {1007, true, false},  {1015, true, false}, {1016, true, false},
    {1035, true, false},  {1036, true, false},  {1039, true, false},  {1045, true, false}, {1047, true, false},
    {1048, true, false},  {1049, true, false},  {2004, true, false},  {2026, true, false}, {2027, true, true},
    {2031, true, false},  {2033, true, false},  {2048, true, false},  {5522, true, false}, {9001, true, false},
}};
static_assert(static_cast<std::size_t>(Mode::win32_input) + 1 == kModeCount);

constexpr std::size_t mode_index(Mode m) { return static_cast<std::size_t>(m); }
constexpr const ModeInfo& mode_info(Mode m) { return kModeInfo[mode_index(m)]; }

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
