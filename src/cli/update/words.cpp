/*
 * Reduces another program's raw output to the words a release target is built from. platform_text
 * takes the first non-blank line, cuts it into two words and maps each with its own function;
 * target_of then joins them with a dash.
 */
#include "cli/update/words.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "cli/run/request.hpp"
#include "cli/update/version.hpp"

namespace zc::cli::update {

std::string first_line(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string line = trimmed_output(rest.substr(0, nl));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

std::string system_word(std::string_view s) {
  if (s.empty()) return "?";
  if (s == "Linux") return "linux";
  if (s == "Darwin") return "macos";
  if (s.starts_with("MINGW") || s.starts_with("MSYS")) return "windows";
  return std::string(s);
}

std::string arch_word(std::string_view m) {
  if (m.empty()) return "?";
  if (m == "x86_64" || m == "amd64") return "x86_64";
  if (m == "aarch64" || m == "arm64") return "aarch64";
  return std::string(m);
}

std::string platform_text(std::string_view uname_output) {
  const std::string line = first_line(uname_output);
  // Starts with one open word and opens the next only after a non-empty one, so a run of blanks
  // counts once. "Linux x86_64 extra" stops when the third word opens.
  std::vector<std::string> words(1);
  std::string_view s = line;
  for (size_t i = 0; i < s.size() && words.size() <= 2;) {
    const base::Utf8Step st = base::utf8_step(s, i);
    if (base::is_white_space(st.cp)) {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back().append(s.substr(i, st.len));
    }
    i += st.len;
  }
  // Drops that third word, or adds an empty one: "Linux" alone becomes "linux ?".
  words.resize(2);
  return system_word(words[0]) + " " + arch_word(words[1]);
}

std::string target_of(std::string_view platform) {
  std::string t(platform);
  if (size_t blank = t.find(' '); blank != std::string::npos) t[blank] = '-';
  return t;
}

}  // namespace zc::cli::update
