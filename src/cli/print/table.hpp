// What a person sees of a terminal in a list: its WHERE text, its status with a coloured marker,
// aligned table lines under a header, the rows the list and the picker display, and the picker's
// three orders.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/picker/rows.hpp"
#include "json/json.hpp"

namespace zc::cli {

// The last piece of the terminal's folder (its program's current one when known), "~" for HOME.
std::string where_text(const json::Value& terminal);
// The same against the given home folder (empty: none).
std::string where_text(const json::Value& terminal, std::string_view home);

struct StatusText {
  std::string text;    // "working", "running", "exit 3", … (as the core sent it, not yet made safe)
  std::string marker;  // "●" or "○", styled
};
StatusText status_text(const json::Value& terminal);

using Cells = std::array<std::string, 4>;
using Widths = std::array<size_t, 4>;

// One table line: the four cells padded to their widths (a column of width 0 left out), then
// `last` dimmed.
std::string table_row(const Widths& widths, const Cells& cells, const std::array<bool, 4>& dim, std::string_view last);

// One row per terminal, after a header row when `headers` is set; no rows for no terminals.
std::vector<picker::Row> ls_table(const json::Array& terminals, bool headers);

struct SortView {
  std::string label;
  json::Array terminals;
};
// The list sorted "recent", "status" and "name", in that order.
std::vector<SortView> sort_views(const json::Array& terminals);

int status_rank(const json::Value& terminal);
std::string name_key(const json::Value& terminal);
bool recent_order(const json::Value& a, const json::Value& b);
bool status_order(const json::Value& a, const json::Value& b);
bool name_order(const json::Value& a, const json::Value& b);

}  // namespace zc::cli
