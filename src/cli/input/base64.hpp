// Bytes as base64 text, the form byte payloads take in requests.
#pragma once

#include <string>
#include <string_view>

namespace zc::cli {

// The standard alphabet, padded with "=" to whole groups of four, no line breaks.
std::string encode_base64(std::string_view bytes);

}  // namespace zc::cli
