// Narrowing the picker's list by what the person types.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "cli/picker/rows.hpp"

namespace zc::cli::picker {

// The rows to show for `filter`, as indices in view order: every row whose label, line and detail
// (joined by spaces, styles removed, lower-cased) hold the filter's characters, lower-cased, in
// order but not necessarily adjacent; and every ancestor of such a row, so that it keeps its place
// in the tree. An empty filter keeps every row.
std::vector<size_t> filter_entries(const std::vector<Row>& rows, std::string_view filter);

}  // namespace zc::cli::picker
