// The cleaning of a text that is typed into an agent inside the core's message tag, kept below the
// runs and the links so a text another core sends is cleaned the same way.
#pragma once

#include <string>
#include <string_view>

namespace zc::base {

// CR LF becomes LF; C0 controls other than LF and TAB, DEL and C1 controls go; every "<zc" and
// "</zc", in any letter case, becomes "<\zc" and "<\/zc".
std::string clean_tagged_text(std::string_view text);

}  // namespace zc::base
