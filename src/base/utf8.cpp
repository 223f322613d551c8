/*
 * Walks whole texts one character at a time with the header's decoding steps, to check, trim or
 * repair them.
 */
#include "base/utf8.hpp"

namespace zc::base {

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t bad;
    size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_end_white_space(std::string_view s) {
  // Walked forward: only a walk from the start tells where each character begins.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const Utf8Step st = utf8_step(s, i);
    i += st.len;
    // White space inside the text stays, because a later character moves end past it.
    if (st.status != Utf8Step::valid || !is_white_space(st.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad;
    size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop moves on; a sequence cut off by the end gives one U+FFFD.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zc::base
