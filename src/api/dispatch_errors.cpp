/*
 * Makes the dispatcher's own errors and reads timeouts. parse_timeout quotes a refused number
 * through plain_number, so the message shows it without an exponent.
 */
#include "api/dispatch_errors.hpp"

#include <charconv>
#include <cmath>

namespace zc::api {

std::string plain_number(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation gets long: the largest double alone has 309 digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

RpcError unknown_method(std::string_view name) {
  return RpcError::invalid(kUnknownMethodCode, "unknown_method", "unknown method " + std::string(name));
}

Result<json::Value> json_error(std::expected<json::Value, json::ParseError> written) {
  if (written) return std::move(*written);
  const json::ParseError& e = written.error();
  // A line above 0 means the error has a position, which text() is used for; otherwise the bare
  // message is passed on.
  return fail(RpcError::internal(e.line > 0 ? e.text() : e.message));
}

Result<json::Value> json_error(std::expected<json::Value, std::string> written) {
  if (written) return std::move(*written);
  return fail(RpcError::internal(std::move(written.error())));
}

Result<std::optional<std::chrono::nanoseconds>> parse_timeout(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  double s = *seconds;
  // 2^64 exactly; every double at or past it (and NaN, which compares false) is refused.
  constexpr double kLimit = 18446744073709551616.0;
  if (!(s >= 0 && s < kLimit))
    return fail(RpcError::invalid_params("timeout must be 0 or more seconds, not " + plain_number(s)));
  double ns = std::nearbyint(s * 1e9);
  constexpr auto kMax = std::chrono::nanoseconds::max();
  // Checked before the cast, which would overflow: 1e10 s is 1e19 ns, past the int64_t limit of
  // about 9.22e18, and gives kMax.
  if (ns >= static_cast<double>(kMax.count())) return kMax;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace zc::api
