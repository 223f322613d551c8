// Letter case beyond ASCII, from the C library's UTF-8 character tables.
#pragma once

namespace zc::platform {

// The lower-case form of one character (its simple mapping); the character itself when it has
// none, or when the UTF-8 tables are not available (then only A-Z are mapped).
char32_t lower_case(char32_t c);

}  // namespace zc::platform
