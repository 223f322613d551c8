// Any bytes: the parser answers a value or an error, never crashes; a value written and read back
// is the same value and is written the same way again; the pull reader, token by token or skipping
// the value whole (as typed readers skip unknown keys), reaches the same verdict and the same error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

namespace {

using zc::json::ParseError;
using zc::json::Reader;

// Walks every token to the end; the first error, if any.
std::optional<ParseError> walk_tokens(std::string_view text) {
  Reader r(text);
  for (;;) {
    auto t = r.next();
    if (!t) return t.error();
    if (*t == Reader::Token::End) return std::nullopt;
  }
}

std::optional<ParseError> skip_whole(std::string_view text) {
  Reader r(text);
  if (auto s = r.skip_value(); !s) return s.error();
  if (auto t = r.next(); !t) return t.error();
  else if (*t != Reader::Token::End) std::abort();
  return std::nullopt;
}

bool same(const std::optional<ParseError>& a, const std::optional<ParseError>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->text() == b->text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = zc::json::parse(text);
  std::optional<ParseError> verdict;
  if (!v) {
    if (v.error().message.empty() || v.error().line == 0) std::abort();
    verdict = v.error();
  }
  if (!same(verdict, walk_tokens(text)) || !same(verdict, skip_whole(text))) std::abort();
  if (!v) return 0;
  const std::string compact = zc::json::write(*v);
  for (bool pretty : {false, true}) {
    auto again = zc::json::parse(pretty ? zc::json::write_pretty(*v) : compact);
    // NaN cannot appear (the reader has no literal for it), so equality must hold.
    if (!again || !(*again == *v)) std::abort();
    if (zc::json::write(*again) != compact) std::abort();
  }
  return 0;
}
