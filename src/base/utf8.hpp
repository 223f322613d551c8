// UTF-8 encoding and checking shared by the JSON reader, the emulator's text and the conversion of
// operating-system bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zc::base {

// Appends one code point; surrogates and values past U+10FFFF become U+FFFD.
inline void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One step of decoding the UTF-8 at `s[i]`.
struct Utf8Step {
  enum Status : unsigned char {
    valid,    // `len` bytes of a well-formed character `cp`
    invalid,  // `len` bytes (at least 1) of a maximal ill-formed subpart, to replace by one U+FFFD
    partial,  // the `len` bytes left are a well-formed start that `s` ends in
  } status;
  size_t len;
  char32_t cp;
};

inline Utf8Step utf8_step(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {Utf8Step::valid, 1, c};
  size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {Utf8Step::invalid, 1, 0};
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {Utf8Step::partial, k, 0};
    const unsigned char d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return {Utf8Step::invalid, k, 0};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {Utf8Step::valid, len, cp};
}

// The code point of one character known to be well-formed UTF-8.
inline char32_t utf8_decode(std::string_view ch) { return utf8_step(ch, 0).cp; }

// The length of the well-formed UTF-8 sequence at `s[i]`, or 0 when it is ill-formed, in which
// case `bad` receives the length of the maximal ill-formed subpart to replace (at least 1).
inline size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const Utf8Step st = utf8_step(s, i);
  bad = st.status == Utf8Step::valid ? 1 : st.len;
  return st.status == Utf8Step::valid ? st.len : 0;
}

inline size_t utf8_sequence(std::string_view s, size_t i) {
  size_t bad;
  return utf8_sequence(s, i, bad);
}

// Whether the character has the Unicode property White_Space.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without its trailing White_Space characters; an ill-formed byte is never white space.
std::string_view trim_end_white_space(std::string_view s);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD (maximal-subpart rule).
std::string utf8_lossy(std::string_view bytes);

}  // namespace zc::base
