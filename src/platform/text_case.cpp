#include "platform/text_case.hpp"

#include <locale.h>
#include <wctype.h>

namespace zc::platform {

namespace {

// The process's own locale stays "C" (its texts never depend on the person's settings); the
// UTF-8 tables are opened beside it, once.
locale_t utf8_tables() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

}  // namespace

char32_t lower_case(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
  const locale_t loc = utf8_tables();
  if (!loc) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace zc::platform
