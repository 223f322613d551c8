// Bytes as base64 text, the form byte payloads take in requests and results.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zc::api {

// The standard alphabet, padded with "=" to whole groups of four, no line breaks.
std::string encode_base64(std::string_view bytes);

// Every trailing "=" is dropped, the rest must be the standard alphabet (no blank, no line break,
// no URL-safe letter); bits left over at the end are dropped unchecked. None when a character is
// outside the alphabet; the caller words the error.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace zc::api
