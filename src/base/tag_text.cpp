#include "base/tag_text.hpp"

namespace zc::base {

namespace {

bool is_zc(std::string_view rest) {
  return rest.size() >= 2 && (rest[0] == 'z' || rest[0] == 'Z') && (rest[1] == 'c' || rest[1] == 'C');
}

}  // namespace

std::string clean_tagged_text(std::string_view text) {
  // Controls go first, so none can split a tag the escape below would otherwise have caught
  // ("<\x07/zc>" must not come out as a closing tag).
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF: the LF stays
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    plain.push_back(static_cast<char>(c));
  }
  std::string out;
  out.reserve(plain.size());
  const std::string_view p = plain;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '<') {
      const std::string_view rest = p.substr(i + 1);
      if (is_zc(rest)) {
        out += "<\\";
        continue;
      }
      if (!rest.empty() && rest[0] == '/' && is_zc(rest.substr(1))) {
        out += "<\\/";
        ++i;
        continue;
      }
    }
    out.push_back(p[i]);
  }
  return out;
}

}  // namespace zc::base
