// Reading result members for a person's text: leniently, since a result from another version of
// the core may lack a member or hold another type, and safely, since a member is printed.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zc::cli {

// The member `key` of `v` shown for a person (controls replaced) when it is text, else `fallback`.
std::string text_member(const json::Value& v, std::string_view key, std::string_view fallback);
// The member as compact JSON ("null" when it is absent).
std::string json_member(const json::Value& v, std::string_view key);

}  // namespace zc::cli
