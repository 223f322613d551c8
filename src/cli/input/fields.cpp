#include "cli/input/fields.hpp"

#include "cli/text.hpp"

namespace zc::cli {

std::string text_member(const json::Value& v, std::string_view key, std::string_view fallback) {
  const json::Value* m = v.find(key);
  if (m && m->is_string()) return shown(m->as_string());
  return std::string(fallback);
}

std::string json_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::write(*m) : "null";
}

}  // namespace zc::cli
