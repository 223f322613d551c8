// The emulator's answers as the program may get them: in-band size reports describe a viewer's
// own terminal and must never reach a program as if it had asked for them.
#pragma once

#include <string>
#include <string_view>

namespace zc::runtime {

// The emulator's answers without the in-band size reports (ESC [ 48 ; digits and ";" … t) among
// them: those go to a viewer's own terminal, never to the program. A report cut off at the end
// stays.
std::string strip_size_reports(std::string_view answers);

}  // namespace zc::runtime
