// Operations whose owners have not landed yet end the process loudly instead of pretending.
#pragma once
#include <cstdio>
#include <cstdlib>
namespace zc::runtime {
[[noreturn]] inline void unbuilt(const char* what) {
  std::fprintf(stderr, "zc: %s is not built yet\n", what);
  std::abort();
}
}  // namespace zc::runtime
