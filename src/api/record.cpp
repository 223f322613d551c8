/*
 * Builds the error texts shared by the value and stream readers, and does the parts of stream
 * reading that need no template. Message functions return plain text, and StreamIn's helpers
 * attach a position to it. A scalar's or key's content stays in the reader after next(), so it has
 * to be used before the following token is pulled. The helpers that inspect raw text start from
 * the reader's offset or a given one and do not advance the reader, except that closing a record
 * array consumes its bracket.
 */
#include "api/record.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zc::api {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(uint64_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& words) {
  std::string out = "unknown variant `" + std::string(got) + "`, ";
  if (words.empty()) return out + "there are no variants";
  if (words.size() == 1) return out + "expected `" + std::string(words[0]) + "`";
  if (words.size() == 2)
    return out + "expected `" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  out += "expected one of ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}

std::string struct_with(std::string_view name, size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

namespace detail {
// Just the four blanks JSON allows; std::isspace would also accept vertical tab and form feed.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scalar contents come from the reader, not from `t`, so `t` must be the token read last.
std::string describe_token(const StreamIn& in, Token t) {
  json::Reader& r = const_cast<StreamIn&>(in).reader();
  switch (t) {
    case Token::Null: return "null";
    case Token::Bool: return r.bool_value() ? "boolean `true`" : "boolean `false`";
    case Token::Int: return "integer `" + std::to_string(r.int_value()) + "`";
    case Token::UInt: return "integer `" + std::to_string(r.uint_value()) + "`";
    case Token::Float: return "floating point `" + base::display_float(r.float_value()) + "`";
    case Token::String:
    case Token::Key: return "string " + base::debug_quote(r.string());
    case Token::BeginArray: return "sequence";
    case Token::BeginObject: return "map";
    default: return "value";
  }
}
}  // namespace detail

json::ParseError StreamIn::wrong_type(Token t, std::string_view expected) const {
  std::string m = invalid_type(detail::describe_token(*this, t), expected);
  // The bracket is already consumed, so the offset is one past it: for a bracket at byte 10 the
  // offset is 11 and the error goes to 10.
  if (t == Token::BeginArray || t == Token::BeginObject) return at(reader_.offset() - 1, std::move(m));
  return here(std::move(m));
}

json::ParseError StreamIn::wrong_value(Token t, std::string_view expected) const {
  return here(invalid_value(detail::describe_token(*this, t), expected));
}

// Recurses once per nested array or object. The caller passes the first token because an array
// loop has to pull one before it can tell an element from the closing bracket.
Streamed<json::Value> StreamIn::read_any(Token first) {
  switch (first) {
    case Token::Null: return json::Value();
    case Token::Bool: return json::Value(reader_.bool_value());
    case Token::Int: return json::Value(static_cast<long long>(reader_.int_value()));
    case Token::UInt: return json::Value(static_cast<unsigned long long>(reader_.uint_value()));
    case Token::Float: return json::Value(reader_.float_value());
    case Token::String: return json::Value(reader_.string());
    case Token::BeginArray: {
      json::Array a;
      while (true) {
        auto t = next();
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t == Token::EndArray) return json::Value(std::move(a));
        auto v = read_any(*t);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
    }
    case Token::BeginObject: {
      json::Object o;
      while (true) {
        auto t = next();
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t == Token::EndObject) return json::Value(std::move(o));
        // Taken before the next pull, which replaces the key with the value's token.
        std::string key = reader_.string();
        auto vt = next();
        if (!vt) return std::unexpected(std::move(vt.error()));
        auto v = read_any(*vt);
        if (!v) return v;
        // A repeated key keeps the later value here, unlike in a record, where it is an error.
        o.insert_or_assign(std::move(key), std::move(*v));
      }
    }
    default: return std::unexpected(here("expected value"));
  }
}


namespace detail {

// Call before next() pulls the key, while the offset still precedes it. Nothing is validated: the
// result may be a closing brace or the end of the text, so use it only once next() has returned a
// key.
size_t next_key_quote(const StreamIn& in) {
  std::string_view s = in.text();
  size_t p = const_cast<StreamIn&>(in).reader().offset();
  while (p < s.size() && is_ws(s[p])) ++p;
  if (p < s.size() && s[p] == ',') ++p;
  while (p < s.size() && is_ws(s[p])) ++p;
  return p;
}

// Scans the raw bytes so that errors can point inside the key. Escapes are not decoded, so a digit
// written as an escape is refused.
Streamed<uint32_t> numeric_key(StreamIn& in, size_t quote) {
  std::string_view s = in.text();
  size_t p = quote + 1;
  // Yields NUL past the end, which matches no digit or sign, so the scans below stop without their
  // own bounds checks.
  auto peek = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto digit = [&](size_t i) { return peek(i) >= '0' && peek(i) <= '9'; };
  if (!digit(p) && peek(p) != '-') return std::unexpected(in.at(p, "invalid value: expected key to be a number in quotes"));
  bool neg = peek(p) == '-';
  if (neg) ++p;
  if (!digit(p)) return std::unexpected(in.at(p + 1, "invalid number"));
  size_t start = p;
  // A lone 0 is fine, but 07 is refused as JSON numbers allow no leading zero.
  if (peek(p) == '0' && digit(p + 1)) return std::unexpected(in.at(p + 2, "invalid number"));
  while (digit(p)) ++p;
  bool is_float = false;
  // Fractions and exponents are scanned although no id may have them, so 1.5 is reported as a
  // wrong type and 1. as a malformed number.
  if (peek(p) == '.') {
    is_float = true;
    ++p;
    if (!digit(p)) return std::unexpected(in.at(p + 1, "invalid number"));
    while (digit(p)) ++p;
  }
  if (peek(p) == 'e' || peek(p) == 'E') {
    is_float = true;
    ++p;
    if (peek(p) == '+' || peek(p) == '-') ++p;
    if (!digit(p)) return std::unexpected(in.at(p + 1, "invalid number"));
    while (digit(p)) ++p;
  }
  std::string_view num = s.substr(start, p - start);
  unsigned long long value = 0;
  bool overflow = false;
  if (!is_float) {
    for (char c : num) {
      // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
      // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes; digit 6 lowers the limit
      // to 1844674407370955160 and overflows.
      if (value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
        overflow = true;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // A negative number may reach a magnitude of 2^63, that of INT64_MIN; beyond it the number is
    // described as floating point.
    if (neg && value > static_cast<unsigned long long>(INT64_MAX) + 1) overflow = true;
  }
  if (is_float || overflow) {
    // `start` lies after the minus sign, so a negative number begins one byte earlier and is one
    // longer. The copy gives strtod the terminating NUL that a view lacks.
    double d = std::strtod(std::string(s.substr(neg ? start - 1 : start, p - start + (neg ? 1 : 0))).c_str(), nullptr);
    return std::unexpected(in.at(p, invalid_type("floating point `" + base::display_float(d) + "`", "u32")));
  }
  // -0 passes this test and reads as id 0.
  if (neg && value != 0) {
    // 2^63 does not fit in a signed 64-bit integer, so it cannot be converted and negated like the
    // rest.
    long long v = value == static_cast<unsigned long long>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<long long>(value);
    return std::unexpected(in.at(p, invalid_value("integer `" + std::to_string(v) + "`", "u32")));
  }
  if (value > UINT32_MAX) return std::unexpected(in.at(p, invalid_value("integer `" + std::to_string(value) + "`", "u32")));
  // Checked after the range, so 12a fails here while 4294967296a is reported as out of range.
  if (peek(p) != '"') return std::unexpected(in.at(p + 1, "invalid value: expected key to be a number in quotes"));
  return static_cast<uint32_t>(value);
}

}  // namespace detail

// Call only after every field was read from an element and the closing bracket is still unread. It
// looks ahead in the text to tell a trailing comma, as in [1,], from a surplus element, as in
// [1,2] for a one-field record.
Streamed<void> end_record_array(StreamIn& in) {
  std::string_view s = in.text();
  size_t p = in.reader().offset();
  while (p < s.size() && detail::is_ws(s[p])) ++p;
  if (p < s.size() && s[p] == ',') {
    ++p;
    while (p < s.size() && detail::is_ws(s[p])) ++p;
    if (p < s.size() && s[p] == ']') return std::unexpected(in.at(p + 1, "trailing comma"));
    return std::unexpected(in.at(p + 1, "trailing characters"));
  }
  if (p < s.size() && s[p] != ']') return std::unexpected(in.at(p + 1, "trailing characters"));
  auto t = in.next();  // the closing bracket, or the reader's own end-of-text error
  if (!t) return std::unexpected(std::move(t.error()));
  return {};
}

}  // namespace zc::api
