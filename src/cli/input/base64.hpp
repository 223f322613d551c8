// Bytes as base64 text, the form byte payloads take in requests.
#pragma once

#include "api/base64.hpp"

namespace zc::cli {

using api::encode_base64;

}  // namespace zc::cli
