// libvterm 0.1.4 keeps 16 arguments of a control sequence (every ';' and ':' starts one) and
// writes past its array from the 17th on, corrupting the terminal the sequence was written to.
// Everything the emulator hands libvterm passes through here first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zc::vt {

inline constexpr int kVtermArgs = 16;

// `bytes` with every whole control sequence that has more arguments than libvterm keeps made to
// fit; nothing when there is none. An SGR becomes several, split between whole attributes, which
// apply one after another just the same; any other sequence loses the arguments past the 16th,
// which no sequence but SGR has a use for.
std::optional<std::string> fit_csi_arguments(std::string_view bytes);

}  // namespace zc::vt
