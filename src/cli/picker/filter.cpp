#include "cli/picker/filter.hpp"

#include <string>
#include <unordered_map>

#include "base/utf8.hpp"
#include "cli/text.hpp"
#include "platform/text_case.hpp"

namespace zc::cli::picker {

namespace {

std::u32string lowered(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const base::Utf8Step st = base::utf8_step(s, i);
    out.push_back(platform::lower_case(st.status == base::Utf8Step::valid ? st.cp : U'\uFFFD'));
    i += st.len;
  }
  return out;
}

bool holds_in_order(std::u32string_view text, std::u32string_view wanted) {
  size_t at = 0;
  for (char32_t c : text) {
    if (at == wanted.size()) break;
    if (c == wanted[at]) ++at;
  }
  return at == wanted.size();
}

}  // namespace

std::vector<size_t> filter_entries(const std::vector<Row>& rows, std::string_view filter) {
  std::vector<size_t> all(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) all[i] = i;
  if (filter.empty()) return all;

  const std::u32string wanted = lowered(filter);
  // The first row of each address, which a child's `parent` names.
  std::unordered_map<std::string_view, size_t> by_target;
  for (size_t i = 0; i < rows.size(); ++i) by_target.try_emplace(rows[i].target, i);

  std::vector<bool> keep(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (!holds_in_order(lowered(strip_styles(r.label + " " + r.line + " " + r.detail)), wanted)) continue;
    // Up the parent chain; an ancestor already kept has had its own chain walked, and that also
    // ends a chain that loops.
    for (size_t at = i; !keep[at];) {
      keep[at] = true;
      if (!rows[at].parent) break;
      auto up = by_target.find(*rows[at].parent);
      if (up == by_target.end()) break;
      at = up->second;
    }
  }
  std::vector<size_t> kept;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (keep[i]) kept.push_back(i);
  }
  return kept;
}

}  // namespace zc::cli::picker
