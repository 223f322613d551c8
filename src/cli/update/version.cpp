/*
 * Turns version lines into lists of numbers and compares them, taking such lines from this build's
 * constant or from running another executable with `--version`. binary_version trims the child's
 * output and checks only its prefix; the numbers are checked later, when is_older parses both
 * sides. Failures come back as none or false, so is_older alone can't tell a malformed line from
 * one that is not older.
 */
#include "cli/update/version.hpp"

#include <charconv>

#include "base/utf8.hpp"
#include "cli/grammar/decl.hpp"
#include "cli/run/request.hpp"
#include "platform/child_run.hpp"

namespace zc::cli::update {

namespace {

constexpr std::string_view kPrefix = "zc ";
constexpr size_t kMaxParts = 3;

std::optional<uint64_t> version_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  // A number too large for 64 bits sets ec, so the line counts as no version rather than as a
  // wrapped value.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string current_version_text() {
  return std::string(kPrefix) + std::string(grammar::kVersion);
}

std::optional<std::vector<uint64_t>> parse_version_text(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  std::vector<uint64_t> numbers;
  // "zc 0.1.18-4" gives 0, 1 and 18 and stops with "4" unread; "zc 1." fails, because the piece
  // after the separator is empty.
  while (numbers.size() < kMaxParts) {
    const size_t cut = rest.find_first_of(".-");
    std::string_view piece = rest.substr(0, cut);
    // from_chars would take a sign or a "0x"; only digits are a number here.
    for (size_t i = piece.starts_with('+') ? 1 : 0; i < piece.size(); ++i)
      if (piece[i] < '0' || piece[i] > '9') return std::nullopt;
    auto n = version_number(piece);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return numbers;
}

bool is_older(std::string_view a, std::string_view b) {
  auto x = parse_version_text(a);
  auto y = parse_version_text(b);
  if (!x || !y) return false;
  // Compares numbers, not text: 0.1.9 comes before 0.1.18 because 9 < 18.
  return std::lexicographical_compare(x->begin(), x->end(), y->begin(), y->end());
}

std::string trimmed_output(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  std::string_view s = text;
  // begin starts at the far end and end at 0, so text that is all white space leaves begin >= end
  // and gives an empty string.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const base::Utf8Step st = base::utf8_step(s, i);
    if (!base::is_white_space(st.cp)) {
      begin = std::min(begin, i);
      end = i + st.len;
    }
    i += st.len;
  }
  return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::optional<std::string> binary_version(const std::string& exe) {
  auto ended = platform::run_to_end(platform::ChildRun{.program = exe,
                                                       .args = {"--version"},
                                                       .in = platform::Stream::null,
                                                       .out = platform::Stream::capture,
                                                       .err = platform::Stream::capture});
  if (!ended || ended->status.code != 0) return std::nullopt;
  std::string line = trimmed_output(ended->out);
  if (line.size() < kPrefix.size() || !line.starts_with(kPrefix)) return std::nullopt;
  return line;
}

}  // namespace zc::cli::update
