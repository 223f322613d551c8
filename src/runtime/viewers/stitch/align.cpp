#include "runtime/viewers/stitch/align.hpp"

#include <cstddef>
#include <optional>

#include "base/utf8.hpp"

namespace zc::stitch {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::trim_end_white_space(s)); }

// How a row ends, for spotting a scroll bar: its length in characters, where its last character
// starts, and that character (none for an ill-formed byte).
struct RowEnd {
  size_t chars = 0;
  size_t last_at = 0;
  std::optional<char32_t> last;
};

RowEnd row_end(std::string_view s) {
  RowEnd r;
  for (size_t i = 0; i < s.size();) {
    const base::Utf8Step st = base::utf8_step(s, i);
    ++r.chars;
    r.last_at = i;
    r.last = st.status == base::Utf8Step::valid ? std::optional<char32_t>(st.cp) : std::nullopt;
    i += st.len;
  }
  return r;
}

constexpr char32_t kTrack = 0x2502;       // box drawings light vertical
constexpr char32_t kBlock = 0x2588;       // full block
constexpr char32_t kHeavyTrack = 0x2503;  // box drawings heavy vertical

}  // namespace

std::vector<std::string> normalise_lines(const Capture& c) {
  std::vector<std::string> out;
  out.reserve(c.size());
  for (const std::string& row : c) out.push_back(trimmed(row));

  // A scroll bar's thumb moves with every scroll: left in, it would make every row of the view
  // differ from the one before. Box borders (a track without a thumb) are content and stay.
  const size_t n = c.size();
  std::vector<RowEnd> ends;
  ends.reserve(n);
  for (const std::string& row : c) ends.push_back(row_end(row));
  for (size_t a = 0; a < n;) {
    const size_t w = ends[a].chars;
    bool track = false, thumb = false;
    size_t i = a;
    for (; i < n; ++i) {
      const RowEnd& e = ends[i];
      if (e.chars != w || e.chars == 0 || !e.last) break;
      if (*e.last == kTrack) {
        track = true;
      } else if (*e.last == kBlock || *e.last == kHeavyTrack) {
        thumb = true;
      } else {
        break;
      }
    }
    if (i - a >= 3 && track && thumb) {
      for (size_t y = a; y < i; ++y) out[y] = trimmed(std::string_view(c[y]).substr(0, ends[y].last_at));
    }
    a = i > a + 1 ? i : a + 1;
  }
  return out;
}

bool same_view(const Capture& a, const Capture& b) {
  if (a.size() != b.size()) return false;
  const std::vector<std::string> na = normalise_lines(a);
  const std::vector<std::string> nb = normalise_lines(b);
  uint64_t present = 0, equal = 0;
  for (size_t y = 0; y < na.size(); ++y) {
    if (na[y].empty() && nb[y].empty()) continue;
    ++present;
    if (na[y] == nb[y]) ++equal;
  }
  if (present == 0) return true;
  return equal * 100 >= present * 70;
}

std::unordered_map<std::string_view, uint64_t> count_lines(const std::vector<std::string>& lines) {
  std::unordered_map<std::string_view, uint64_t> counts;
  for (const std::string& l : lines) ++counts[l];
  return counts;
}

Alignment align_and_merge(std::vector<std::string>& history, const Capture& previous, const Capture& next) {
  if (previous.size() != next.size()) return Alignment::Failed;
  const std::vector<std::string> na = normalise_lines(previous);
  const std::vector<std::string> nb = normalise_lines(next);
  if (na == nb) return Alignment::Unchanged;
  const size_t n = na.size();
  const auto ca = count_lines(na);
  const auto cb = count_lines(nb);

  // Only a shift pinned by a row that occurs once on each side can be trusted; two such shifts
  // mean the screen repeats itself and either could be wrong.
  std::optional<std::pair<size_t, size_t>> accepted;  // shift, anchor
  bool ambiguous = false;
  for (size_t k = 1; k < n && !ambiguous; ++k) {
    uint64_t compared = 0, equal = 0;
    std::optional<size_t> anchor;
    for (size_t y = 0; y + k < n; ++y) {
      const std::string& ra = na[y];
      const std::string& rb = nb[y + k];
      if (ra.empty() || rb.empty()) continue;
      ++compared;
      if (ra != rb) continue;
      ++equal;
      if (!anchor && ca.at(ra) == 1 && cb.at(rb) == 1) anchor = y;
    }
    if (!anchor || equal * 100 < compared * 30) continue;
    if (accepted) {
      ambiguous = true;
    } else {
      accepted = std::pair{k, *anchor};
    }
  }
  if (!accepted || ambiguous) return same_view(previous, next) ? Alignment::Unchanged : Alignment::Failed;

  const auto [k, y0] = *accepted;
  const std::vector<std::string> nh = normalise_lines(history);
  const std::string anchor_raw = trimmed(previous[y0]);
  const size_t look = nh.size() < n ? nh.size() : n;
  std::optional<size_t> at;
  for (size_t i = 0; i < look; ++i) {
    if (nh[i] == na[y0] || nh[i] == anchor_raw) {
      at = i;
      break;
    }
  }
  if (!at) return Alignment::Failed;

  std::vector<std::string> merged;
  merged.reserve(y0 + k + history.size() - *at);
  merged.insert(merged.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(y0 + k));
  merged.insert(merged.end(), std::make_move_iterator(history.begin() + static_cast<std::ptrdiff_t>(*at)),
                std::make_move_iterator(history.end()));
  history = std::move(merged);
  return Alignment::Merged;
}

std::string join_trimmed_lines(const std::vector<std::string>& lines) {
  size_t keep = lines.size();
  while (keep > 0 && base::trim_end_white_space(lines[keep - 1]).empty()) --keep;
  std::string out;
  for (size_t i = 0; i < keep; ++i) {
    if (i) out += '\n';
    out += base::trim_end_white_space(lines[i]);
  }
  return out;
}

}  // namespace zc::stitch
