// The fault and load suites have a short form that CI runs and a long form run by hand with
// ZC_LONG_TESTS=1 (see the README), which takes the sizes a release is held to.
#pragma once

#include <cstdlib>
#include <string_view>

namespace zc::test {

inline bool long_form() {
  const char* v = std::getenv("ZC_LONG_TESTS");
  return v && std::string_view(v) == "1";
}

// The short-form figure in CI, the long-form one by hand.
template <class T>
T sized(T short_form, T long_form_figure) {
  return long_form() ? long_form_figure : short_form;
}

}  // namespace zc::test
