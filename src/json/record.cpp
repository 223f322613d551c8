#include "json/record.hpp"

#include <cstdlib>

#include "base/error.hpp"
#include "json/codec.hpp"

namespace zc::json {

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

std::string unknown_variant(std::string_view got, std::span<const std::string_view> words) {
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
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string describe_token(const StreamIn& in, Token t) {
  Reader& r = const_cast<StreamIn&>(in).reader();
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

ParseError StreamIn::wrong_type(Token t, std::string_view expected) const {
  std::string m = invalid_type(detail::describe_token(*this, t), expected);
  if (t == Token::BeginArray || t == Token::BeginObject) return at(reader_.offset() - 1, std::move(m));
  return here(std::move(m));
}

Streamed<Value> StreamIn::read_any(Token first) {
  switch (first) {
    case Token::Null: return Value();
    case Token::Bool: return Value(reader_.bool_value());
    case Token::Int: return Value(static_cast<long long>(reader_.int_value()));
    case Token::UInt: return Value(static_cast<unsigned long long>(reader_.uint_value()));
    case Token::Float: return Value(reader_.float_value());
    case Token::String: return Value(reader_.string());
    case Token::BeginArray: {
      Array a;
      while (true) {
        auto t = next();
        if (!t) return std::unexpected(std::move(t.error()));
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
        std::string key = reader_.string();
        auto vt = next();
        if (!vt) return std::unexpected(std::move(vt.error()));
        auto v = read_any(*vt);
        if (!v) return v;
        o.insert_or_assign(std::move(key), std::move(*v));
      }
    }
    default: return std::unexpected(here("expected value"));
  }
}


namespace detail {

size_t next_key_quote(const StreamIn& in) {
  std::string_view s = in.text();
  size_t p = const_cast<StreamIn&>(in).reader().offset();
  while (p < s.size() && is_ws(s[p])) ++p;
  if (p < s.size() && s[p] == ',') ++p;
  while (p < s.size() && is_ws(s[p])) ++p;
  return p;
}

Streamed<uint32_t> numeric_key(StreamIn& in, size_t quote) {
  std::string_view s = in.text();
  size_t p = quote + 1;
  auto peek = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto digit = [&](size_t i) { return peek(i) >= '0' && peek(i) <= '9'; };
  if (!digit(p) && peek(p) != '-') return std::unexpected(in.at(p, "invalid value: expected key to be a number in quotes"));
  bool neg = peek(p) == '-';
  if (neg) ++p;
  if (!digit(p)) return std::unexpected(in.at(p + 1, "invalid number"));
  size_t start = p;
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
      if (value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
        overflow = true;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (neg && value > static_cast<unsigned long long>(INT64_MAX) + 1) overflow = true;
  }
  if (is_float || overflow) {
    double d = std::strtod(std::string(s.substr(neg ? start - 1 : start, p - start + (neg ? 1 : 0))).c_str(), nullptr);
    return std::unexpected(in.at(p, invalid_type("floating point `" + base::display_float(d) + "`", "u32")));
  }
  if (neg && value != 0) {
    long long v = value == static_cast<unsigned long long>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<long long>(value);
    return std::unexpected(in.at(p, invalid_value("integer `" + std::to_string(v) + "`", "u32")));
  }
  if (value > UINT32_MAX) return std::unexpected(in.at(p, invalid_value("integer `" + std::to_string(value) + "`", "u32")));
  if (peek(p) != '"') return std::unexpected(in.at(p + 1, "invalid value: expected key to be a number in quotes"));
  return static_cast<uint32_t>(value);
}

}  // namespace detail

namespace {

// After the last element a record array may hold: anything but its closing bracket is an error
// at the byte that follows the comma.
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


}  // namespace

// ---- Member types kept out of line ------------------------------------------------------------

Read<uint64_t> read_int(const Value& v, IntRange r) {
  if (v.type() == Type::Int) {
    int64_t x = *v.get_i64();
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

Read<double> Codec<double>::from_value(const Value& v) {
  if (v.is_number()) return *v.get_f64();
  return std::unexpected(invalid_type(describe(v), "f64"));
}

Streamed<double> Codec<double>::from_stream(StreamIn& in, Token t) {
  if (t == Token::Int) return static_cast<double>(in.reader().int_value());
  if (t == Token::UInt) return static_cast<double>(in.reader().uint_value());
  if (t == Token::Float) return in.reader().float_value();
  return std::unexpected(in.wrong_type(t, "f64"));
}

Read<std::set<std::string>> Codec<std::set<std::string>>::from_value(const Value& v) {
  auto r = Codec<std::vector<std::string>>::from_value(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::set<std::string>(r->begin(), r->end());
}

Streamed<std::set<std::string>> Codec<std::set<std::string>>::from_stream(StreamIn& in, Token t) {
  auto r = Codec<std::vector<std::string>>::from_stream(in, t);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::set<std::string>(r->begin(), r->end());
}

void Codec<std::set<std::string>>::write(Writer& w, const std::set<std::string>& s) {
  w.begin_array();
  for (const std::string& e : s) w.string(e);
  w.end_array();
}

Value Codec<std::set<std::string>>::to_value(const std::set<std::string>& s) {
  Array a;
  for (const std::string& e : s) a.emplace_back(e);
  return Value(std::move(a));
}

Read<std::array<uint32_t, 2>> Codec<std::array<uint32_t, 2>>::from_value(const Value& v) {
  const Array* a = v.get_array();
  if (!a) return std::unexpected(invalid_type(describe(v), "an array of length 2"));
  std::array<uint32_t, 2> out{};
  for (size_t i = 0; i < 2; ++i) {
    if (i >= a->size()) return std::unexpected(invalid_length(i, "an array of length 2"));
    auto r = Codec<uint32_t>::from_value((*a)[i]);
    if (!r) return std::unexpected(std::move(r.error()));
    out[i] = *r;
  }
  if (a->size() > 2) return std::unexpected(invalid_length(a->size(), "fewer elements in array"));
  return out;
}

void Codec<std::array<uint32_t, 2>>::write(Writer& w, const std::array<uint32_t, 2>& p) {
  w.begin_array();
  w.u64(p[0]);
  w.u64(p[1]);
  w.end_array();
}

Value Codec<std::array<uint32_t, 2>>::to_value(const std::array<uint32_t, 2>& p) {
  return Value(Array{Value(p[0]), Value(p[1])});
}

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
    if (!o->begin()->second.is_null()) return std::unexpected(invalid_type(describe(o->begin()->second), "unit"));
    return r;
  }
  return std::unexpected(invalid_type(describe(v), "string or map"));
}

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
  auto end = in.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end != Token::EndObject) return std::unexpected(in.here(invalid_value("map", "map with a single key")));
  return r;
}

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
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return i;
  return std::nullopt;
}

namespace {

std::optional<std::string> read_field(const Field& f, void* record, const Value& v) {
  if (!f.ops->from_value) return invalid_type(describe(v), "a value this reader does not take");
  return f.ops->from_value(f.member(record), v);
}

std::optional<ParseError> stream_field(const Field& f, void* record, StreamIn& in, Token t) {
  if (!f.ops->from_stream) return in.wrong_type(t, "a value this reader does not take");
  return f.ops->from_stream(f.member(record), in, t);
}

}  // namespace

std::optional<std::string> read_value(const Record& d, void* record, const Value& v) {
  const size_t n = d.fields.size();
  if (const Object* o = v.get_object()) {
    std::vector<bool> seen(n);
    for (const auto& [k, e] : *o) {
      auto i = d.find(k);
      if (!i) continue;
      if (auto err = read_field(d.fields[*i], record, e)) return err;
      seen[*i] = true;
    }
    for (size_t i = 0; i < n; ++i)
      if (!seen[i] && d.fields[i].presence == Presence::Required) return missing_field(d.fields[i].key);
    return std::nullopt;
  }
  if (const Array* a = v.get_array()) {
    for (size_t i = 0; i < n; ++i) {
      if (i < a->size()) {
        if (auto err = read_field(d.fields[i], record, (*a)[i])) return err;
      } else if (d.fields[i].presence != Presence::Default) {
        return invalid_length(i, struct_with(d.name, n));
      }
    }
    if (a->size() > n) return invalid_length(a->size(), "fewer elements in array");
    return std::nullopt;
  }
  return invalid_type(describe(v), "struct " + std::string(d.name));
}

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
        if (auto s = in.reader().skip_value(); !s) return std::move(s.error());
        continue;
      }
      if (seen[*i]) return in.here(duplicate_field(d.fields[*i].key));
      auto vt = in.next();
      if (!vt) return std::move(vt.error());
      if (auto err = stream_field(d.fields[*i], record, in, *vt)) return err;
      seen[*i] = true;
    }
    for (size_t i = 0; i < n; ++i)
      if (!seen[i] && d.fields[i].presence == Presence::Required) return in.here(missing_field(d.fields[i].key));
    return std::nullopt;
  }
  if (t == Token::BeginArray) {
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
      if (d.fields[i].presence != Presence::Default) return in.here(invalid_length(i, struct_with(d.name, n)));
    }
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
