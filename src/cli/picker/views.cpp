/*
 * Builds one picker view per sort order from the terminal list, each starting with a copy of the
 * caller's rows, followed by table rows without headers.
 */
#include "cli/picker/views.hpp"

#include "cli/print/table.hpp"

namespace zc::cli::picker {

std::vector<View> terminal_views(const json::Array& terminals, const std::vector<Row>& on_top) {
  std::vector<View> views;
  for (SortView& sorted : sort_views(terminals)) {
    View view{std::move(sorted.label), on_top};
    for (Row& row : ls_table(sorted.terminals, false)) view.rows.push_back(std::move(row));
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace zc::cli::picker
