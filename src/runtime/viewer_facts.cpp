#include "runtime/viewer_facts.hpp"

namespace zc::runtime {

std::string strip_size_reports(std::string_view answers) {
  static constexpr std::string_view kStart = "\x1b[48;";
  std::string out;
  out.reserve(answers.size());
  size_t i = 0;
  while (i < answers.size()) {
    if (answers.substr(i, kStart.size()) == kStart) {
      size_t j = i + kStart.size();
      while (j < answers.size() && ((answers[j] >= '0' && answers[j] <= '9') || answers[j] == ';')) ++j;
      if (j < answers.size() && answers[j] == 't') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(answers[i]);
    ++i;
  }
  return out;
}

}  // namespace zc::runtime
