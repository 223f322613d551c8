/*
 * Reads process state through the C library and returns copies, so no result points into the
 * environment block or a library buffer.
 */
#include "platform/environment.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

extern char** environ;

namespace zc::platform {

std::vector<std::pair<std::string, std::string>> environment_entries() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // "A=b=c" gives the name "A" and the value "b=c".
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> env_value(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> working_dir_bytes() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    // ERANGE means the buffer was too small: it doubles from 256 bytes, and 2 MiB is the last size
    // tried.
    if (errno != ERANGE || buf.size() > (size_t{1} << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> canonical_path(const std::string& path) {
  // c_str() would end at an embedded NUL and resolve a shorter path than the one given.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace zc::platform
