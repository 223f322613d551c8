/*
 * Finds a member's declared key by its address, and turns members of a JSON answer into text, with
 * a substitute for absent ones.
 */
#include "cli/input/fields.hpp"

#include <cstdlib>

#include "cli/text.hpp"
#include "platform/console.hpp"
#include "platform/last_write.hpp"

namespace zc::cli {

std::string_view detail::declared_key(const json::Record& d, const void* record, const void* member) {
  // Addresses are compared, so member must point into this very record, not into another object of
  // the same type.
  for (const json::Field& f : d.fields)
    if (f.in(record) == member) return f.key;
  const std::string why = "zc: a member read by its key is not in the record " + std::string(d.name) + "\n";
  platform::write_last(platform::kStderr, why);
  std::abort();
}

std::string text_member(const json::Value& v, std::string_view key, std::string_view fallback) {
  const json::Value* m = v.find(key);
  // A number or null takes the fallback too.
  if (m && m->is_string()) return shown(m->as_string());
  return std::string(fallback);
}

std::string json_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::write(*m) : "null";
}

}  // namespace zc::cli
