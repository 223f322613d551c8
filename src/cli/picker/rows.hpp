// The rows a terminal list shows, arranged as a tree of parents and children and laid out at the
// console's width; the list text of `zc ls` and the interactive picker share them.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zc::cli::picker {

// One displayed row. Texts are ready to print: API fields already made safe, styles included.
struct Row {
  std::string target;  // what choosing the row gives (a terminal's address); parents match it
  std::string marker;  // the status marker, one character wide
  std::string label;   // the address column
  std::string line;    // the table line, wide form
  std::string detail;  // plain text in place of the line when the console is narrow
  std::string status;  // the status text, styled
  std::optional<std::string> parent;
  friend bool operator==(const Row&, const Row&) = default;
};

// One sort order of a list ("recent", "status", "name") with its rows.
struct View {
  std::string label;
  std::vector<Row> rows;
};

// A row placed in the tree with the prefix that draws its branch; or, when `more` is set, the
// entry that stands for `hidden` rows left out under a crowded parent.
struct Entry {
  size_t row = 0;
  std::string prefix;
  bool more = false;
  size_t hidden = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The rows of `order` as a tree: each top-level row followed at once by its children, depth
// first. With `expanded` given, a row outside it that has more than three children shows two of
// them and a "more" entry.
std::vector<Entry> build_rows(const std::vector<Row>& rows, const std::vector<size_t>& order,
                              const std::set<size_t>* expanded = nullptr);

inline constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

// One text line per entry, fitted to `width` characters: when any wide line is too long, every
// row switches to its detail and status.
std::vector<std::string> order_rows(const std::vector<Row>& rows, const std::vector<Entry>& entries, size_t width);

}  // namespace zc::cli::picker
