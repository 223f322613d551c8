/*
 * Converts objects to and from JSON by tables: a Record lists Fields, and a Field points to a
 * TypeOps, whose functions read, write, omit or describe one member type. Reading has two parallel
 * routes, one from a parsed Value with plain string errors, one from a token stream with errors
 * that carry a position. On the stream route the caller has already taken the value's first token
 * and passes it along, and the callee consumes the rest of that value up to its closing bracket.
 * Members are filled in place, so a failed read can leave a record partly changed. Output walks
 * the same fields in table order.
 */
#include "json/record.hpp"

#include <cstdlib>

#include "base/error.hpp"
#include "json/codec.hpp"

namespace zc::json {

// The message builders from here to struct_with know no position. The stream route wraps their
// text with here() or at(), while the Value route returns it as it is.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(uint64_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> words) {
  // The prefix ends in a comma and a space, so each branch below only adds its tail. One word
  // gives "expected `a`", two give "expected `a` or `b`", and three give "expected one of `a`,
  // `b`, `c`".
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

// Serves as the expected part of invalid_length, as in "invalid length 1, expected struct P with 2
// elements".
std::string struct_with(std::string_view name, size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

namespace detail {
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The scalar cases ask the reader for the value of its latest token, so this has to run before
// another next(), or the message would describe a different token.
std::string describe_token(const StreamIn& in, Token t) {
  Reader& r = const_cast<StreamIn&>(in).reader();
  switch (t) {
    case Token::Null:
      return "null";
    case Token::Bool:
      return r.bool_value() ? "boolean `true`" : "boolean `false`";
    case Token::Int:
      return "integer `" + std::to_string(r.int_value()) + "`";
    case Token::UInt:
      return "integer `" + std::to_string(r.uint_value()) + "`";
    case Token::Float:
      return "floating point `" + base::display_float(r.float_value()) + "`";
    case Token::String:
    case Token::Key:
      return "string " + base::debug_quote(r.string());
    case Token::BeginArray:
      return "sequence";
    case Token::BeginObject:
      return "map";
    default:
      return "value";
  }
}
}  // namespace detail

ParseError StreamIn::wrong_type(Token t, std::string_view expected) const {
  std::string m = invalid_type(detail::describe_token(*this, t), expected);
  // An opening bracket is one byte and the reader already stands behind it, so stepping back one
  // puts the error at the bracket itself. Scalars are reported where the reader is now.
  if (t == Token::BeginArray || t == Token::BeginObject) return at(reader_.offset() - 1, std::move(m));
  return here(std::move(m));
}

// Builds a whole Value tree by recursion, starting from a token that has already been taken. A
// nested call consumes its own closing bracket, so an end token seen in one of the loops here
// belongs to that loop's container.
Streamed<Value> StreamIn::read_any(Token first) {
  switch (first) {
    case Token::Null:
      return Value();
    case Token::Bool:
      return Value(reader_.bool_value());
    case Token::Int:
      return Value(static_cast<long long>(reader_.int_value()));
    case Token::UInt:
      return Value(static_cast<unsigned long long>(reader_.uint_value()));
    case Token::Float:
      return Value(reader_.float_value());
    case Token::String:
      return Value(reader_.string());
    case Token::BeginArray: {
      Array a;
      while (true) {
        auto t = next();
        if (!t) return std::unexpected(std::move(t.error()));
        // The end has to be tested before recursing, since read_any answers an end token with
        // "expected value". This is also how an empty array comes out as an empty Array.
        if (*t == Token::EndArray) return Value(std::move(a));
        auto v = read_any(*t);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
    }
    case Token::BeginObject: {
      Object o;
      while (true) {
        auto t = next();
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t == Token::EndObject) return Value(std::move(o));
        // The key gets its own string before the next token is taken, because the value may be a
        // string as well and is fetched through the same reader call.
        std::string key = reader_.string();
        auto vt = next();
        if (!vt) return std::unexpected(std::move(vt.error()));
        auto v = read_any(*vt);
        if (!v) return v;
        // A repeated key keeps its last value, so {"a":1,"a":2} yields a = 2. Records read from a
        // stream are stricter and reject a repeated known key.
        o.insert_or_assign(std::move(key), std::move(*v));
      }
    }
    default:
      return std::unexpected(here("expected value"));
  }
}

namespace detail {

// Works out where the next key begins without moving the reader, so it must run before next(). It
// steps over blanks, at most one comma, and blanks again: in {"1":2, "7":3}, with the reader just
// behind the 2, it skips the comma at index 6 and the space and returns 8. At a closing brace or
// the end of the text the result is not a quote, and id_map_from_stream drops it in those cases.
size_t next_key_quote(const StreamIn& in) {
  std::string_view s = in.text();
  size_t p = const_cast<StreamIn&>(in).reader().offset();
  while (p < s.size() && is_ws(s[p])) ++p;
  if (p < s.size() && s[p] == ',') ++p;
  while (p < s.size() && is_ws(s[p])) ++p;
  return p;
}

// Parses an object key as a u32 from the raw text, starting at its opening quote. Reading the
// bytes rather than the decoded string lets errors point into the key and applies JSON number
// grammar. Malformed numbers fail first, then well-formed ones that do not fit, such as "1.5",
// "-3" or "4294967296". The reader itself is not moved.
Streamed<uint32_t> numeric_key(StreamIn& in, size_t quote) {
  std::string_view s = in.text();
  size_t p = quote + 1;
  // Past the end this yields a zero byte, which matches none of the characters tested for, so the
  // lookahead below needs no bounds checks of its own.
  auto peek = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto digit = [&](size_t i) { return peek(i) >= '0' && peek(i) <= '9'; };
  if (!digit(p) && peek(p) != '-')
    return std::unexpected(in.at(p, "invalid value: expected key to be a number in quotes"));
  bool neg = peek(p) == '-';
  if (neg) ++p;
  if (!digit(p)) return std::unexpected(in.at(p + 1, "invalid number"));
  size_t start = p;
  // A zero may not lead other digits: "07" fails here, while "0" and "0.5" go on.
  if (peek(p) == '0' && digit(p + 1)) return std::unexpected(in.at(p + 2, "invalid number"));
  while (digit(p)) ++p;
  bool is_float = false;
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
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
      // value 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while a
      // 6 lowers the bound to 1844674407370955160 and is caught.
      if (value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
        overflow = true;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The magnitude of the lowest 64-bit integer is one above INT64_MAX, so -9223372036854775808
    // still counts as an integer and anything below it as overflow.
    if (neg && value > static_cast<unsigned long long>(INT64_MAX) + 1) overflow = true;
  }
  // Such keys are refused whatever their value, even "1e2", which equals 100. The double is
  // computed only to word the message, and start - 1 brings the minus sign back into the text.
  if (is_float || overflow) {
    double d = std::strtod(std::string(s.substr(neg ? start - 1 : start, p - start + (neg ? 1 : 0))).c_str(),
                           nullptr);
    return std::unexpected(in.at(p, invalid_type("floating point `" + base::display_float(d) + "`", "u32")));
  }
  // "-0" passes this test and ends up as id 0, the same as "0".
  if (neg && value != 0) {
    // The lowest integer needs its own case, because its magnitude does not fit in a long long and
    // so cannot be cast and then negated.
    long long v =
        value == static_cast<unsigned long long>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<long long>(value);
    return std::unexpected(in.at(p, invalid_value("integer `" + std::to_string(v) + "`", "u32")));
  }
  if (value > UINT32_MAX)
    return std::unexpected(in.at(p, invalid_value("integer `" + std::to_string(value) + "`", "u32")));
  // The number must run right up to the closing quote, so "12a" fails here. As this check comes
  // last, a number that is also out of range is reported for its range instead.
  if (peek(p) != '"')
    return std::unexpected(in.at(p + 1, "invalid value: expected key to be a number in quotes"));
  return static_cast<uint32_t>(value);
}

}  // namespace detail

namespace {

// After the last element a record array may hold: anything but its closing bracket is an error
// at the byte that follows the comma.
Streamed<void> end_record_array(StreamIn& in) {
  // Looks at the raw text before taking a token, so that the message can tell the cases apart. For
  // a record of two fields, [1,2,] is a trailing comma and [1,2,3] is trailing characters. Only a
  // closing bracket or the end of the text gets as far as next().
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

}  // namespace

// ---- Member types kept out of line ------------------------------------------------------------

Read<uint64_t> read_int(const Value& v, IntRange r) {
  if (v.type() == Type::Int) {
    int64_t x = *v.get_i64();
    // The sign is tested before the cast, since a negative number cast to unsigned would exceed
    // any normal maximum. For a range of -128 to 127, -5 passes on the lower bound alone and 200
    // fails the upper one. A negative result is returned as its 64-bit pattern, so -1 comes back
    // as UINT64_MAX and has to be cast to a signed type to be read.
    if (x >= r.min && (x < 0 || static_cast<uint64_t>(x) <= r.max)) return static_cast<uint64_t>(x);
    return std::unexpected(invalid_value("integer `" + std::to_string(x) + "`", r.name));
  }
  if (v.type() == Type::UInt) {
    uint64_t x = *v.get_u64();
    if (x <= r.max) return x;
    return std::unexpected(invalid_value("integer `" + std::to_string(x) + "`", r.name));
  }
  return std::unexpected(invalid_type(describe(v), r.name));
}

// Applies the same range rules and return form as read_int, but to the token just taken, and adds
// a position to its errors.
Streamed<uint64_t> stream_int(StreamIn& in, Token t, IntRange r) {
  if (t == Token::Int) {
    int64_t x = in.reader().int_value();
    if (x >= r.min && (x < 0 || static_cast<uint64_t>(x) <= r.max)) return static_cast<uint64_t>(x);
    return std::unexpected(in.here(invalid_value("integer `" + std::to_string(x) + "`", r.name)));
  }
  if (t == Token::UInt) {
    uint64_t x = in.reader().uint_value();
    if (x <= r.max) return x;
    return std::unexpected(in.here(invalid_value("integer `" + std::to_string(x) + "`", r.name)));
  }
  return std::unexpected(in.wrong_type(t, r.name));
}

namespace detail {

// Restores the type of an erased member pointer. Nothing checks the match, so a table may only be
// paired with a member of exactly the type its functions name.
template <class T>
const T& as(const void* p) {
  return *static_cast<const T*>(p);
}
template <class T>
T& as(void* p) {
  return *static_cast<T*>(p);
}

}  // namespace detail

using detail::as;

// The entries of this and the following tables are positional: read from a Value, read from a
// stream, write, convert to a Value, decide on omission, give the schema. The readers here check
// the type before touching dst, so a mismatch leaves the old text in place.
const TypeOps string_ops{
    [](void* dst, const Value& v) -> std::optional<std::string> {
      const std::string* s = v.get_string();
      if (!s) return invalid_type(describe(v), "a string");
      as<std::string>(dst) = *s;
      return std::nullopt;
    },
    [](void* dst, StreamIn& in, Token t) -> std::optional<ParseError> {
      if (t != Token::String) return in.wrong_type(t, "a string");
      as<std::string>(dst) = in.reader().string();
      return std::nullopt;
    },
    [](Writer& w, const void* src) { w.string(as<std::string>(src)); },
    [](const void* src) { return Value(as<std::string>(src)); },
    [](Emit emit, const void* src) { return emit == Emit::NotEmpty && as<std::string>(src).empty(); },
    [](SchemaGen&) {
      return Value(Object{{"type", "string"}});
    },
};

const TypeOps bool_ops{
    [](void* dst, const Value& v) -> std::optional<std::string> {
      if (!v.is_bool()) return invalid_type(describe(v), "a boolean");
      as<bool>(dst) = v.as_bool();
      return std::nullopt;
    },
    [](void* dst, StreamIn& in, Token t) -> std::optional<ParseError> {
      if (t != Token::Bool) return in.wrong_type(t, "a boolean");
      as<bool>(dst) = in.reader().bool_value();
      return std::nullopt;
    },
    [](Writer& w, const void* src) { w.boolean(as<bool>(src)); },
    [](const void* src) { return Value(as<bool>(src)); },
    [](Emit emit, const void* src) {
      // False is left out under either setting, and true is written under all of them.
      return (emit == Emit::True || emit == Emit::NonZero) && !as<bool>(src);
    },
    [](SchemaGen&) {
      return Value(Object{{"type", "boolean"}});
    },
};

const TypeOps f64_ops{
    [](void* dst, const Value& v) -> std::optional<std::string> {
      if (!v.is_number()) return invalid_type(describe(v), "f64");
      // Integers are accepted as well as floats, here and in the stream reader below. Beyond 2^53
      // an integer may be rounded to the nearest double.
      as<double>(dst) = *v.get_f64();
      return std::nullopt;
    },
    [](void* dst, StreamIn& in, Token t) -> std::optional<ParseError> {
      double& d = as<double>(dst);
      if (t == Token::Int)
        d = static_cast<double>(in.reader().int_value());
      else if (t == Token::UInt)
        d = static_cast<double>(in.reader().uint_value());
      else if (t == Token::Float)
        d = in.reader().float_value();
      else
        return in.wrong_type(t, "f64");
      return std::nullopt;
    },
    [](Writer& w, const void* src) { w.f64(as<double>(src)); },
    [](const void* src) { return Value(as<double>(src)); },
    [](Emit emit, const void* src) { return emit == Emit::NonZero && as<double>(src) == 0; },
    [](SchemaGen&) {
      return Value(Object{{"type", "number"}, {"format", "double"}});
    },
};

// Holds a member of arbitrary JSON. It takes a value of whatever type, is never omitted, and has
// the schema true, which in JSON Schema accepts everything.
const TypeOps any_ops{
    [](void* dst, const Value& v) -> std::optional<std::string> {
      as<Value>(dst) = v;
      return std::nullopt;
    },
    [](void* dst, StreamIn& in, Token t) -> std::optional<ParseError> {
      auto v = in.read_any(t);
      if (!v) return std::move(v.error());
      as<Value>(dst) = std::move(*v);
      return std::nullopt;
    },
    [](Writer& w, const void* src) { w.value(as<Value>(src)); },
    [](const void* src) { return as<Value>(src); },
    [](Emit, const void*) { return false; },
    [](SchemaGen&) { return Value(true); },
};

// Read as a sequence of texts, repeats counting once.
const TypeOps text_set_ops{
    [](void* dst, const Value& v) -> std::optional<std::string> {
      // Reading goes through the vector's own table, so the errors are the same as for a plain
      // list of strings. The set is assigned only once the whole list has been read, so a failure
      // leaves dst as it was. ["b","a","b"] becomes {a, b} and is written back in sorted order.
      std::vector<std::string> items;
      if (auto e = ops<std::vector<std::string>>->from_value(&items, v)) return e;
      as<std::set<std::string>>(dst) = std::set<std::string>(items.begin(), items.end());
      return std::nullopt;
    },
    [](void* dst, StreamIn& in, Token t) -> std::optional<ParseError> {
      std::vector<std::string> items;
      if (auto e = ops<std::vector<std::string>>->from_stream(&items, in, t)) return e;
      as<std::set<std::string>>(dst) = std::set<std::string>(items.begin(), items.end());
      return std::nullopt;
    },
    [](Writer& w, const void* src) {
      w.begin_array();
      for (const std::string& e : as<std::set<std::string>>(src)) w.string(e);
      w.end_array();
    },
    [](const void* src) {
      Array a;
      for (const std::string& e : as<std::set<std::string>>(src)) a.emplace_back(e);
      return Value(std::move(a));
    },
    [](Emit emit, const void* src) {
      return emit == Emit::NotEmpty && as<std::set<std::string>>(src).empty();
    },
    [](SchemaGen&) {
      return Value(
          Object{{"type", "array"}, {"items", Value(Object{{"type", "string"}})}, {"uniqueItems", true}});
    },
};

const TypeOps cell_pair_ops{
    [](void* dst, const Value& v) -> std::optional<std::string> {
      const Array* a = v.get_array();
      if (!a) return invalid_type(describe(v), "an array of length 2");
      // Both numbers are collected in a local array and stored only after the length is known to
      // be two, so a failed read does not leave half a pair in dst.
      std::array<uint32_t, 2> out{};
      for (size_t i = 0; i < 2; ++i) {
        // The index equals the number of elements present, so [5] reports "invalid length 1".
        if (i >= a->size()) return invalid_length(i, "an array of length 2");
        if (auto e = ops<uint32_t>->from_value(&out[i], (*a)[i])) return e;
      }
      if (a->size() > 2) return invalid_length(a->size(), "fewer elements in array");
      as<std::array<uint32_t, 2>>(dst) = out;
      return std::nullopt;
    },
    [](void* dst, StreamIn& in, Token t) -> std::optional<ParseError> {
      if (t != Token::BeginArray) return in.wrong_type(t, "an array of length 2");
      std::array<uint32_t, 2> out{};
      for (size_t i = 0; i < 2; ++i) {
        auto n = in.next();
        if (!n) return std::move(n.error());
        if (*n == Token::EndArray) return in.here(invalid_length(i, "an array of length 2"));
        if (auto e = ops<uint32_t>->from_stream(&out[i], in, *n)) return e;
      }
      // Two elements have been taken by now, so the next token has to be the closing bracket.
      // Taking it here leaves the reader behind the pair.
      auto n = in.next();
      if (!n) return std::move(n.error());
      if (*n != Token::EndArray) return in.here(invalid_length(3, "fewer elements in array"));
      as<std::array<uint32_t, 2>>(dst) = out;
      return std::nullopt;
    },
    [](Writer& w, const void* src) {
      const auto& p = as<std::array<uint32_t, 2>>(src);
      w.begin_array();
      w.u64(p[0]);
      w.u64(p[1]);
      w.end_array();
    },
    [](const void* src) {
      const auto& p = as<std::array<uint32_t, 2>>(src);
      return Value(Array{Value(p[0]), Value(p[1])});
    },
    [](Emit, const void*) { return false; },
    [](SchemaGen&) {
      return Value(Object{
          {"type", "array"}, {"items", int_schema("uint32", {}, true)}, {"minItems", 2}, {"maxItems", 2}});
    },
};

namespace detail {

Value array_schema(Value items) {
  return Value(Object{{"type", "array"}, {"items", std::move(items)}});
}

Value map_schema(Value values, bool numeric_keys) {
  Value s(Object{{"type", "object"}, {"additionalProperties", std::move(values)}});
  // JSON object keys are strings even when they stand for numbers, so the restriction goes on the
  // property names: "12" matches the pattern and "1a" does not.
  if (numeric_keys) s.set("propertyNames", Value(Object{{"pattern", "^[0-9]+$"}}));
  return s;
}

// A table may leave its Value reader null for a type that is not read that way. Going through this
// function turns that into an ordinary error instead of a call through a null pointer. stream_into
// does the same for the stream reader.
std::optional<std::string> value_into(const TypeOps& o, void* dst, const Value& v) {
  if (!o.from_value) return invalid_type(describe(v), "a value read from files only");
  return o.from_value(dst, v);
}

std::optional<ParseError> stream_into(const TypeOps& o, void* dst, StreamIn& in, Token t) {
  if (!o.from_stream) return in.wrong_type(t, "a value not read from files");
  return o.from_stream(dst, in, t);
}

// Each element is read straight into the slot that add() hands out. Nothing is cleared beforehand
// or rolled back, so after an error the slots added so far remain in dst.
std::optional<std::string> seq_from_value(const SeqView& s, void* dst, const Value& v) {
  const Array* a = v.get_array();
  if (!a) return invalid_type(describe(v), "a sequence");
  for (const Value& e : *a)
    if (auto err = value_into(s.in, s.add(dst), e)) return err;
  return std::nullopt;
}

std::optional<ParseError> seq_from_stream(const SeqView& s, void* dst, StreamIn& in, Token t) {
  if (t != Token::BeginArray) return in.wrong_type(t, "a sequence");
  while (true) {
    auto n = in.next();
    if (!n) return std::move(n.error());
    // An end token here closes this sequence, because the element reader has consumed the brackets
    // of any nested value. Any other token is the first of an element and is passed on.
    if (*n == Token::EndArray) return std::nullopt;
    if (auto err = stream_into(s.in, s.add(dst), in, *n)) return err;
  }
}

void seq_write(const SeqView& s, Writer& w, const void* src) {
  w.begin_array();
  for (size_t i = 0, n = s.size(src); i < n; ++i) s.in.write(w, s.at(src, i));
  w.end_array();
}

Value seq_to_value(const SeqView& s, const void* src) {
  Array a;
  a.reserve(s.size(src));
  for (size_t i = 0, n = s.size(src); i < n; ++i) a.push_back(s.in.to_value(s.at(src, i)));
  return Value(std::move(a));
}

void map_write(const MapView& m, Writer& w, const void* src) {
  // each() takes a plain function pointer and a void pointer, so the lambda cannot capture and
  // gets its state through this struct. It lives on the stack and holds references, so it is valid
  // only during the call.
  struct Ctx {
    const MapView& m;
    Writer& w;
  } ctx{m, w};
  w.begin_object();
  m.each(
      src,
      [](void* c, std::string_view k, const void* v) {
        auto& x = *static_cast<Ctx*>(c);
        x.w.key(k);
        x.m.in.write(x.w, v);
      },
      &ctx);
  w.end_object();
}

Value map_to_value(const MapView& m, const void* src) {
  struct Ctx {
    const MapView& m;
    Object o;
  } ctx{m, {}};
  m.each(
      src,
      [](void* c, std::string_view k, const void* v) {
        auto& x = *static_cast<Ctx*>(c);
        x.o.emplace(std::string(k), x.m.in.to_value(v));
      },
      &ctx);
  return Value(std::move(ctx.o));
}

std::optional<std::string> map_from_value(const MapView& m, void* dst, const Value& v) {
  const Object* o = v.get_object();
  if (!o) return invalid_type(describe(v), "a map");
  // The key picks the slot and the value is read directly into it. Entries handled before a
  // failure stay in dst.
  for (const auto& [k, e] : *o)
    if (auto err = value_into(m.in, m.slot(dst, k), e)) return err;
  return std::nullopt;
}

std::optional<ParseError> map_from_stream(const MapView& m, void* dst, StreamIn& in, Token t) {
  if (t != Token::BeginObject) return in.wrong_type(t, "a map");
  while (true) {
    auto n = in.next();
    if (!n) return std::move(n.error());
    if (*n == Token::EndObject) return std::nullopt;
    // Copied out before next() moves the reader on to the value, then moved into the slot lookup.
    std::string key = in.reader().string();
    auto vt = in.next();
    if (!vt) return std::move(vt.error());
    if (auto err = stream_into(m.in, m.slot(dst, std::move(key)), in, *vt)) return err;
  }
}

std::optional<ParseError> id_map_from_stream(const IdMapView& m, void* dst, StreamIn& in, Token t) {
  if (t != Token::BeginObject) return in.wrong_type(t, "a map");
  while (true) {
    // The order matters: the quote is located while the reader still stands before the key, then
    // next() checks the token and shows whether the map has ended, and only then is the key parsed
    // as a number. A repeated id is not rejected here; slot() is simply asked for it again.
    size_t quote = next_key_quote(in);
    auto n = in.next();
    if (!n) return std::move(n.error());
    if (*n == Token::EndObject) return std::nullopt;
    auto id = numeric_key(in, quote);
    if (!id) return std::move(id.error());
    auto vt = in.next();
    if (!vt) return std::move(vt.error());
    if (auto err = stream_into(m.in, m.slot(dst, *id), in, *vt)) return err;
  }
}

}  // namespace detail

std::optional<ParseError> read_text_as(const TypeOps& o, void* dst, std::string_view text) {
  StreamIn in(text);
  auto t = in.next();
  if (!t) return std::move(t.error());
  if (auto e = detail::stream_into(o, dst, in, *t)) return e;
  // One more token is requested after the value, so that an error the reader finds in the
  // remaining text fails the whole read. By then dst has already been filled.
  auto end = in.next();
  if (!end) return std::move(end.error());
  return std::nullopt;
}

// Returns the index of the matching word. Two spellings are accepted, the bare string "red" and
// the map {"red":null}. A map must have exactly one entry, and its value must be null.
Read<size_t> read_word(std::span<const std::string_view> words, const Value& v) {
  auto word = [&](std::string_view s) -> Read<size_t> {
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] == s) return i;
    return std::unexpected(unknown_variant(s, words));
  };
  if (const std::string* s = v.get_string()) return word(*s);
  if (const Object* o = v.get_object()) {
    if (o->size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    auto r = word(o->begin()->first);
    if (!r) return r;
    if (!o->begin()->second.is_null())
      return std::unexpected(invalid_type(describe(o->begin()->second), "unit"));
    return r;
  }
  return std::unexpected(invalid_type(describe(v), "string or map"));
}

// Accepts the same two spellings as read_word, but checks them as the tokens arrive, so a bad
// input can get a different message. For {"x":1,"y":2} with x unknown, read_word complains about
// the number of keys, while this one reports x as an unknown variant.
Streamed<size_t> stream_word(std::span<const std::string_view> words, StreamIn& in, Token t) {
  auto word = [&](const std::string& w) -> Streamed<size_t> {
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] == w) return i;
    return std::unexpected(in.here(unknown_variant(w, words)));
  };
  if (t == Token::String) return word(in.reader().string());
  if (t != Token::BeginObject) return std::unexpected(in.wrong_type(t, "string or map"));
  auto k = in.next();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k == Token::EndObject) return std::unexpected(in.here(invalid_value("map", "map with a single key")));
  auto r = word(in.reader().string());
  if (!r) return r;
  auto v = in.next();
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v != Token::Null) return std::unexpected(in.wrong_type(*v, "unit"));
  // The closing brace is consumed here, both to rule out a second key and to leave the reader
  // behind the whole map.
  auto end = in.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end != Token::EndObject)
    return std::unexpected(in.here(invalid_value("map", "map with a single key")));
  return r;
}

Value word_value(std::string_view word) {
  return Value(word);
}

// The maximum appears only when one is given, and the minimum of 0 only for unsigned types.
Value int_schema(std::string_view format, std::optional<uint64_t> max, bool is_unsigned) {
  Value s = Value::object();
  s.set("type", "integer");
  s.set("format", std::string(format));
  if (is_unsigned) s.set("minimum", 0);
  if (max) s.set("maximum", *max);
  return s;
}

// ---- Records ----------------------------------------------------------------------------------

std::optional<size_t> Record::find(std::string_view key) const {
  // A linear scan in table order. The index found also addresses the seen flags in the record
  // readers.
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return i;
  return std::nullopt;
}

namespace {

std::optional<std::string> read_field(const Field& f, void* record, const Value& v) {
  return detail::value_into(*f.ops, f.member(record), v);
}

std::optional<ParseError> stream_field(const Field& f, void* record, StreamIn& in, Token t) {
  return detail::stream_into(*f.ops, f.member(record), in, t);
}

}  // namespace

// Fills a record from an object by key or from an array by position. Members without input are not
// touched, so the caller should set their defaults beforehand.
std::optional<std::string> read_value(const Record& d, void* record, const Value& v) {
  const size_t n = d.fields.size();
  if (const Object* o = v.get_object()) {
    std::vector<bool> seen(n);
    for (const auto& [k, e] : *o) {
      auto i = d.find(k);
      // Unknown keys are ignored, so input with extra fields still loads.
      if (!i) continue;
      if (auto err = read_field(d.fields[*i], record, e)) return err;
      seen[*i] = true;
    }
    for (size_t i = 0; i < n; ++i)
      if (!seen[i] && d.fields[i].presence == Presence::Required) return missing_field(d.fields[i].key);
    return std::nullopt;
  }
  // Arrays are stricter about gaps than objects: a missing key fails only when the field is
  // Required, while a missing place fails unless the field is Default. With a Required field
  // followed by a Default one, [1] is accepted and [] reports "invalid length 0".
  if (const Array* a = v.get_array()) {
    for (size_t i = 0; i < n; ++i) {
      if (i < a->size()) {
        if (auto err = read_field(d.fields[i], record, (*a)[i])) return err;
      } else if (d.fields[i].presence != Presence::Default) {
        return invalid_length(i, struct_with(d.name, n));
      }
    }
    // Excess is checked after the fields are read, so a bad element is reported ahead of a wrong
    // length.
    if (a->size() > n) return invalid_length(a->size(), "fewer elements in array");
    return std::nullopt;
  }
  return invalid_type(describe(v), "struct " + std::string(d.name));
}

// The stream counterpart of read_value, with the same rules for missing fields. It differs in
// rejecting duplicate keys and in having to consume every token of the record, including the parts
// it ignores.
std::optional<ParseError> read_stream(const Record& d, void* record, StreamIn& in, Token t) {
  const size_t n = d.fields.size();
  if (t == Token::BeginObject) {
    std::vector<bool> seen(n);
    while (true) {
      auto k = in.next();
      if (!k) return std::move(k.error());
      if (*k == Token::EndObject) break;
      auto i = d.find(in.reader().string());
      if (!i) {
        // The unwanted value still has to be consumed, or the loop would take its first token for
        // the next key.
        if (auto s = in.reader().skip_value(); !s) return std::move(s.error());
        continue;
      }
      // Checked before the value is read, so the first value is still in the record when the error
      // is returned. Unknown keys may repeat, since they never get this far.
      if (seen[*i]) return in.here(duplicate_field(d.fields[*i].key));
      auto vt = in.next();
      if (!vt) return std::move(vt.error());
      if (auto err = stream_field(d.fields[*i], record, in, *vt)) return err;
      seen[*i] = true;
    }
    for (size_t i = 0; i < n; ++i)
      if (!seen[i] && d.fields[i].presence == Presence::Required)
        return in.here(missing_field(d.fields[i].key));
    return std::nullopt;
  }
  if (t == Token::BeginArray) {
    // Set once the closing bracket has been taken. From then on no token may be requested, since
    // it would belong to the surrounding text, and the loop only checks that the remaining fields
    // may be absent.
    bool ended = false;
    for (size_t i = 0; i < n; ++i) {
      if (!ended) {
        auto e = in.next();
        if (!e) return std::move(e.error());
        if (*e == Token::EndArray) {
          ended = true;
        } else {
          if (auto err = stream_field(d.fields[i], record, in, *e)) return err;
          continue;
        }
      }
      if (d.fields[i].presence != Presence::Default)
        return in.here(invalid_length(i, struct_with(d.name, n)));
    }
    // When every field got an element, the closing bracket is still unread. If the array ended
    // early, it has already been consumed.
    if (!ended)
      if (auto e = end_record_array(in); !e) return std::move(e.error());
    return std::nullopt;
  }
  return in.wrong_type(t, "struct " + std::string(d.name));
}

std::optional<ParseError> read_text(const Record& d, void* record, std::string_view text) {
  StreamIn in(text);
  auto t = in.next();
  if (!t) return std::move(t.error());
  if (auto e = read_stream(d, record, in, *t)) return e;
  auto end = in.next();
  if (!end) return std::move(end.error());
  return std::nullopt;
}

// Writes the record as an object in table order, without regard to whether a field is private.
// Each type decides from the field's emit setting and its current value whether to leave it out.
void write_fields(Writer& w, const Record& d, const void* record) {
  w.begin_object();
  for (const Field& f : d.fields) {
    const void* m = f.in(record);
    if (f.ops->omitted(f.emit, m)) continue;
    w.key(f.key);
    f.ops->write(w, m);
  }
  w.end_object();
}

// Builds the same object as write_fields, as a Value, with the same omission rule. With
// only_public set, private fields are dropped before their value is looked at.
Value value_of(const Record& d, const void* record, bool only_public) {
  Object o;
  for (const Field& f : d.fields) {
    if (only_public && f.shown == Shown::Private) continue;
    const void* m = f.in(record);
    if (f.ops->omitted(f.emit, m)) continue;
    o.insert_or_assign(std::string(f.key), f.ops->to_value(m));
  }
  return Value(std::move(o));
}

}  // namespace zc::json
