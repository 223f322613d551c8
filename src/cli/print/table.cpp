/*
 * Turns terminal objects into picker rows with aligned columns and sorts terminals in three
 * orders. ls_table goes over the list twice, because a column's width is known only once all its
 * cells are. status_text feeds both the rows and status_rank, so the status order follows the
 * words on screen. The name order goes through name_key and lower, which fold case so that
 * capitals don't sort apart.
 */
#include "cli/print/table.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/utf8.hpp"
#include "cli/input/fields.hpp"
#include "cli/summary.hpp"
#include "cli/text.hpp"
#include "runtime/terminal.hpp"

namespace zc::cli {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kUndim = "\x1b[22m";
constexpr std::string_view kColourEnd = "\x1b[39m";
constexpr std::string_view kFull = "\u25CF";   // ●
constexpr std::string_view kEmpty = "\u25CB";  // ○

std::string dim(std::string_view s) { return std::string(kDim).append(s).append(kUndim); }
std::string coloured(std::string_view colour, std::string_view s) {
  return std::string(colour).append(s).append(kColourEnd);
}

// Null stands for both a missing member and one that is not text. The pointer reaches into `v`,
// which has to outlive it.
const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // "/srv/app/" becomes "/srv/app", so the search for the last slash finds "app" and not an empty
  // part.
  return s;
}

// The `where` label when it is non-empty text.
const std::string* where_label(const json::Value& t) {
  const json::Value* labels = member<&runtime::Terminal::labels>(t);
  const std::string* where = labels ? text_at(*labels, "where") : nullptr;
  return where && !where->empty() ? where : nullptr;
}

bool is_live(const json::Value& t) {
  const std::string* state = text_at(t, key_of<&runtime::Terminal::state>());
  return state && *state == "live";
}

// The order has to match kHeaders in ls_table: name, agent, template, where. Cells go through
// shown here, so widths are later measured on the text that is printed.
Cells cells_of(const json::Value& t) {
  const std::string* name = text_at(t, key_of<&runtime::Terminal::name>());
  const std::string* templ = text_at(t, key_of<&runtime::Terminal::template_name>());
  const std::string* where = where_label(t);
  return {shown(name ? *name : ""), shown(agent_text(t)), shown(templ ? *templ : ""),
          shown(where ? *where : where_text(t))};
}

// The last status change counts, or the creation time when there is none. A terminal with neither
// gets 0 and sorts last.
uint64_t recency(const json::Value& t) {
  for (std::string_view key :
       {key_of<&runtime::Terminal::status_ms>(), key_of<&runtime::Terminal::created_ms>()}) {
    const json::Value* v = t.find(key);
    if (v && v->is_integer() && v->get_u64()) return *v->get_u64();
  }
  return 0;
}

// The lower-case letter of `cp` for the alphabets with case that names are written in (Latin,
// Greek, Cyrillic, Armenian, full-width Latin); other characters map to themselves.
char32_t lower_char(char32_t cp) {
  const auto in = [cp](char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; };
  const bool even = cp % 2 == 0;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no case.
  if (in('A', 'Z') || (in(0xC0, 0xDE) && cp != 0xD7)) return cp + 0x20;
  if (cp == 0x130) return 'i';
  if (cp == 0x178) return 0xFF;
  // Here capital and small letter alternate with the capital on the even value: 0x100 becomes
  // 0x101. In the next two ranges the capital is on the odd value: 0x139 becomes 0x13A.
  if ((in(0x100, 0x137) || in(0x14A, 0x177)) && even) return cp + 1;
  if ((in(0x139, 0x148) || in(0x179, 0x17E)) && !even) return cp + 1;
  if (cp == 0x386) return 0x3AC;
  // The accented Greek capitals lie at irregular distances from their small letters, so they need
  // cases of their own: 0x388 + 37 is 0x3AD, and 0x38E + 63 is 0x3CD.
  if (in(0x388, 0x38A)) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (in(0x38E, 0x38F)) return cp + 63;
  if (in(0x391, 0x3AB) && cp != 0x3A2) return cp + 0x20;
  if (in(0x400, 0x40F)) return cp + 0x50;
  if (in(0x410, 0x42F)) return cp + 0x20;
  if ((in(0x460, 0x481) || in(0x48A, 0x4BF) || in(0x4D0, 0x52F)) && even) return cp + 1;
  if (in(0x531, 0x556)) return cp + 0x30;
  if ((in(0x1E00, 0x1E95) || in(0x1EA0, 0x1EFF)) && even) return cp + 1;
  if (in(0xFF21, 0xFF3A)) return cp + 0x20;
  return cp;
}

std::string lower(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const base::Utf8Step step = base::utf8_step(s, i);
    // Invalid input becomes the replacement character, so the sort key is valid UTF-8 whatever the
    // name held.
    base::append_utf8(out, step.status == base::Utf8Step::valid ? lower_char(step.cp) : U'\uFFFD');
    i += step.len;
  }
  return out;
}

}  // namespace

// The foreground program's folder comes before the terminal's own. Only the home folder itself
// becomes "~"; a folder below it shows its last part, like any other path.
std::string where_text(const json::Value& terminal, std::string_view home) {
  const std::string* folder = nullptr;
  if (const json::Value* fg = member<&runtime::Terminal::foreground>(terminal))
    folder = text_at(*fg, key_of<&api::Foreground::cwd>());
  if (!folder) folder = text_at(terminal, key_of<&runtime::Terminal::cwd>());
  const std::string_view path = trim_slashes(folder ? std::string_view(*folder) : std::string_view());
  // The check for an empty home keeps a terminal without a folder from matching an unset HOME.
  if (!home.empty() && path == trim_slashes(home)) return "~";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string where_text(const json::Value& terminal) {
  const char* home = std::getenv("HOME");
  return where_text(terminal, home && base::is_valid_utf8(home) ? home : "");
}

// A live terminal shows its status word, or "running" when it reports none. An ended one shows its
// exit code first, then its signal, then "ended". The text is as the core sent it, so ls_table
// passes it through shown before printing.
StatusText status_text(const json::Value& t) {
  if (is_live(t)) {
    const json::Value* status = member<&runtime::Terminal::status>(t);
    const std::string* word = status ? text_at(*status, key_of<&vt::Status::state>()) : nullptr;
    if (!word) return {"running", dim(kEmpty)};
    if (*word == "done") return {*word, coloured("\x1b[32m", kFull)};
    if (*word == "working") return {*word, coloured("\x1b[33m", kFull)};
    if (*word == "blocked" || *word == "error") return {*word, coloured("\x1b[31m", kFull)};
    // A word not known here still gets a full marker, only without colour.
    return {*word, std::string(kFull)};
  }
  if (const json::Value* code = member<&runtime::Terminal::exit_code>(t);
      code && code->get_i64() && code->is_integer())
    return {"exit " + std::to_string(*code->get_i64()), dim(kEmpty)};
  if (const json::Value* sig = member<&runtime::Terminal::signal>(t);
      sig && sig->get_i64() && sig->is_integer())
    return {"signal " + std::to_string(*sig->get_i64()), dim(kEmpty)};
  return {"ended", dim(kEmpty)};
}

std::string table_row(const Widths& widths, const Cells& cells, const std::array<bool, 4>& dims, std::string_view last) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    // A column that is empty in every row disappears together with its gap.
    if (widths[i] == 0) continue;
    out += dims[i] ? dim(cells[i]) : cells[i];
    // Counted on the bare cell, since the escapes dim adds take no room on screen. "vim" in a
    // column of width 6 gets 3 spaces, then the gap of 2.
    const size_t have = char_count(cells[i]);
    if (have < widths[i]) out.append(widths[i] - have, ' ');
    out += "  ";
  }
  out += dim(last);
  return out;
}

std::vector<picker::Row> ls_table(const json::Array& terminals, bool headers) {
  std::vector<picker::Row> rows;
  if (terminals.empty()) return rows;
  std::vector<Cells> cells;
  cells.reserve(terminals.size());
  Widths widths{};
  for (const json::Value& t : terminals) {
    cells.push_back(cells_of(t));
    for (size_t i = 0; i < 4; ++i) widths[i] = std::max(widths[i], char_count(cells.back()[i]));
  }
  static const Cells kHeaders{"NAME", "AGENT", "TEMPLATE", "WHERE"};
  if (headers) {
    for (size_t i = 0; i < 4; ++i) {
      // A header widens only a column that has content, so an empty one stays hidden. With "web"
      // as the longest template, the width goes from 3 to 8 for "TEMPLATE".
      if (widths[i] != 0) widths[i] = std::max(widths[i], kHeaders[i].size());
    }
    rows.push_back({.target = "", .marker = " ", .label = "", .line = table_row(widths, kHeaders, {true, true, true, true}, "STATUS"),
                    .detail = "", .status = dim("STATUS"), .parent = std::nullopt});
  }
  for (size_t k = 0; k < terminals.size(); ++k) {
    const json::Value& t = terminals[k];
    const Cells& c = cells[k];
    StatusText status = status_text(t);
    const std::string status_shown = shown(status.text);
    std::string where_part;
    if (const std::string* where = where_label(t))
      where_part = shown(*where);
    else
      where_part = c[1] + " \u00B7 " + c[3];
    std::string detail = c[0];
    // The narrow form joins only the parts that exist: name "build", agent "vim" and folder "app"
    // give "build · vim · app". A `where` label takes the place of both agent and folder.
    if (!detail.empty() && !where_part.empty()) detail += " \u00B7 ";
    detail += where_part;
    const std::string* address = text_at(t, key_of<&runtime::Terminal::address>());
    const std::string* parent = text_at(t, key_of<&runtime::Terminal::parent>());
    // Target and parent keep the raw address, because the tree matches one against the other; only
    // the label is made fit for display.
    rows.push_back({.target = address ? *address : "",
                    .marker = std::move(status.marker),
                    .label = address ? shown(*address) : "?",
                    .line = table_row(widths, c, {false, false, true, false}, status_shown),
                    .detail = std::move(detail),
                    .status = dim(status_shown),
                    .parent = parent ? std::optional<std::string>(*parent) : std::nullopt});
  }
  return rows;
}

// Terminals that wait on someone come first, then busy ones, then those at rest. Everything else,
// from "running" to "exit 0", shares the last rank.
int status_rank(const json::Value& t) {
  const std::string text = status_text(t).text;
  if (text == "blocked" || text == "error") return 0;
  if (text == "working") return 1;
  if (text == "done" || text == "idle") return 2;
  return 3;
}

// Uses the name, then the `where` label, then the folder, so an unnamed terminal sorts by a text
// its row shows.
std::string name_key(const json::Value& t) {
  if (const std::string* name = text_at(t, key_of<&runtime::Terminal::name>()); name && !name->empty())
    return lower(*name);
  if (const std::string* where = where_label(t)) return lower(*where);
  return lower(where_text(t));
}

bool recent_order(const json::Value& a, const json::Value& b) { return recency(a) > recency(b); }

bool status_order(const json::Value& a, const json::Value& b) {
  const int ra = status_rank(a), rb = status_rank(b);
  if (ra != rb) return ra < rb;
  // Within one rank the most recent comes first.
  return recent_order(a, b);
}

bool name_order(const json::Value& a, const json::Value& b) { return name_key(a) < name_key(b); }

std::vector<SortView> sort_views(const json::Array& terminals) {
  std::vector<SortView> views{{"recent", terminals}, {"status", terminals}, {"name", terminals}};
  // Stable sorts keep terminals that compare equal in the order the core listed them.
  std::stable_sort(views[0].terminals.begin(), views[0].terminals.end(), recent_order);
  std::stable_sort(views[1].terminals.begin(), views[1].terminals.end(), status_order);
  // Keys are computed once per terminal rather than once per comparison.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(terminals.size());
  for (size_t i = 0; i < terminals.size(); ++i) keys.emplace_back(name_key(terminals[i]), i);
  // Compares the text alone and leaves the index out, so that ties are settled by the sort's
  // stability.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // Reads from the untouched input, not from the view being overwritten, so no terminal is lost or
  // doubled. A key holding index 2 at position 0 puts terminals[2] first.
  for (size_t i = 0; i < keys.size(); ++i) views[2].terminals[i] = terminals[keys[i].second];
  return views;
}

}  // namespace zc::cli
