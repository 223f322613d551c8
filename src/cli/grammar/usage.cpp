// What other parts of the client take from the grammar: the one-line message of a parser report,
// and the options of `run` that a template's task may carry.
#include "base/utf8.hpp"
#include "cli/grammar.hpp"
#include "cli/grammar/decl.hpp"

namespace zc::cli::grammar {
namespace {

// Removes escape sequences: CSI (ESC [ … final byte), OSC (ESC ] … BEL or ESC \) and the
// two-byte ones.
std::string without_styles(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 >= s.size()) break;
    const char kind = s[i + 1];
    i += 1;
    if (kind == '[') {
      while (i + 1 < s.size() && !(s[i + 1] >= 0x40 && s[i + 1] <= 0x7e)) ++i;
      ++i;
    } else if (kind == ']') {
      while (i + 1 < s.size() && s[i + 1] != '\a' &&
             !(s[i + 1] == '\x1b' && i + 2 < s.size() && s[i + 2] == '\\'))
        ++i;
      if (i + 1 < s.size()) i += s[i + 1] == '\a' ? 1 : 2;
    }
  }
  return out;
}

// Trims Unicode white space at both ends.
std::string_view trimmed(std::string_view s) {
  while (!s.empty()) {
    const auto step = base::utf8_step(s, 0);
    if (step.status != base::Utf8Step::valid || !base::is_white_space(step.cp)) break;
    s.remove_prefix(step.len);
  }
  while (!s.empty()) {
    // Back to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    const auto step = base::utf8_step(s, start);
    if (step.status != base::Utf8Step::valid || start + step.len != s.size() || !base::is_white_space(step.cp)) break;
    s.remove_suffix(step.len);
  }
  return s;
}

}  // namespace

std::string usage_error_text(const ParseError& e) {
  const std::string plain = without_styles(e.report);
  std::string out;
  size_t start = 0;
  while (start < plain.size()) {
    size_t end = plain.find('\n', start);
    if (end == std::string::npos) end = plain.size();
    std::string_view line = std::string_view(plain).substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("Usage:") || line.starts_with("For more information")) break;
    line = trimmed(line);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  while (out.starts_with("error: ")) out.erase(0, 7);
  return out;
}

std::string_view command_name(Cmd cmd) { return root().subs[static_cast<size_t>(cmd)].name; }

std::vector<LongOption> run_merge_options() {
  std::vector<LongOption> out;
  const Command& top = root();
  auto add = [&](const Command& c) {
    for (const Arg& a : c.args)
      if (!a.long_name.empty()) out.push_back({std::string(a.long_name), !a.value_name.empty()});
  };
  for (const Command& c : top.subs)
    if (c.name == "run") add(c);
  add(top);
  return out;
}

}  // namespace zc::cli::grammar
