// Reading replies and documents in tests by a path of member names. Nothing here dereferences a
// member that is not there: the plain readers give a marker or an empty value, and `member_at`
// fails the test with the path and the document rather than crash the test program.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zc::test {

// The value at `path` inside `v`; null when a member is missing or a step is not an object.
inline const json::Value* find_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = cur->find(k);
    if (!cur) return nullptr;
  }
  return cur;
}

inline std::string path_text(std::initializer_list<std::string_view> path) {
  std::string out;
  for (std::string_view k : path) out += (out.empty() ? "" : ".") + std::string(k);
  return out;
}

// The JSON text at `path` ("<absent>" when a member is missing), for exact comparisons.
inline std::string at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* found = find_at(v, path);
  return found ? json::write(*found) : "<absent>";
}

// The string at `path`, or "" when it is absent or not a string.
inline std::string string_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* found = find_at(v, path);
  return found && found->is_string() ? found->as_string() : std::string();
}

// The value at `path`, which the test needs: when it is missing the test fails, naming the path
// and the document, and carries on with a null value.
inline const json::Value& member_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  if (const json::Value* found = find_at(v, path)) return *found;
  ADD_FAILURE() << "no " << path_text(path) << " in " << json::write(v);
  static const json::Value none;
  return none;
}

// The string at `path`, which the test needs: a failure (and "") when it is missing or no string.
inline std::string required_string(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value& found = member_at(v, path);
  if (found.is_string()) return found.as_string();
  if (find_at(v, path)) ADD_FAILURE() << path_text(path) << " is no string in " << json::write(v);
  return {};
}

}  // namespace zc::test
