/*
 * Lays out the picker's rows as a tree and renders them to fit a width. build_rows walks the tree
 * depth first and gives one Entry for each placed row, with its branch prefix, plus a "more" entry
 * where children are collapsed. order_rows turns those entries into lines, first in full and then,
 * if a line is too wide, all again in a narrow form. Entries hold indices into `rows`, so both
 * calls need the same rows in the same order.
 */
#include "cli/picker/rows.hpp"

#include <algorithm>
#include <string_view>

#include "cli/text.hpp"

namespace zc::cli::picker {

namespace {

// Each piece is three columns wide, so every level indents by the same amount.
constexpr std::string_view kBranch = "\u251C\u2500 ";  // ├─
constexpr std::string_view kLast = "\u2514\u2500 ";    // └─
constexpr std::string_view kPipe = "\u2502  ";         // │
constexpr std::string_view kGap = "   ";

struct Tree {
  const std::vector<Row>& rows;
  const std::vector<size_t>& order;
  const std::set<size_t>* expanded;
  std::vector<Entry> out;
  // The rows on the path from the top to the one being placed: a row listing itself among its
  // own ancestors (duplicate addresses) would otherwise recurse without end.
  std::vector<size_t> path;
  // Rows already placed or counted in a "more" entry; whatever a pass over the top-level rows
  // leaves unreached hangs in a parent loop.
  std::vector<bool> reached;

  // Matches by address over the whole order. Callers push `r` on the path first, so a row that
  // names itself as parent is left out as well.
  std::vector<size_t> children(size_t r) const {
    std::vector<size_t> kids;
    for (size_t i : order) {
      if (rows[i].parent && *rows[i].parent == rows[r].target &&
          std::find(path.begin(), path.end(), i) == path.end())
        kids.push_back(i);
    }
    return kids;
  }

  // Counts `r` itself too. Marking the hidden rows as reached keeps build_rows from placing them
  // at the top later.
  size_t with_descendants(size_t r) {
    reached[r] = true;
    path.push_back(r);
    size_t n = 1;
    for (size_t k : children(r)) n += with_descendants(k);
    path.pop_back();
    return n;
  }

  // `prefix` is for the row's own line, `handed_on` for the lines below it. A last child of a top
  // row has "└─ " and hands on three spaces, so its own last child gets "   └─ ".
  void place(size_t r, const std::string& prefix, const std::string& handed_on) {
    out.push_back({r, prefix});
    reached[r] = true;
    path.push_back(r);
    std::vector<size_t> kids = children(r);
    size_t shown = kids.size();
    size_t hidden = 0;
    // Up to three children are shown; from four on, two are shown and the rest counted. Five
    // childless ones give two rows and "3 more". A null `expanded` collapses nothing.
    if (expanded && !expanded->contains(r) && kids.size() > 3) {
      shown = 2;
      for (size_t i = 2; i < kids.size(); ++i) hidden += with_descendants(kids[i]);
    }
    for (size_t i = 0; i < shown; ++i) {
      // Compared with all children and not with `shown`: when some are hidden, the second one
      // keeps "├─" and the "more" line takes "└─".
      const bool last = i + 1 == kids.size();
      place(kids[i], handed_on + std::string(last ? kLast : kBranch), handed_on + std::string(last ? kGap : kPipe));
    }
    // Carries the parent's index, the same one `expanded` is checked for.
    if (shown < kids.size()) out.push_back({r, handed_on + std::string(kLast), true, hidden});
    path.pop_back();
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void trim_end(std::string& s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
}

void pad_to(std::string& s, size_t have, size_t want) {
  if (have < want) s.append(want - have, ' ');
}

}  // namespace

std::vector<Entry> build_rows(const std::vector<Row>& rows, const std::vector<size_t>& order,
                              const std::set<size_t>* expanded) {
  std::set<std::string_view> targets;
  for (size_t i : order) targets.insert(rows[i].target);
  Tree tree{rows, order, expanded, {}, {}, std::vector<bool>(rows.size())};
  for (size_t i : order) {
    // A row whose parent is not in `order` falls through and stands at the top.
    if (rows[i].parent && targets.contains(*rows[i].parent)) continue;
    tree.place(i, "", "");
  }
  // Parents that name each other in a loop: the loop's first row in the order stands as its top.
  for (size_t i : order) {
    if (!tree.reached[i]) tree.place(i, "", "");
  }
  // `out` is a member of a local, so without the move it would be copied.
  return std::move(tree.out);
}

std::vector<std::string> order_rows(const std::vector<Row>& rows, const std::vector<Entry>& entries, size_t width) {
  size_t label_width = 0;
  for (const Entry& e : entries) {
    if (!e.more) label_width = std::max(label_width, char_count(e.prefix) + char_count(rows[e.row].label));
  }
  const auto render = [&](bool narrow) {
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    bool too_wide = false;
    for (const Entry& e : entries) {
      std::string line;
      if (e.more) {
        line = "  " + e.prefix + "\x1b[2m" + std::to_string(e.hidden) + " more\x1b[22m";
      } else {
        const Row& row = rows[e.row];
        line = row.marker + " " + e.prefix + row.label;
        pad_to(line, char_count(e.prefix) + char_count(row.label), label_width);
        line += "  ";
        if (!narrow) {
          line += row.line;
        } else {
          const size_t status_width = visible_width(row.status);
          // Two columns for the marker and its space, two after the label and, with a status, two
          // before it. Width 80, label 20 and status 8 reserve 34 and leave 46 for the detail.
          const size_t reserved = label_width + status_width + (status_width > 0 ? 6 : 4);
          const size_t room = width > reserved ? width - reserved : 0;
          std::string detail = row.detail;
          size_t detail_width = visible_width(detail);
          if (detail_width > room) {
            // One column is kept for the ellipsis: a room of 46 takes at most 45 columns of
            // detail.
            detail = truncate_visible(detail, room > 0 ? room - 1 : 0);
            trim_end(detail);
            detail += "\u2026";
            detail_width = visible_width(detail);
          }
          line += detail;
          // Fills the detail's room, so that statuses of different widths end at the same right
          // edge.
          pad_to(line, detail_width, room);
          if (status_width > 0) line += "  ";
          line += row.status;
        }
      }
      // Trimmed before measuring, so padding alone can't make a line count as too wide.
      trim_end(line);
      if (visible_width(line) > width) too_wide = true;
      lines.push_back(std::move(line));
    }
    return std::pair{std::move(lines), too_wide};
  };
  // A single line that is too wide switches every line to the narrow form, which keeps the columns
  // alike.
  auto [lines, too_wide] = render(false);
  if (!too_wide) return lines;
  return render(true).first;
}

}  // namespace zc::cli::picker
