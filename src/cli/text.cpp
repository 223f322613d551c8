/*
 * Cleans, measures and cuts text by walking it from left to right, one character or one style
 * sequence at a time. `shown` is for untrusted fields and replaces ESC itself, while the other
 * functions take text that may already carry styles. A style sequence here runs from ESC to the
 * next "m", whatever lies between. The functions share no state and return new strings or counts.
 */
#include "cli/text.hpp"

#include "base/utf8.hpp"

namespace zc::cli {

// Newline and tab are replaced too, since they lie below 0x20. Only the ESC of a style sequence is
// replaced: ESC "[31m" comes out as U+FFFD followed by the plain text "[31m".
std::string shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const base::Utf8Step st = base::utf8_step(s, i);
    // The test is on the decoded code point, not on bytes, because 0x80 to 0x9F are also ordinary
    // continuation bytes inside longer characters.
    const bool control = st.status == base::Utf8Step::valid &&
                         (st.cp < 0x20 || st.cp == 0x7F || (st.cp >= 0x80 && st.cp < 0xA0));
    if (st.status != base::Utf8Step::valid || control) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, st.len));
    }
    i += st.len;
  }
  return out;
}

namespace {

// Characters of `s`; an ill-formed subpart counts as the one U+FFFD it would be shown as.
size_t count_chars(std::string_view s, bool skip_styles) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    // An ESC with no "m" after it is no style sequence, so it falls through and counts as one
    // character.
    if (skip_styles && s[i] == '\x1b') {
      const size_t m = s.find('m', i);
      if (m != std::string_view::npos) {
        i = m + 1;
        continue;
      }
    }
    i += base::utf8_step(s, i).len;
    ++n;
  }
  return n;
}

}  // namespace

// For ESC "[31mok" ESC "[0m" this gives 2, where `char_count` gives 11 (5 + 2 + 4).
size_t visible_width(std::string_view s) { return count_chars(s, true); }

size_t char_count(std::string_view s) { return count_chars(s, false); }

std::string strip_styles(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      const size_t m = s.find('m', i);
      if (m != std::string_view::npos) {
        i = m + 1;
        continue;
      }
    }
    // Copying single bytes keeps UTF-8 whole, as neither ESC nor "m" can occur inside a multi-byte
    // character. An ESC without a closing "m" is kept.
    out.push_back(s[i++]);
  }
  return out;
}

// The loop runs on to the end of `s` after `n` characters, so that later style sequences are still
// copied. Cutting ESC "[31mhello" ESC "[0m" to 2 gives ESC "[31mhe" ESC "[0m"; with `n` 0 only the
// sequences remain.
std::string truncate_visible(std::string_view s, size_t n) {
  std::string out;
  size_t i = 0;
  size_t seen = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      const size_t end = s.find('m', i);
      // An unfinished sequence takes the whole rest of the string and is copied without counting
      // towards `n`, unlike in `count_chars`, where its characters count.
      const size_t stop = end == std::string_view::npos ? s.size() : end + 1;
      out.append(s.substr(i, stop - i));
      i = stop;
      continue;
    }
    // Continuation bytes (10xxxxxx) are taken along with their lead byte, so the cut cannot fall
    // inside a character.
    size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    if (seen < n) {
      out.append(s.substr(i, len));
      ++seen;
    }
    i += len;
  }
  return out;
}

}  // namespace zc::cli
