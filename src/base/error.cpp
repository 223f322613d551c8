/*
 * Builds the error records that calls return and the texts shown in messages. The factories differ
 * in which fields they fix: invalid attaches the schema hint, and invalid_params goes through it.
 * debug_text and display_float only format what they are given.
 */
#include "base/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zc::base {

RpcError RpcError::app(std::string kind, std::string message, std::string hint) {
  return RpcError{kAppErrorCode, std::move(kind), std::move(message), std::move(hint)};
}

RpcError RpcError::invalid(int64_t code, std::string kind, std::string message) {
  return RpcError{code, std::move(kind), std::move(message), kSchemaHint};
}

RpcError RpcError::invalid_params(std::string message) {
  return invalid(kInvalidParamsCode, "invalid_params", std::move(message));
}

RpcError RpcError::internal(std::string message) {
  return RpcError{kInternalCode, "internal", std::move(message), {}};
}

RpcError RpcError::internal(const std::error_code& ec) {
  return internal(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

std::string RpcError::debug_text(bool alternate) const {
  // The strings go through debug_quote, so a line break inside a message cannot split the one-line
  // form.
  const std::string fields[4][2] = {{"code", std::to_string(code)},
                                    {"kind", debug_quote(kind)},
                                    {"message", debug_quote(message)},
                                    {"hint", debug_quote(hint)}};
  std::string out = "RpcError {";
  for (int i = 0; i < 4; ++i) {
    if (alternate) {
      out += "\n    " + fields[i][0] + ": " + fields[i][1] + ",";
    } else {
      out += (i ? ", " : " ") + fields[i][0] + ": " + fields[i][1];
    }
  }
  out += alternate ? "\n}" : " }";
  return out;
}

std::string display_float(double d) {
  // NaN and infinity must leave first: their to_chars text has no exponent, and the stoi below
  // would throw on it.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, well
  // within 64 bytes.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci is "[-]D[.DDD]e[+-]XX": rebuild it in plain decimal notation.
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  // The value is 0.digits × 10^(exp+1).
  int point = exp + 1;
  std::string out = neg ? "-" : "";
  // point is where the decimal point falls in digits. 0.00123 has digits 123 and point -2, so two
  // zeros follow "0."; 1234.5 has point 4, which splits 12345; 1e21 has point 22, so 21 zeros and
  // ".0" are added.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace zc::base
