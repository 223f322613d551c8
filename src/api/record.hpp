// One declaration per record: each record lists its fields once (key, member, how an absent key
// reads, when the key is written, documentation), and these templates read and write every
// record from that list, so reading, writing and the schema cannot drift apart.
//
// Two readers exist. The value reader works on a parsed request (`json::Value`): a repeated key
// has already been resolved by the parser (the later one wins) and errors carry no position. The
// stream reader works on the text of a state file through `json::Reader`: a repeated key is an
// error and every error ends " at line L column C".
//
// Two writers exist. The file writer emits keys in declared order into a `json::Writer`; the
// value writer builds a `json::Value`, whose objects keep their keys in byte order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/json.hpp"
#include "base/error.hpp"

namespace zc::api {

// ---- Message texts --------------------------------------------------------------------------

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(uint64_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a` or `b`" (one word: "expected `a`"; three or more:
// "expected one of `a`, `b`, `c`").
std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& words);
// "struct Name with N elements" ("1 element" for one).
std::string struct_with(std::string_view name, size_t n);

// ---- Declarations ---------------------------------------------------------------------------

// How an absent key reads. Required: an error in both forms. Optional: none in an object, but
// the array form needs the element (null for none). Default: the member's initial value, in
// both forms.
enum class Presence : uint8_t { Required, Optional, Default };
// When a writer puts the key in: always (optional members as null when none), only when the
// optional holds a value, only when the container is not empty, only when true, only when not 0.
enum class Emit : uint8_t { Always, Some, NotEmpty, True, NonZero };

template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view key;
  T R::*member;
  Presence presence;
  Emit emit;
  std::string_view doc;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Presence presence, Emit emit,
                            std::string_view doc) {
  return Field<R, T>{key, member, presence, emit, doc};
}

// Specialised once per record: `static constexpr std::string_view name` and
// `static constexpr auto fields = std::make_tuple(field(...), ...)`.
template <class R>
struct Describe;

template <class R>
concept Described = requires { Describe<R>::fields; Describe<R>::name; };

template <class R>
inline constexpr size_t field_count = std::tuple_size_v<std::decay_t<decltype(Describe<R>::fields)>>;

// Calls f(field) for each field in declared order; stops when f returns false.
template <class R, class F>
constexpr bool for_each_field(F&& f) {
  return std::apply([&](const auto&... fs) { return (f(fs) && ...); }, Describe<R>::fields);
}

// An unsigned size, shown as "usize" in error texts (counts of lines, offsets).
struct Usize {
  uint64_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(uint64_t v) : value(v) {}
  constexpr operator uint64_t() const { return value; }
  friend constexpr bool operator==(Usize a, Usize b) { return a.value == b.value; }
};

// Text pairs in byte order of the keys (labels, environments).
using TextMap = std::map<std::string, std::string>;

// Enumerations read as their word, or as an object with exactly that one key and a null value.
template <class E>
struct EnumWords;  // static constexpr std::array<std::string_view, N> words; E values in order.

template <class E>
concept WordEnum = std::is_enum_v<E> && requires { EnumWords<E>::words; };

template <WordEnum E>
std::string_view enum_word(E e) {
  return EnumWords<E>::words[static_cast<size_t>(e)];
}

// ---- Stream input ---------------------------------------------------------------------------

using Token = json::Reader::Token;
template <class T>
using Streamed = std::expected<T, json::ParseError>;

// The file reader's view of one text: the pull reader and the raw bytes, for the few checks
// that look at the text itself (what follows the last element of a record array, map keys
// that hold numbers).
class StreamIn {
 public:
  explicit StreamIn(std::string_view text) : text_(text), reader_(text) {}
  Streamed<Token> next() { return reader_.next(); }
  json::Reader& reader() { return reader_; }
  std::string_view text() const { return text_; }
  json::ParseError here(std::string m) const { return reader_.error_here(std::move(m)); }
  json::ParseError at(size_t off, std::string m) const { return reader_.error_at(off, std::move(m)); }
  // The error for a value of the wrong type whose first token was just read: scalars count as
  // read, while an object or array is reported at its opening bracket.
  json::ParseError wrong_type(Token t, std::string_view expected) const;
  json::ParseError wrong_value(Token t, std::string_view expected) const;
  // A whole value whose first token was just read.
  Streamed<json::Value> read_any(Token first);

 private:
  std::string_view text_;
  json::Reader reader_;
};

// ---- Codecs ---------------------------------------------------------------------------------

template <class T>
struct Codec;

template <class T>
using Read = std::expected<T, std::string>;

namespace detail {
std::string describe_token(const StreamIn& in, Token t);
bool is_ws(char c);
}  // namespace detail

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Read<std::string> from_value(const json::Value& v) {
    if (const std::string* s = v.get_string()) return *s;
    return std::unexpected(invalid_type(json::describe(v), "a string"));
  }
  static Streamed<std::string> from_stream(StreamIn& in, Token t) {
    if (t == Token::String) return in.reader().string();
    return std::unexpected(in.wrong_type(t, "a string"));
  }
  static void write(json::Writer& w, const std::string& s) { w.string(s); }
  static json::Value to_value(const std::string& s) { return json::Value(s); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Read<bool> from_value(const json::Value& v) {
    if (v.is_bool()) return v.as_bool();
    return std::unexpected(invalid_type(json::describe(v), "a boolean"));
  }
  static Streamed<bool> from_stream(StreamIn& in, Token t) {
    if (t == Token::Bool) return in.reader().bool_value();
    return std::unexpected(in.wrong_type(t, "a boolean"));
  }
  static void write(json::Writer& w, bool b) { w.boolean(b); }
  static json::Value to_value(bool b) { return json::Value(b); }
};

template <class I>
struct IntName;
template <> struct IntName<uint8_t> { static constexpr std::string_view v = "u8"; };
template <> struct IntName<uint16_t> { static constexpr std::string_view v = "u16"; };
template <> struct IntName<uint32_t> { static constexpr std::string_view v = "u32"; };
template <> struct IntName<uint64_t> { static constexpr std::string_view v = "u64"; };
template <> struct IntName<int32_t> { static constexpr std::string_view v = "i32"; };
template <> struct IntName<int64_t> { static constexpr std::string_view v = "i64"; };
template <> struct IntName<Usize> { static constexpr std::string_view v = "usize"; };

template <class I>
  requires requires { IntName<I>::v; }
struct Codec<I> {
  using Raw = std::conditional_t<std::is_same_v<I, Usize>, uint64_t, I>;
  static std::string expected() { return std::string(IntName<I>::v); }
  static std::optional<Raw> fit_signed(int64_t x) {
    if constexpr (std::is_signed_v<Raw>) {
      if (x >= std::numeric_limits<Raw>::min() && x <= std::numeric_limits<Raw>::max()) return static_cast<Raw>(x);
    } else {
      if (x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<Raw>::max()) return static_cast<Raw>(x);
    }
    return std::nullopt;
  }
  static std::optional<Raw> fit_unsigned(uint64_t x) {
    if (x <= static_cast<uint64_t>(std::numeric_limits<Raw>::max())) return static_cast<Raw>(x);
    return std::nullopt;
  }
  static Read<I> from_value(const json::Value& v) {
    if (v.type() == json::Type::Int) {
      int64_t x = *v.get_i64();
      if (auto r = fit_signed(x)) return I(*r);
      return std::unexpected(invalid_value("integer `" + std::to_string(x) + "`", IntName<I>::v));
    }
    if (v.type() == json::Type::UInt) {
      uint64_t x = *v.get_u64();
      if (auto r = fit_unsigned(x)) return I(*r);
      return std::unexpected(invalid_value("integer `" + std::to_string(x) + "`", IntName<I>::v));
    }
    return std::unexpected(invalid_type(json::describe(v), IntName<I>::v));
  }
  static Streamed<I> from_stream(StreamIn& in, Token t) {
    if (t == Token::Int) {
      int64_t x = in.reader().int_value();
      if (auto r = fit_signed(x)) return I(*r);
      return std::unexpected(in.here(invalid_value("integer `" + std::to_string(x) + "`", IntName<I>::v)));
    }
    if (t == Token::UInt) {
      uint64_t x = in.reader().uint_value();
      if (auto r = fit_unsigned(x)) return I(*r);
      return std::unexpected(in.here(invalid_value("integer `" + std::to_string(x) + "`", IntName<I>::v)));
    }
    return std::unexpected(in.wrong_type(t, IntName<I>::v));
  }
  static void write(json::Writer& w, I x) {
    if constexpr (std::is_signed_v<Raw>) w.i64(static_cast<int64_t>(x));
    else w.u64(static_cast<uint64_t>(x));
  }
  static json::Value to_value(I x) {
    if constexpr (std::is_signed_v<Raw>) return json::Value(static_cast<long long>(x));
    else return json::Value(static_cast<unsigned long long>(static_cast<Raw>(x)));
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Read<double> from_value(const json::Value& v) {
    if (v.is_number()) return *v.get_f64();
    return std::unexpected(invalid_type(json::describe(v), "f64"));
  }
  static Streamed<double> from_stream(StreamIn& in, Token t) {
    if (t == Token::Int) return static_cast<double>(in.reader().int_value());
    if (t == Token::UInt) return static_cast<double>(in.reader().uint_value());
    if (t == Token::Float) return in.reader().float_value();
    return std::unexpected(in.wrong_type(t, "f64"));
  }
  static void write(json::Writer& w, double d) { w.f64(d); }
  static json::Value to_value(double d) { return json::Value(d); }
};

// Any JSON value, null included.
template <>
struct Codec<json::Value> {
  static std::string expected() { return "any value"; }
  static Read<json::Value> from_value(const json::Value& v) { return v; }
  static Streamed<json::Value> from_stream(StreamIn& in, Token t) { return in.read_any(t); }
  static void write(json::Writer& w, const json::Value& v) { w.value(v); }
  static json::Value to_value(const json::Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static Read<std::optional<T>> from_value(const json::Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::from_value(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static Streamed<std::optional<T>> from_stream(StreamIn& in, Token t) {
    if (t == Token::Null) return std::optional<T>{};
    auto r = Codec<T>::from_stream(in, t);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static void write(json::Writer& w, const std::optional<T>& o) {
    if (o) Codec<T>::write(w, *o);
    else w.null();
  }
  static json::Value to_value(const std::optional<T>& o) { return o ? Codec<T>::to_value(*o) : json::Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Read<std::vector<T>> from_value(const json::Value& v) {
    const json::Array* a = v.get_array();
    if (!a) return std::unexpected(invalid_type(json::describe(v), "a sequence"));
    std::vector<T> out;
    out.reserve(a->size());
    for (const json::Value& e : *a) {
      auto r = Codec<T>::from_value(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Streamed<std::vector<T>> from_stream(StreamIn& in, Token t) {
    if (t != Token::BeginArray) return std::unexpected(in.wrong_type(t, "a sequence"));
    std::vector<T> out;
    while (true) {
      auto n = in.next();
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == Token::EndArray) return out;
      auto r = Codec<T>::from_stream(in, *n);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
  }
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static json::Value to_value(const std::vector<T>& v) {
    json::Array a;
    a.reserve(v.size());
    for (const T& e : v) a.push_back(Codec<T>::to_value(e));
    return json::Value(std::move(a));
  }
};

// A set of texts: read from an array (repeats count once), written in byte order.
template <>
struct Codec<std::set<std::string>> {
  static std::string expected() { return "a sequence"; }
  static Read<std::set<std::string>> from_value(const json::Value& v) {
    auto r = Codec<std::vector<std::string>>::from_value(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::set<std::string>(r->begin(), r->end());
  }
  static Streamed<std::set<std::string>> from_stream(StreamIn& in, Token t) {
    auto r = Codec<std::vector<std::string>>::from_stream(in, t);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::set<std::string>(r->begin(), r->end());
  }
  static void write(json::Writer& w, const std::set<std::string>& s) {
    w.begin_array();
    for (const std::string& e : s) w.string(e);
    w.end_array();
  }
  static json::Value to_value(const std::set<std::string>& s) {
    json::Array a;
    for (const std::string& e : s) a.emplace_back(e);
    return json::Value(std::move(a));
  }
};

// A map from text to values: a JSON object; a repeated key in a file keeps the later entry.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static Read<std::map<std::string, T>> from_value(const json::Value& v) {
    const json::Object* o = v.get_object();
    if (!o) return std::unexpected(invalid_type(json::describe(v), "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, e] : *o) {
      auto r = Codec<T>::from_value(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace(k, std::move(*r));
    }
    return out;
  }
  static Streamed<std::map<std::string, T>> from_stream(StreamIn& in, Token t) {
    if (t != Token::BeginObject) return std::unexpected(in.wrong_type(t, "a map"));
    std::map<std::string, T> out;
    while (true) {
      auto n = in.next();
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == Token::EndObject) return out;
      std::string key = in.reader().string();
      auto vt = in.next();
      if (!vt) return std::unexpected(std::move(vt.error()));
      auto r = Codec<T>::from_stream(in, *vt);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(std::move(key), std::move(*r));
    }
  }
  static void write(json::Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, e] : m) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static json::Value to_value(const std::map<std::string, T>& m) {
    json::Object o;
    for (const auto& [k, e] : m) o.emplace(k, Codec<T>::to_value(e));
    return json::Value(std::move(o));
  }
};

// A map keyed by u32 ids: in JSON an object whose keys hold the id's decimal digits, written in
// ascending numeric order. A file may repeat an id; the later entry counts.
namespace detail {
// Reads the id inside a key whose opening quote is at `quote`; errors are positioned as the
// usual reader positions them.
Streamed<uint32_t> numeric_key(StreamIn& in, size_t quote);
// The offset of the next key's opening quote, looking past blanks and one comma.
size_t next_key_quote(const StreamIn& in);
}  // namespace detail

template <class T>
struct Codec<std::map<uint32_t, T>> {
  static std::string expected() { return "a map"; }
  static Streamed<std::map<uint32_t, T>> from_stream(StreamIn& in, Token t) {
    if (t != Token::BeginObject) return std::unexpected(in.wrong_type(t, "a map"));
    std::map<uint32_t, T> out;
    while (true) {
      size_t quote = detail::next_key_quote(in);
      auto n = in.next();
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == Token::EndObject) return out;
      auto id = detail::numeric_key(in, quote);
      if (!id) return std::unexpected(std::move(id.error()));
      auto vt = in.next();
      if (!vt) return std::unexpected(std::move(vt.error()));
      auto r = Codec<T>::from_stream(in, *vt);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(*id, std::move(*r));
    }
  }
  static void write(json::Writer& w, const std::map<uint32_t, T>& m) {
    w.begin_object();
    for (const auto& [k, e] : m) {
      w.key(std::to_string(k));
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static json::Value to_value(const std::map<uint32_t, T>& m) {
    json::Object o;
    for (const auto& [k, e] : m) o.emplace(std::to_string(k), Codec<T>::to_value(e));
    return json::Value(std::move(o));
  }
};

// A pair of u32 given as a two-element array (a cell size in pixels).
template <>
struct Codec<std::array<uint32_t, 2>> {
  static std::string expected() { return "an array of length 2"; }
  static Read<std::array<uint32_t, 2>> from_value(const json::Value& v) {
    const json::Array* a = v.get_array();
    if (!a) return std::unexpected(invalid_type(json::describe(v), "an array of length 2"));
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
  static void write(json::Writer& w, const std::array<uint32_t, 2>& p) {
    w.begin_array();
    w.u64(p[0]);
    w.u64(p[1]);
    w.end_array();
  }
  static json::Value to_value(const std::array<uint32_t, 2>& p) {
    return json::Value(json::Array{json::Value(p[0]), json::Value(p[1])});
  }
};

template <WordEnum E>
struct Codec<E> {
  static std::string expected() { return "string or map"; }
  static std::vector<std::string_view> words() {
    return std::vector<std::string_view>(EnumWords<E>::words.begin(), EnumWords<E>::words.end());
  }
  static Read<E> word(std::string_view s) {
    for (size_t i = 0; i < EnumWords<E>::words.size(); ++i)
      if (EnumWords<E>::words[i] == s) return static_cast<E>(i);
    return std::unexpected(unknown_variant(s, words()));
  }
  static Read<E> from_value(const json::Value& v) {
    if (const std::string* s = v.get_string()) return word(*s);
    if (const json::Object* o = v.get_object()) {
      if (o->size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
      auto r = word(o->begin()->first);
      if (!r) return r;
      if (!o->begin()->second.is_null())
        return std::unexpected(invalid_type(json::describe(o->begin()->second), "unit"));
      return r;
    }
    return std::unexpected(invalid_type(json::describe(v), "string or map"));
  }
  static void write(json::Writer& w, E e) { w.string(enum_word(e)); }
  static json::Value to_value(E e) { return json::Value(enum_word(e)); }
};

// ---- Records --------------------------------------------------------------------------------

template <class T>
bool omitted(Emit emit, const T& v) {
  switch (emit) {
    case Emit::Always: return false;
    case Emit::Some:
      if constexpr (requires { v.has_value(); }) return !v.has_value();
      return false;
    case Emit::NotEmpty:
      if constexpr (requires { v.empty(); }) return v.empty();
      return false;
    case Emit::True:
      if constexpr (std::is_same_v<T, bool>) return !v;
      return false;
    case Emit::NonZero:
      if constexpr (std::is_arithmetic_v<T>) return v == T{};
      return false;
  }
  return false;
}

// Reads one field's value into the record (value form).
template <class R>
std::optional<std::string> read_field_value(R& rec, size_t index, const json::Value& v) {
  size_t i = 0;
  std::optional<std::string> err;
  for_each_field<R>([&](const auto& f) {
    if (i++ != index) return true;
    using T = typename std::decay_t<decltype(f)>::Type;
    auto r = Codec<T>::from_value(v);
    if (r) rec.*(f.member) = std::move(*r);
    else err = std::move(r.error());
    return false;
  });
  return err;
}

template <class R>
std::optional<size_t> field_index(std::string_view key) {
  size_t i = 0;
  std::optional<size_t> found;
  for_each_field<R>([&](const auto& f) {
    if (f.key == key) {
      found = i;
      return false;
    }
    ++i;
    return true;
  });
  return found;
}

template <class R>
Presence field_presence(size_t index) {
  size_t i = 0;
  Presence p = Presence::Default;
  for_each_field<R>([&](const auto& f) {
    if (i++ == index) {
      p = f.presence;
      return false;
    }
    return true;
  });
  return p;
}

template <class R>
std::string_view field_key(size_t index) {
  size_t i = 0;
  std::string_view k;
  for_each_field<R>([&](const auto& f) {
    if (i++ == index) {
      k = f.key;
      return false;
    }
    return true;
  });
  return k;
}

// The value reader of a record: an object by key (members in byte order, the first error
// wins, then the first missing required field), or an array by position.
template <Described R>
Read<R> read_record_value(const json::Value& v) {
  constexpr size_t n = field_count<R>;
  R rec{};
  if (const json::Object* o = v.get_object()) {
    std::array<bool, n + 1> seen{};
    for (const auto& [k, e] : *o) {
      auto idx = field_index<R>(k);
      if (!idx) continue;
      if (auto err = read_field_value(rec, *idx, e)) return std::unexpected(std::move(*err));
      seen[*idx] = true;
    }
    for (size_t i = 0; i < n; ++i)
      if (!seen[i] && field_presence<R>(i) == Presence::Required)
        return std::unexpected(missing_field(field_key<R>(i)));
    return rec;
  }
  if (const json::Array* a = v.get_array()) {
    for (size_t i = 0; i < n; ++i) {
      if (i < a->size()) {
        if (auto err = read_field_value(rec, i, (*a)[i])) return std::unexpected(std::move(*err));
      } else if (field_presence<R>(i) != Presence::Default) {
        return std::unexpected(invalid_length(i, struct_with(Describe<R>::name, n)));
      }
    }
    if (a->size() > n) return std::unexpected(invalid_length(a->size(), "fewer elements in array"));
    return rec;
  }
  return std::unexpected(invalid_type(json::describe(v), "struct " + std::string(Describe<R>::name)));
}

template <class R>
std::optional<json::ParseError> read_field_stream(R& rec, size_t index, StreamIn& in, Token t) {
  size_t i = 0;
  std::optional<json::ParseError> err;
  for_each_field<R>([&](const auto& f) {
    if (i++ != index) return true;
    using T = typename std::decay_t<decltype(f)>::Type;
    auto r = Codec<T>::from_stream(in, t);
    if (r) rec.*(f.member) = std::move(*r);
    else err = std::move(r.error());
    return false;
  });
  return err;
}

// After the last element a record array may hold: anything but its closing bracket is an error
// at the byte that follows the comma.
Streamed<void> end_record_array(StreamIn& in);

// The stream reader of a record: an object by key (a repeated key is an error), or an array.
template <Described R>
Streamed<R> read_record_stream(StreamIn& in, Token t) {
  constexpr size_t n = field_count<R>;
  R rec{};
  if (t == Token::BeginObject) {
    std::array<bool, n + 1> seen{};
    while (true) {
      auto k = in.next();
      if (!k) return std::unexpected(std::move(k.error()));
      if (*k == Token::EndObject) break;
      auto idx = field_index<R>(in.reader().string());
      if (!idx) {
        if (auto s = in.reader().skip_value(); !s) return std::unexpected(std::move(s.error()));
        continue;
      }
      if (seen[*idx]) return std::unexpected(in.here(duplicate_field(field_key<R>(*idx))));
      auto vt = in.next();
      if (!vt) return std::unexpected(std::move(vt.error()));
      if (auto err = read_field_stream(rec, *idx, in, *vt)) return std::unexpected(std::move(*err));
      seen[*idx] = true;
    }
    for (size_t i = 0; i < n; ++i)
      if (!seen[i] && field_presence<R>(i) == Presence::Required)
        return std::unexpected(in.here(missing_field(field_key<R>(i))));
    return rec;
  }
  if (t == Token::BeginArray) {
    bool ended = false;
    for (size_t i = 0; i < n; ++i) {
      if (!ended) {
        auto e = in.next();
        if (!e) return std::unexpected(std::move(e.error()));
        if (*e == Token::EndArray) {
          ended = true;
        } else {
          if (auto err = read_field_stream(rec, i, in, *e)) return std::unexpected(std::move(*err));
          continue;
        }
      }
      if (field_presence<R>(i) != Presence::Default)
        return std::unexpected(in.here(invalid_length(i, struct_with(Describe<R>::name, n))));
    }
    if (!ended)
      if (auto e = end_record_array(in); !e) return std::unexpected(std::move(e.error()));
    return rec;
  }
  return std::unexpected(in.wrong_type(t, "struct " + std::string(Describe<R>::name)));
}

// File form: keys in declared order, with each field's omissions.
template <Described R>
void write_record(json::Writer& w, const R& rec) {
  w.begin_object();
  for_each_field<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    const T& v = rec.*(f.member);
    if (omitted(f.emit, v)) return true;
    w.key(f.key);
    Codec<T>::write(w, v);
    return true;
  });
  w.end_object();
}

// Value form: the same members, in a value whose keys sort by byte order.
template <Described R>
json::Value record_value(const R& rec) {
  json::Object o;
  for_each_field<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    const T& v = rec.*(f.member);
    if (omitted(f.emit, v)) return true;
    o.insert_or_assign(std::string(f.key), Codec<T>::to_value(v));
    return true;
  });
  return json::Value(std::move(o));
}

template <Described R>
struct Codec<R> {
  static std::string expected() { return "struct " + std::string(Describe<R>::name); }
  static Read<R> from_value(const json::Value& v) { return read_record_value<R>(v); }
  static Streamed<R> from_stream(StreamIn& in, Token t) { return read_record_stream<R>(in, t); }
  static void write(json::Writer& w, const R& r) { write_record(w, r); }
  static json::Value to_value(const R& r) { return record_value(r); }
};

// Reads a whole text as one record (a state file): the value, then nothing but blanks.
template <Described R>
Streamed<R> read_file_record(std::string_view text) {
  StreamIn in(text);
  auto t = in.next();
  if (!t) return std::unexpected(std::move(t.error()));
  auto r = read_record_stream<R>(in, *t);
  if (!r) return r;
  auto end = in.next();
  if (!end) return std::unexpected(std::move(end.error()));
  return r;
}

// A request's params: null reads as an empty object; errors become invalid_params.
template <Described R>
Result<R> from_params(const json::Value& params) {
  Read<R> r = params.is_null() ? read_record_value<R>(json::Value::object()) : read_record_value<R>(params);
  if (!r) return fail(RpcError::invalid_params(std::move(r.error())));
  return std::move(*r);
}

template <Described R>
std::string write_compact(const R& rec) {
  json::Writer w;
  write_record(w, rec);
  return w.take();
}

}  // namespace zc::api
