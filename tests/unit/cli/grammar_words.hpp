// Command lines for the grammar's tests, written as the words after "zc".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zc::cli::grammar {

inline std::vector<std::string> words_of(std::initializer_list<std::string_view> words) {
  std::vector<std::string> out{"zc"};
  for (const auto w : words) out.emplace_back(w);
  return out;
}

// The command line as one text, for failure messages.
inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace zc::cli::grammar
