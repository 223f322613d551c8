// The one error record of the system, and the texts its messages are built from.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "base/quote.hpp"

namespace zc::base {

inline constexpr int64_t kParseErrorCode = -32700;
inline constexpr int64_t kInvalidRequestCode = -32600;
inline constexpr int64_t kUnknownMethodCode = -32601;
inline constexpr int64_t kInvalidParamsCode = -32602;
inline constexpr int64_t kInternalCode = -32603;
inline constexpr int64_t kAppErrorCode = -32000;
inline constexpr const char* kSchemaHint = "see `zc schema`";

struct RpcError {
  int64_t code = kAppErrorCode;
  std::string kind;
  std::string message;
  std::string hint;

  // An application error: code -32000 with the caller's kind, message and hint.
  static RpcError app(std::string kind, std::string message, std::string hint = {});
  // An error whose hint is "see `zc schema`" (the reserved kinds use this with their own codes).
  static RpcError invalid(int64_t code, std::string kind, std::string message);
  // invalid_params, -32602, "see `zc schema`".
  static RpcError invalid_params(std::string message);
  // An input/output or other internal failure: -32603, kind "internal", empty hint.
  static RpcError internal(std::string message);
  static RpcError internal(const std::error_code& ec);

  // RpcError { code: -32000, kind: "usage", message: "…", hint: "…" }; `alternate` puts each
  // field on its own line, indented by four blanks.
  std::string debug_text(bool alternate = false) const;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

template <class T>
using Result = std::expected<T, RpcError>;

// Unexpected-wrapping shorthand: `return fail(RpcError::app(...));`
inline std::unexpected<RpcError> fail(RpcError e) { return std::unexpected<RpcError>(std::move(e)); }

// A float the way messages show it: shortest round-trip digits in plain decimal notation (never an
// exponent), ".0" added to whole numbers.
std::string display_float(double d);
}  // namespace zc::base

// The error vocabulary every layer above the platform speaks, so it is used unqualified.
namespace zc {
using base::fail;
using base::kAppErrorCode;
using base::kInternalCode;
using base::kInvalidParamsCode;
using base::kInvalidRequestCode;
using base::kParseErrorCode;
using base::kSchemaHint;
using base::kUnknownMethodCode;
using base::Result;
using base::RpcError;
}  // namespace zc
