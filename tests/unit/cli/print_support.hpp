// What the printer tests share: JSON written inline, and the dim style around a text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zc::cli::test {

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

inline std::string dim(std::string_view s) { return "\x1b[2m" + std::string(s) + "\x1b[22m"; }

}  // namespace zc::cli::test
