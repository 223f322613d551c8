/*
 * Decodes a chunk of terminal input into picker keys in one pass. At each position decode_keys
 * tries an escape sequence, then a known control byte, then a UTF-8 character, and moves on by
 * what it consumed. Nothing is kept between calls.
 */
#include "cli/picker/keys.hpp"

#include <optional>
#include <utility>

#include "base/utf8.hpp"

namespace zc::cli::picker {

namespace {

constexpr char kEsc = '\x1b';

bool is_final(unsigned char c) {
  return c >= 0x40 && c <= 0x7E;
}

// 0x03, 0x0E and 0x10 are Ctrl-C, Ctrl-N and Ctrl-P. Backspace arrives as 0x08 or 0x7F depending
// on the terminal.
std::optional<Key::Kind> control_key(unsigned char c) {
  static constexpr std::pair<unsigned char, Key::Kind> kControls[] = {
      {'\r', Key::choose}, {'\n', Key::choose},    {0x03, Key::cancel}, {0x08, Key::erase},
      {0x7F, Key::erase},  {'\t', Key::next_view}, {0x0E, Key::down},   {0x10, Key::up},
  };
  for (const auto& [byte, kind] : kControls)
    if (byte == c) return kind;
  return std::nullopt;
}

}  // namespace

std::vector<Key> decode_keys(std::string_view bytes) {
  std::vector<Key> keys;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == kEsc) {
      if (i + 1 == bytes.size()) {
        keys.push_back({Key::cancel, {}});
        break;
      }
      const char kind = bytes[i + 1];
      // ESC with another byte is how terminals send Alt and a key; both bytes go, so Alt-x doesn't
      // type an x.
      if (kind != '[' && kind != 'O') {
        i += 2;
        continue;
      }
      size_t end = i + 2;
      while (end < bytes.size() && !is_final(static_cast<unsigned char>(bytes[end]))) ++end;
      if (end == bytes.size()) break;
      // Parameters are ignored: ESC [ A, ESC O A and ESC [ 1 ; 5 A all mean up.
      if (bytes[end] == 'A') keys.push_back({Key::up, {}});
      if (bytes[end] == 'B') keys.push_back({Key::down, {}});
      i = end + 1;
      continue;
    }
    if (auto k = control_key(c)) {
      keys.push_back({*k, {}});
      ++i;
      continue;
    }
    const base::Utf8Step st = base::utf8_step(bytes, i);
    if (st.status != base::Utf8Step::valid) {
      ++i;
      continue;
    }
    // U+0080 to U+009F are controls that arrive as valid two-byte UTF-8, so control_key doesn't
    // catch them.
    if (st.cp >= 0x20 && !(st.cp >= 0x7F && st.cp <= 0x9F))
      keys.push_back({Key::character, std::string(bytes.substr(i, st.len))});
    i += st.len;
  }
  return keys;
}

}  // namespace zc::cli::picker
