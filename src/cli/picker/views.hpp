// The lists the picker offers: terminals in the three orders of `zc ls`, under rows of the caller's
// own put on top of each.
#pragma once

#include <vector>

#include "cli/picker/rows.hpp"
#include "json/json.hpp"

namespace zc::cli::picker {

// "recent", "status" and "name", each `on_top` followed by the terminals' rows in that order.
std::vector<View> terminal_views(const json::Array& terminals, const std::vector<Row>& on_top = {});

}  // namespace zc::cli::picker
