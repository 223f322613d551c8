#include "cli/picker/keys.hpp"

#include "base/utf8.hpp"

namespace zc::cli::picker {

namespace {

constexpr char kEsc = '\x1b';

bool is_final(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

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
      if (kind != '[' && kind != 'O') {
        i += 2;
        continue;
      }
      size_t end = i + 2;
      while (end < bytes.size() && !is_final(static_cast<unsigned char>(bytes[end]))) ++end;
      if (end == bytes.size()) break;
      if (bytes[end] == 'A') keys.push_back({Key::up, {}});
      if (bytes[end] == 'B') keys.push_back({Key::down, {}});
      i = end + 1;
      continue;
    }
    switch (c) {
      case '\r':
      case '\n':
        keys.push_back({Key::choose, {}});
        ++i;
        continue;
      case 0x03:
        keys.push_back({Key::cancel, {}});
        ++i;
        continue;
      case 0x08:
      case 0x7F:
        keys.push_back({Key::erase, {}});
        ++i;
        continue;
      case '\t':
        keys.push_back({Key::next_view, {}});
        ++i;
        continue;
      case 0x0E:
        keys.push_back({Key::down, {}});
        ++i;
        continue;
      case 0x10:
        keys.push_back({Key::up, {}});
        ++i;
        continue;
      default:
        break;
    }
    const base::Utf8Step st = base::utf8_step(bytes, i);
    if (st.status != base::Utf8Step::valid) {
      ++i;
      continue;
    }
    if (st.cp >= 0x20 && !(st.cp >= 0x7F && st.cp <= 0x9F)) keys.push_back({Key::character, std::string(bytes.substr(i, st.len))});
    i += st.len;
  }
  return keys;
}

}  // namespace zc::cli::picker
