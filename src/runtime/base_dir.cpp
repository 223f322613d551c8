/*
 * Works out the folder that relative paths start from, and joins paths by their text alone, so
 * ".." stays as written.
 */
#include "runtime/base_dir.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "platform/files.hpp"

namespace zc::runtime {

std::string join_path(const std::string& base, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  if (path.empty()) return base;
  // Avoids a doubled slash: "/a/" and "b" give "/a/b", as do "/a" and "b".
  if (base.empty() || base.back() == '/') return base + path;
  return base + "/" + path;
}

std::string base_dir(bool from_core, const std::optional<std::string>& cwd) {
  std::string base;
  const char* home = from_core ? std::getenv("HOME") : nullptr;
  if (home && base::is_valid_utf8(home)) {
    base = home;
  } else {
    base = platform::current_dir().value_or("/");
  }
  if (cwd) base = join_path(base, *cwd);
  // Converted last, so cwd's bytes are covered too.
  return base::utf8_lossy(base);
}

}  // namespace zc::runtime
