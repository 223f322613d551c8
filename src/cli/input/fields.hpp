// Reading result members for a person's text: leniently, since a result from another version of
// the core may lack a member or hold another type, and safely, since a member is printed.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/record.hpp"

namespace zc::cli {

namespace detail {
template <class C, class T>
C owner_of(T C::*);
// The key of the field of `d` whose member inside `record` is `member`; ends the program when there
// is none, as a member read by its key that its record does not declare is a fault of this build.
std::string_view declared_key(const json::Record& d, const void* record, const void* member);
}  // namespace detail

// The key the declaration of member M's record gives it. Answers are read by these keys, so a
// member renamed in its record breaks the build here, and a key renamed there is read by its new
// name, rather than an answer silently losing a member.
template <auto M>
std::string_view key_of() {
  using C = decltype(detail::owner_of(M));
  static const std::string_view key = [] {
    static const C probe{};
    return detail::declared_key(json::record_of<C>(), &probe, &(probe.*M));
  }();
  return key;
}

// The member M of an answer, as it came: none when it is absent.
template <auto M>
const json::Value* member(const json::Value& v) {
  return v.find(key_of<M>());
}

// The member `key` of `v` shown for a person (controls replaced) when it is text, else `fallback`.
std::string text_member(const json::Value& v, std::string_view key, std::string_view fallback);
// The member as compact JSON ("null" when it is absent).
std::string json_member(const json::Value& v, std::string_view key);

// The same for member M of the answer's record.
template <auto M>
std::string text_member(const json::Value& v, std::string_view fallback) {
  return text_member(v, key_of<M>(), fallback);
}
template <auto M>
std::string json_member(const json::Value& v) {
  return json_member(v, key_of<M>());
}

}  // namespace zc::cli
