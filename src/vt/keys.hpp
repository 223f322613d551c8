// Key names and wheel steps turned into the bytes a terminal would send the program, under the
// keyboard and mouse modes the program has set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "vt/emulator.hpp"
#include "vt/model.hpp"

namespace zc::vt {

// Modifier bits of a key name.
namespace mods {
inline constexpr uint16_t shift = 1;
inline constexpr uint16_t ctrl = 2;
inline constexpr uint16_t alt = 4;
inline constexpr uint16_t super = 8;
}  // namespace mods

enum class KeyCode : uint8_t {
  character,  // a letter, digit, punctuation byte or space: `ch` holds it (letters lower-case)
  enter, tab, escape, backspace, del, insert, home, end, page_up, page_down,
  up, down, left, right, f,  // f: `fn` holds 1..12
};

struct KeyName {
  KeyCode code = KeyCode::character;
  char ch = 0;
  uint8_t fn = 0;
  uint16_t mods = 0;
  friend bool operator==(const KeyName&, const KeyName&) = default;
};

// The keyboard modes a program can set that change what a key sends.
struct KeyModes {
  bool cursor_keys_application = false;  // DECCKM, DEC private mode 1
  bool modify_other_keys_2 = false;      // CSI > 4 ; 2 m
  uint8_t kitty_flags = 0;               // top of the kitty keyboard stack
  static KeyModes of(const Emulator& e);
};

namespace kitty {
inline constexpr uint8_t disambiguate = 1;
inline constexpr uint8_t event_types = 2;
inline constexpr uint8_t alternate_keys = 4;
inline constexpr uint8_t all_as_escapes = 8;
inline constexpr uint8_t associated_text = 16;
}  // namespace kitty

// Mouse reporting as the program set it, and the terminal's geometry.
struct MouseModes {
  MouseEvent event = MouseEvent::none;
  MouseFormat format = MouseFormat::x10;
  int cols = 80;
  int rows = 24;
  uint32_t cell_width = 10;
  uint32_t cell_height = 20;
  static MouseModes of(const Emulator& e);
};

// "enter", "ctrl+c", "F5", ...: the one invalid_params error for anything else.
Result<KeyName> parse_key_name(std::string_view name);
// The bytes for a parsed key; empty when the key has no encoding under these modes.
std::string encode_key(const KeyName& key, const KeyModes& modes);
// Both steps, with the one error for an unknown name or a key that encodes to nothing.
Result<std::string> encode_key(std::string_view name, const KeyModes& modes);
inline Result<std::string> encode_key(const Emulator& e, std::string_view name) {
  return encode_key(name, KeyModes::of(e));
}

// One wheel step (up or down) at the middle cell; empty when the program takes no mouse input
// or the position cannot be written in its format.
std::string wheel_bytes(bool up, const MouseModes& modes);
inline std::string wheel_bytes(const Emulator& e, bool up) { return wheel_bytes(up, MouseModes::of(e)); }

inline KeyModes KeyModes::of(const Emulator& e) {
  return KeyModes{e.mode(Mode::cursor_keys), e.modify_other_keys_2(), e.kitty_flags()};
}

inline MouseModes MouseModes::of(const Emulator& e) {
  const CellPixels cell = e.cell();
  return MouseModes{e.mouse_event(), e.mouse_format(), e.cols(), e.rows(), cell.width, cell.height};
}

}  // namespace zc::vt
