// What a viewer's terminal tells the core about itself, read the way the runtime needs it: colour
// texts, the size a terminal gets without a viewer, and the in-band size reports that must never
// reach a program as if it had asked for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "settings/config.hpp"
#include "base/error.hpp"
#include "vt/model.hpp"

namespace zc::runtime {

// "#rrggbb" (either case) as a colour; anything else is none.
std::optional<vt::Rgb> parse_hex_color(const std::optional<std::string>& text);

// The `headless` setting as a size ("COLSxROWS", 200x120 when unset); a text that is no such size
// is a `config` error naming it.
Result<api::InitialSize> headless_size(const settings::config::Config& settings);

// The emulator's answers without the in-band size reports (ESC [ 48 ; digits and ";" … t) among
// them: those go to a viewer's own terminal, never to the program. A report cut off at the end
// stays.
std::string strip_size_reports(std::string_view answers);

}  // namespace zc::runtime
