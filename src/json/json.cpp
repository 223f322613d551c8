/*
 * Turns JSON text into values and values back into text. A reader scans the bytes with one cursor
 * and a stack of open containers, handing out a token per call. Building a value, skipping one and
 * parsing a whole text all run on that token stream, and the first error ends them. On the way
 * out, a writer appends to one string and tracks open containers so that commas and indentation
 * come out right. Tokens leave their payload in fields shared between calls, so a payload must be
 * taken before the next token is read.
 */
#include "json/json.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zc::json {

// ---------------------------------------------------------------------------------------------
// Value

std::optional<int64_t> Value::get_i64() const {
  // A float gives no result here, even one with a whole value such as 1.0. An unsigned value
  // passes up to 9223372036854775807; one more and the result is empty instead of wrapping to a
  // negative number.
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v_)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<uint64_t> Value::get_u64() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<int64_t>(&v_)) {
    if (*i >= 0) return static_cast<uint64_t>(*i);
  }
  return std::nullopt;
}

std::optional<double> Value::get_f64() const {
  // Integers beyond 2^53 in size may be rounded by the conversion, so this view is not exact for
  // them.
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  auto* o = std::get_if<Object>(&v_);
  // A non-object is answered like a missing key, so lookups can be chained after a single null
  // test per step.
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  auto* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value& Value::set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  // On a value that is neither null nor an object, std::get throws std::bad_variant_access. The
  // returned reference points into a map node, so it survives later inserts of other keys.
  auto& o = std::get<Object>(v_);
  auto [it, inserted] = o.insert_or_assign(std::move(key), std::move(v));
  return it->second;
}

Value& Value::push(Value v) {
  if (is_null()) v_ = Array{};
  // Throws std::bad_variant_access unless the value was null or an array. The returned reference
  // is into a vector, so a later push that reallocates invalidates it.
  auto& a = std::get<Array>(v_);
  a.push_back(std::move(v));
  return a.back();
}

bool operator==(const Value& a, const Value& b) {
  // Int 5 and UInt 5 meet in the unsigned view and are equal. With -1 on one side that view is
  // empty, so the signed view is tried; -1 against a value above the signed maximum has no common
  // view and is unequal.
  if (a.is_integer() && b.is_integer()) {
    if (auto x = a.get_u64(), y = b.get_u64(); x && y) return *x == *y;
    if (auto x = a.get_i64(), y = b.get_i64(); x && y) return *x == *y;
    return false;
  }
  // The variant compares the alternative first, so integer 1 and float 1.0 differ. Arrays and
  // objects come back to this operator for their elements, and a NaN is unequal to itself.
  return a.v_ == b.v_;
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string ParseError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

const char* kEofValue = "EOF while parsing a value";
const char* kEofList = "EOF while parsing a list";
const char* kEofObject = "EOF while parsing an object";
const char* kEofString = "EOF while parsing a string";

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The power of ten of the leading non-zero digit of a well-formed JSON number (saturating), or
// INT64_MIN for a number whose digits are all zero.
int64_t decimal_magnitude(std::string_view num) {
  // Relies on number_token having accepted the text: it is not empty, and an exponent mark is
  // followed by at least one digit after its optional sign.
  size_t i = num.front() == '-' ? 1 : 0;
  int64_t int_digits = 0;   // integer digits from the first non-zero one
  int64_t frac_zeros = 0;   // zeros after the point before the first non-zero digit
  bool found = false, after_point = false, found_in_fraction = false;
  for (; i < num.size() && num[i] != 'e' && num[i] != 'E'; ++i) {
    const char c = num[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!found && c != '0') {
      found = true;
      found_in_fraction = after_point;
    }
    if (!after_point && found) ++int_digits;
    if (after_point && !found) ++frac_zeros;
  }
  if (!found) return INT64_MIN;
  int64_t exp = 0;
  if (i < num.size()) {
    ++i;
    bool neg = false;
    if (num[i] == '+' || num[i] == '-') neg = num[i++] == '-';
    // The cap of 2^40 keeps exp * 10 within 64 bits however many exponent digits there are, while
    // staying far beyond the range of a double.
    for (; i < num.size(); ++i) exp = std::min<int64_t>(exp * 10 + (num[i] - '0'), INT64_C(1) << 40);
    if (neg) exp = -exp;
  }
  // "123.45" has three integer digits and gives 2; "0.00012" has three zeros after the point and
  // gives -4; "1e400" gives 0 + 400.
  return (found_in_fraction ? -(frac_zeros + 1) : int_digits - 1) + exp;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

Reader::Reader(std::string_view text) : text_(text) {}

ParseError Reader::error_at(size_t offset, std::string message) const {
  // Callers may pass one byte past the end, since peek_error adds 1 to the cursor, so the offset
  // is clamped before the scan.
  offset = std::min(offset, text_.size());
  ParseError e{std::move(message), 1, 0};
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = offset - line_start;
  return e;
}

ParseError Reader::error_here(std::string message) const { return error_at(pos_, std::move(message)); }

// The position of a fault found at the byte about to be read: that byte counts as read.
ParseError Reader::peek_error(std::string message) const { return error_at(pos_ + 1, std::move(message)); }

ParseError Reader::eof_error(std::string message) const { return error_at(text_.size(), std::move(message)); }

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Each call skips white space and then acts on the innermost open container. An empty stack means
// the top value is either still to come or complete, and started_ tells these apart.
std::expected<Reader::Token, ParseError> Reader::next() {
  // Once the end was reported, further calls keep returning End.
  if (done_) return Token::End;
  skip_ws();
  if (stack_.empty() && started_) {
    // The top value is complete: only white space may follow.
    if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
    done_ = true;
    return Token::End;
  }
  if (stack_.empty()) {
    if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofValue));
    // Set before the value is read, so that the next call with an empty stack looks for trailing
    // characters instead of a second value.
    started_ = true;
    return value_token(text_[pos_]);
  }
  // This reference points into stack_, and value_token may push and reallocate it. Any write
  // through ctx must therefore come before that call.
  Ctx& ctx = stack_.back();
  const bool in_object = ctx == Ctx::ObjectFirst || ctx == Ctx::ObjectNext;
  if (in_object && after_key_) {
    // A key was read: a colon and a value follow.
    if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofObject));
    if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofValue));
    // Cleared before the value is read: if the value is itself an object, the next call would
    // otherwise expect a colon right after its opening brace.
    after_key_ = false;
    return value_token(text_[pos_]);
  }
  if (pos_ >= text_.size()) return std::unexpected(eof_error(in_object ? kEofObject : kEofList));
  char c = text_[pos_];
  if (in_object) {
    // Before the first member a closing brace or a key may follow. After a member, a comma is
    // needed before the next key, and a brace straight after that comma is refused.
    if (ctx == Ctx::ObjectFirst) {
      if (c == '}') {
        ++pos_;
        stack_.pop_back();
        return Token::EndObject;
      }
    } else {
      if (c == '}') {
        ++pos_;
        stack_.pop_back();
        return Token::EndObject;
      }
      if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
      ++pos_;
      skip_ws();
      if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofValue));
      c = text_[pos_];
      if (c == '}') return std::unexpected(peek_error("trailing comma"));
    }
    if (c != '"') return std::unexpected(peek_error("key must be a string"));
    // From here on this object needs a comma between members, and after_key_ sends the next call
    // to the colon.
    ctx = Ctx::ObjectNext;
    after_key_ = true;
    return string_token(Token::Key);
  }
  // In an array.
  if (ctx == Ctx::ArrayFirst) {
    if (c == ']') {
      ++pos_;
      stack_.pop_back();
      return Token::EndArray;
    }
  } else {
    if (c == ']') {
      ++pos_;
      stack_.pop_back();
      return Token::EndArray;
    }
    if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofValue));
    c = text_[pos_];
    if (c == ']') return std::unexpected(peek_error("trailing comma"));
  }
  // Written before value_token, which may invalidate ctx. If the element opens a container, the
  // array is then already in the right state when that container is popped.
  ctx = Ctx::ArrayNext;
  return value_token(c);
}

std::expected<Reader::Token, ParseError> Reader::value_token(char c) {
  switch (c) {
    case '{':
    case '[':
      // With 126 containers open, 127 is below 128 and one more may open; with 127 open, the next
      // is refused. Scalars at the deepest level are unaffected.
      if (stack_.size() + 1 >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
      ++pos_;
      stack_.push_back(c == '{' ? Ctx::ObjectFirst : Ctx::ArrayFirst);
      return c == '{' ? Token::BeginObject : Token::BeginArray;
    case '"':
      return string_token(Token::String);
    case 't':
      b_ = true;
      return ident("true", Token::Bool);
    case 'f':
      b_ = false;
      return ident("false", Token::Bool);
    case 'n':
      return ident("null", Token::Null);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return number_token();
      return std::unexpected(peek_error("expected value"));
  }
}

// Checks the letters of the word but not what follows it. In "truex" the Bool token is returned,
// and the x is reported by the next call to next().
std::expected<Reader::Token, ParseError> Reader::ident(std::string_view word, Token t) {
  ++pos_;  // the first letter was checked by the caller
  for (size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofValue));
    if (text_[pos_] != word[k]) return std::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return t;
}

// Decodes a key or string into str_, replacing what the previous one left there. The cursor must
// be on the opening quote; on success it ends just past the closing one.
std::expected<Reader::Token, ParseError> Reader::string_token(Token kind) {
  ++pos_;  // opening quote
  str_.clear();
  while (true) {
    // Copy a run of plain bytes at once.
    size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      // A run stops at bytes that need a decision: the closing quote, a backslash, a raw control
      // character, or the start of a non-ASCII sequence.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    str_.append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofString));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return kind;
    }
    if (c < 0x20) {
      return std::unexpected(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      // A length of 0 means that no valid sequence starts here. Otherwise the whole sequence is
      // copied unchanged and the run scan resumes after it.
      size_t n = base::utf8_sequence(text_, pos_);
      if (n == 0) return std::unexpected(peek_error("invalid unicode code point"));
      str_.append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // Backslash escape.
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofString));
    char e = text_[pos_++];
    switch (e) {
      case '"': str_.push_back('"'); break;
      case '\\': str_.push_back('\\'); break;
      case '/': str_.push_back('/'); break;
      case 'b': str_.push_back('\b'); break;
      case 'f': str_.push_back('\f'); break;
      case 'n': str_.push_back('\n'); break;
      case 'r': str_.push_back('\r'); break;
      case 't': str_.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [&]() -> std::expected<uint32_t, ParseError> {
          // Fewer than four bytes left is the end of the text, whatever those bytes are.
          if (text_.size() - pos_ < 4) return std::unexpected(eof_error(kEofString));
          uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            int d = hex_digit(text_[pos_]);
            if (d < 0) return std::unexpected(peek_error("invalid escape"));
            v = v * 16 + static_cast<uint32_t>(d);
            ++pos_;
          }
          return v;
        };
        auto hi = read_hex4();
        if (!hi) return std::unexpected(hi.error());
        uint32_t cp = *hi;
        // A low surrogate cannot come first. The four digits are already consumed, so error_here
        // is used; peek_error would count one byte too many.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        }
        // A high surrogate is half of a code point and needs a second escape directly after it.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofString));
          if (text_[pos_] != '\\') return std::unexpected(peek_error("unexpected end of hex escape"));
          ++pos_;
          if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofString));
          if (text_[pos_] != 'u') return std::unexpected(peek_error("unexpected end of hex escape"));
          ++pos_;
          auto lo = read_hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) {
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          }
          // Each half carries 10 bits. For D83D and DE00: 0x3D shifted by 10 is 0xF400, plus
          // 0x200, plus 0x10000, gives 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        base::append_utf8(str_, cp);
        break;
      }
      default:
        // The escape letter was already consumed, and peek_error counts the current byte as read,
        // so stepping back keeps it from being counted twice.
        --pos_;
        return std::unexpected(peek_error("invalid escape"));
    }
  }
}

// First checks the grammar by hand, since from_chars accepts forms JSON forbids, such as leading
// zeros. Only then is the checked span converted, as an integer if it has neither fraction nor
// exponent.
std::expected<Reader::Token, ParseError> Reader::number_token() {
  const size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofValue));
  }
  auto digit = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (!digit(pos_)) return std::unexpected(peek_error("invalid number"));
  // A leading zero must stand alone in the integer part: "0" and "0.5" pass, "01" is an error.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) return std::unexpected(peek_error("invalid number"));
  } else {
    while (digit(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofValue));
    if (!digit(pos_)) return std::unexpected(peek_error("invalid number"));
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(eof_error(kEofValue));
    if (!digit(pos_)) return std::unexpected(peek_error("invalid number"));
    while (digit(pos_)) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // "-5" becomes Int and "7" becomes UInt. "18446744073709551616" is one above the unsigned
  // maximum, so from_chars reports a range error and the text goes on to the float conversion.
  if (!is_float) {
    if (negative) {
      auto r = std::from_chars(first, last, i_);
      // "-0" has no integer of its own sign: the usual reader makes it the float -0.0.
      if (r.ec == std::errc() && i_ != 0) return Token::Int;
    } else {
      auto r = std::from_chars(first, last, u_);
      if (r.ec == std::errc()) return Token::UInt;
    }
    // Too large for 64 bits: read as a float, as the usual reader does.
  }
  auto r = std::from_chars(first, last, f_);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range. Which one it is follows from the decimal
    // magnitude of the text, which is far from 0 whenever the value is out of range.
    if (decimal_magnitude(std::string_view(first, static_cast<size_t>(last - first))) < 0) {
      f_ = negative ? -0.0 : 0.0;
      return Token::Float;
    }
    return std::unexpected(error_at(pos_, "number out of range"));
  }
  if (r.ec != std::errc() || std::isinf(f_)) return std::unexpected(error_at(pos_, "number out of range"));
  return Token::Float;
}

std::expected<Value, ParseError> Reader::read_value() {
  // Iterative, so nesting depth never touches the native stack beyond kMaxDepth frames of state.
  std::vector<Value> stack;
  // Keys whose values are still being read, one for each enclosing object. The innermost is last,
  // matching the order of the container stack.
  std::vector<std::string> keys;
  std::optional<Value> result;
  while (!result) {
    auto t = next();
    if (!t) return std::unexpected(t.error());
    Value v;
    bool have = true;
    switch (*t) {
      case Token::BeginObject:
        stack.push_back(Value::object());
        have = false;
        break;
      case Token::BeginArray:
        stack.push_back(Value::array());
        have = false;
        break;
      case Token::Key:
        // The string is moved out to save a copy. A moved-from string has an unspecified value, so
        // it is cleared to leave the reader in a known state.
        keys.push_back(std::move(str_));
        str_.clear();
        have = false;
        break;
      case Token::EndObject:
      case Token::EndArray:
        // A closed container is handled from here on like any finished value: it becomes the
        // result, or is attached to the container now on top.
        v = std::move(stack.back());
        stack.pop_back();
        break;
      case Token::String: v = Value(std::move(str_)); str_.clear(); break;
      case Token::Int: v = Value(static_cast<long long>(i_)); break;
      case Token::UInt: v = Value(static_cast<unsigned long long>(u_)); break;
      case Token::Float: v = Value(f_); break;
      case Token::Bool: v = Value(b_); break;
      case Token::Null: break;
      case Token::End: return std::unexpected(eof_error(kEofValue));
    }
    // Opening tokens and keys finish no value, so there is nothing to attach yet.
    if (!have) continue;
    if (stack.empty()) {
      result = std::move(v);
    } else if (stack.back().is_object()) {
      // Our own writers send keys in ascending order, so a key past the last one is appended at
      // the end without a search; anything else (out of order, or a later duplicate, which
      // replaces the earlier value) takes the ordinary path.
      Object& o = stack.back().as_object();
      std::string& key = keys.back();
      // The comparison is strict, so for {"a":1,"a":2} the second "a" is not past the last key and
      // goes to insert_or_assign, leaving 2.
      if (o.empty() || std::prev(o.end())->first < key)
        o.emplace_hint(o.end(), std::move(key), std::move(v));
      else
        o.insert_or_assign(std::move(key), std::move(v));
      keys.pop_back();
    } else {
      stack.back().push(std::move(v));
    }
  }
  return std::move(*result);
}

// Counts open containers and stops when the count is back at zero; a scalar ends after one token.
// Nothing is built, but the skipped part still passes the full grammar checks.
std::expected<void, ParseError> Reader::skip_value() {
  size_t depth = 0;
  do {
    auto t = next();
    if (!t) return std::unexpected(t.error());
    switch (*t) {
      case Token::BeginObject:
      case Token::BeginArray: ++depth; break;
      case Token::EndObject:
      case Token::EndArray: --depth; break;
      // In a do-while, continue jumps to the condition. Inside an object the depth is at least 1,
      // so the loop goes on to the key's value.
      case Token::Key: continue;
      case Token::End: return std::unexpected(eof_error(kEofValue));
      default: break;
    }
  } while (depth > 0);
  return {};
}

std::expected<Value, ParseError> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  // The value alone does not prove that the text is over; this call turns anything but trailing
  // white space into an error.
  auto end = r.next();
  if (!end) return std::unexpected(end.error());
  return v;
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string format_float(double d) {
  // JSON has no notation for infinities or NaN, so such a float does not read back as a number.
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits and exponent, then laid out the way ryu's pretty printer does.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus sign, so a plus is stepped over: "e+20" is read
  // from the 2.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // The digits are read as 0.DIGITS times ten to the kk. For 123.45 the digits are "12345", exp10
  // is 2 and kk is 3.
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (length <= kk && kk <= 16) {
    // The digits end at or before the point, so zeros fill the gap. 1e15 has kk 16 and is written
    // out in full with ".0"; 1e16 has kk 17 and becomes "1e16".
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: "12345" with kk 3 is split into "123" and "45".
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small values down to kk -4 stay in plain notation: 0.00001 gets four zeros after the point.
    // With kk -5 the form changes, giving "1e-6".
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied. They are appended in one piece when an escape is met, and
  // the rest after the loop.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        // Continues the for loop, so the byte stays in the pending run. Bytes from 0x80 up also
        // pass here unchanged, without a UTF-8 check.
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void Writer::newline_indent() {
  out_.push_back('\n');
  // The depth is the number of open containers. The end methods pop before calling this, which
  // lines a closing bracket up with the line that opened its container.
  out_.append(has_member_.size() * 2, ' ');
}

// Runs before every key and value. A value after a key adds nothing, because the key has already
// written the comma and indentation for the pair; at top level there is no separator at all.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value, so that the comma and the member flag go to the enclosing container
  // and not to this new one.
  has_member_.push_back(false);
}

void Writer::end_object() {
  // Needs a matching begin_object, as back() on an empty vector is undefined. The flag is read
  // before the pop, and an empty object stays "{}" even in pretty mode.
  const bool had = has_member_.back();
  has_member_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
}

void Writer::end_array() {
  const bool had = has_member_.back();
  has_member_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  // Makes the next before_value skip its comma. The writer does not check that a value really
  // follows, so the caller must write one.
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::i64(int64_t v) {
  before_value();
  // Enough room: the longest value, -9223372036854775808, takes 20 characters, so the conversion
  // cannot run out of space.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  before_value();
  out_ += format_float(v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::raw(std::string_view json_text) {
  before_value();
  // The text is neither checked nor indented again, so the caller must pass exactly one valid JSON
  // value.
  out_ += json_text;
}

void Writer::value(const Value& v) {
  // type() is the variant index cast to Type, so these cases match their accessors as long as the
  // enumerators keep the order of the variant's alternatives.
  switch (v.type()) {
    case Type::Null: null(); break;
    case Type::Bool: boolean(v.as_bool()); break;
    case Type::Int: i64(*v.get_i64()); break;
    case Type::UInt: u64(*v.get_u64()); break;
    case Type::Float: f64(*v.get_f64()); break;
    case Type::String: string(v.as_string()); break;
    case Type::Array:
      begin_array();
      // Recurses once per nesting level. Parsed values are bounded by the reader's depth limit,
      // but values built in code have no such bound.
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Type::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string write(const Value& v) {
  Writer w(false);
  w.value(v);
  return w.take();
}

std::string write_pretty(const Value& v) {
  Writer w(true);
  w.value(v);
  return w.take();
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Int: return "integer `" + std::to_string(*v.get_i64()) + "`";
    case Type::UInt: return "integer `" + std::to_string(*v.get_u64()) + "`";
    case Type::Float: return "floating point `" + base::display_float(*v.get_f64()) + "`";
    case Type::String: return "string " + base::debug_quote(v.as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  // Each enumerator returns inside the switch, so this is reached only for a type outside the
  // enumeration.
  return "value";
}

}  // namespace zc::json
