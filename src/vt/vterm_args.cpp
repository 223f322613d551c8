/*
 * Rewrites terminal output so that the control sequences read_csi recognises carry no more than
 * kVtermArgs arguments. fit_csi_arguments hops from one ESC to the next, read_csi cuts a sequence
 * into its parts, and append_fitted writes a replacement for one that is too long. Everything else
 * is copied unchanged, and no output string is made until the first replacement. The parts are
 * views into the input, so nothing is copied while scanning.
 */
#include "vt/vterm_args.hpp"

#include <algorithm>
#include <vector>

#include "base/split.hpp"

namespace zc::vt {

namespace {

struct Csi {
  std::size_t end = 0;  // one past the final byte
  std::string_view leader, params, intermediates;
  char final = 0;
};

// The control sequence that starts with ESC [ at `at`, when it is whole.
bool read_csi(std::string_view b, std::size_t at, Csi& out) {
  std::size_t i = at + 2;
  const std::size_t l0 = i;
  while (i < b.size() && b[i] >= '<' && b[i] <= '?') ++i;
  out.leader = b.substr(l0, i - l0);
  const std::size_t p0 = i;
  while (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || b[i] == ';' || b[i] == ':')) ++i;
  out.params = b.substr(p0, i - p0);
  const std::size_t i0 = i;
  while (i < b.size() && b[i] >= 0x20 && b[i] <= 0x2F) ++i;
  out.intermediates = b.substr(i0, i - i0);
  // Fails on a sequence cut off by the end of input or broken by an unexpected byte. `out` is then
  // only partly filled and must not be used.
  if (i >= b.size() || b[i] < 0x40 || b[i] > 0x7E) return false;
  out.final = b[i];
  out.end = i + 1;
  return true;
}

// Both separators count, so "4:3;31" has three arguments.
int arguments(std::string_view params) { return static_cast<int>(base::field_count(params, ';', ':')); }

// `params` up to (not including) its `n`th separator.
std::string_view first_arguments(std::string_view params, int n) {
  base::Split args(params, ';', ':');
  for (int i = 0; i < n && args.next(); ++i) {
  }
  if (n <= 0 || args.done()) return params;
  // The extra 1 drops the separator itself: for "1;2;3" and n = 2 the rest is "3", and 5-1-1 = 3
  // characters leave "1;2".
  return params.substr(0, params.size() - args.rest().size() - 1);
}

// SGR attributes: a group between semicolons, except that an extended colour in its semicolon
// form takes its mode and values along ("38;5;n", "48;2;r;g;b").
std::vector<std::string_view> sgr_attributes(std::string_view params) {
  std::vector<std::string_view> groups;
  for (const std::string_view g : base::Split(params, ';')) groups.push_back(g);
  std::vector<std::string_view> attributes;
  for (std::size_t g = 0; g < groups.size();) {
    std::size_t take = 1;
    // "38;5;1;4" yields "38;5;1" and "4". A colon form such as "38:5:1" is already one group and
    // does not match here.
    if ((groups[g] == "38" || groups[g] == "48" || groups[g] == "58") && g + 1 < groups.size())
      take = groups[g + 1] == "5" ? 3 : groups[g + 1] == "2" ? 5 : 1;
    // A colour cut short at the end takes only the groups that are left.
    take = std::min(take, groups.size() - g);
    // The groups are views into the same string, so one view from the first to the last keeps the
    // semicolons between them.
    const char* from = groups[g].data();
    const char* to = groups[g + take - 1].data() + groups[g + take - 1].size();
    attributes.emplace_back(from, static_cast<std::size_t>(to - from));
    g += take;
  }
  return attributes;
}

void append_fitted(std::string& out, const Csi& s) {
  // With a leader or intermediates, a final 'm' is not SGR and must not be split.
  if (s.final == 'm' && s.leader.empty() && s.intermediates.empty()) {
    std::string chunk;
    int used = 0;
    auto flush = [&] {
      out += "\x1b[";
      out += chunk;
      out += 'm';
      chunk.clear();
      used = 0;
    };
    for (std::string_view a : sgr_attributes(s.params)) {
      // One attribute can exceed the limit through colons alone; cutting it here means it always
      // fits an empty chunk.
      a = first_arguments(a, kVtermArgs);
      const int n = arguments(a);
      // With 15 used, "38;5;1" would make 18, so the chunk is written out and the colour starts
      // the next one.
      if (used > 0 && used + n > kVtermArgs) flush();
      if (used > 0) chunk += ';';
      chunk += a;
      used += n;
    }
    flush();
    return;
  }
  out += "\x1b[";
  out += s.leader;
  out += first_arguments(s.params, kVtermArgs);
  out += s.intermediates;
  out += s.final;
}

}  // namespace

std::optional<std::string> fit_csi_arguments(std::string_view b) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t at = b.find('\x1b'); at != std::string_view::npos;) {
    Csi s;
    if (at + 1 < b.size() && b[at + 1] == '[' && read_csi(b, at, s)) {
      if (arguments(s.params) > kVtermArgs) {
        // Each split adds two bytes net: three for the new ending and start, less one semicolon.
        if (!out) out.emplace().reserve(b.size() + 16);
        // First the untouched bytes since the last replacement, then the fitted sequence; `copied`
        // then skips the original.
        out->append(b.substr(copied, at - copied));
        append_fitted(*out, s);
        copied = s.end;
      }
      at = b.find('\x1b', s.end);
    } else {
      // Not a whole sequence, so its bytes stay as they are and the search resumes just after this
      // ESC.
      at = b.find('\x1b', at + 1);
    }
  }
  if (out) out->append(b.substr(copied));
  return out;
}

}  // namespace zc::vt
