// How each member type reads, writes and describes itself, and the helpers that make a record's
// table of fields. Only the source files that define declarations include this header: that is
// where every member type's operations are instantiated, once.
//
//   const json::Record& declaration(json::Of<Point>) {
//     static constexpr json::Field fields[]{
//         json::field<&Point::x>("x", P::Required, E::Always, "Across."),
//         json::field<&Point::y>("y", P::Default, E::NonZero, "Down.")};
//     static constexpr json::Record d = json::record<Point>("Point", fields);
//     return d;
//   }
#pragma once

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "json/schema.hpp"

namespace zc::json {

using Token = Reader::Token;

// ---- Stream input ---------------------------------------------------------------------------

// The file reader's view of one text: the pull reader and the raw bytes, for the few checks
// that look at the text itself (what follows the last element of a record array, map keys
// that hold numbers).
class StreamIn {
 public:
  explicit StreamIn(std::string_view text) : text_(text), reader_(text) {}
  Streamed<Token> next() { return reader_.next(); }
  Reader& reader() { return reader_; }
  std::string_view text() const { return text_; }
  ParseError here(std::string m) const { return reader_.error_here(std::move(m)); }
  ParseError at(size_t off, std::string m) const { return reader_.error_at(off, std::move(m)); }
  // The error for a value of the wrong type whose first token was just read: scalars count as
  // read, while an object or array is reported at its opening bracket.
  ParseError wrong_type(Token t, std::string_view expected) const;
  // A whole value whose first token was just read.
  Streamed<Value> read_any(Token first);

 private:
  std::string_view text_;
  Reader reader_;
};

// ---- Codecs ---------------------------------------------------------------------------------

// Codec<T>: expected() names the type in error texts; from_value and from_stream read a fresh
// value (either may be missing for a type that is never read that way); write and to_value
// write one.
template <class T>
struct Codec;

template <class T>
concept ValueRead = requires(const Value& v) { Codec<T>::from_value(v); };
template <class T>
concept StreamRead = requires(StreamIn& in, Token t) { Codec<T>::from_stream(in, t); };

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Read<std::string> from_value(const Value& v) {
    if (const std::string* s = v.get_string()) return *s;
    return std::unexpected(invalid_type(describe(v), "a string"));
  }
  static Streamed<std::string> from_stream(StreamIn& in, Token t) {
    if (t == Token::String) return in.reader().string();
    return std::unexpected(in.wrong_type(t, "a string"));
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Value to_value(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Read<bool> from_value(const Value& v) {
    if (v.is_bool()) return v.as_bool();
    return std::unexpected(invalid_type(describe(v), "a boolean"));
  }
  static Streamed<bool> from_stream(StreamIn& in, Token t) {
    if (t == Token::Bool) return in.reader().bool_value();
    return std::unexpected(in.wrong_type(t, "a boolean"));
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Value to_value(bool b) { return Value(b); }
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

// Integers of every width share one reader: the literal, its range, and the name of the width.
struct IntRange {
  std::string_view name;
  int64_t min;
  uint64_t max;
};
// The value in range, or the reading error's text.
Read<uint64_t> read_int(const Value& v, IntRange r);
Streamed<uint64_t> stream_int(StreamIn& in, Token t, IntRange r);

template <class I>
  requires requires { IntName<I>::v; }
struct Codec<I> {
  using Raw = std::conditional_t<std::is_same_v<I, Usize>, uint64_t, I>;
  static constexpr IntRange range{IntName<I>::v, static_cast<int64_t>(std::numeric_limits<Raw>::min()),
                                  static_cast<uint64_t>(std::numeric_limits<Raw>::max())};
  static std::string expected() { return std::string(IntName<I>::v); }
  static Read<I> from_value(const Value& v) {
    auto r = read_int(v, range);
    if (!r) return std::unexpected(std::move(r.error()));
    return I(static_cast<Raw>(*r));
  }
  static Streamed<I> from_stream(StreamIn& in, Token t) {
    auto r = stream_int(in, t, range);
    if (!r) return std::unexpected(std::move(r.error()));
    return I(static_cast<Raw>(*r));
  }
  static void write(Writer& w, I x) {
    if constexpr (std::is_signed_v<Raw>) w.i64(static_cast<int64_t>(x));
    else w.u64(static_cast<uint64_t>(x));
  }
  static Value to_value(I x) {
    if constexpr (std::is_signed_v<Raw>) return Value(static_cast<long long>(x));
    else return Value(static_cast<unsigned long long>(static_cast<Raw>(x)));
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Read<double> from_value(const Value& v);
  static Streamed<double> from_stream(StreamIn& in, Token t);
  static void write(Writer& w, double d) { w.f64(d); }
  static Value to_value(double d) { return Value(d); }
};

// Any JSON value, null included.
template <>
struct Codec<Value> {
  static std::string expected() { return "any value"; }
  static Read<Value> from_value(const Value& v) { return v; }
  static Streamed<Value> from_stream(StreamIn& in, Token t) { return in.read_any(t); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static Read<std::optional<T>> from_value(const Value& v)
    requires ValueRead<T>
  {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::from_value(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static Streamed<std::optional<T>> from_stream(StreamIn& in, Token t)
    requires StreamRead<T>
  {
    if (t == Token::Null) return std::optional<T>{};
    auto r = Codec<T>::from_stream(in, t);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) Codec<T>::write(w, *o);
    else w.null();
  }
  static Value to_value(const std::optional<T>& o) { return o ? Codec<T>::to_value(*o) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Read<std::vector<T>> from_value(const Value& v)
    requires ValueRead<T>
  {
    const Array* a = v.get_array();
    if (!a) return std::unexpected(invalid_type(describe(v), "a sequence"));
    std::vector<T> out;
    out.reserve(a->size());
    for (const Value& e : *a) {
      auto r = Codec<T>::from_value(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Streamed<std::vector<T>> from_stream(StreamIn& in, Token t)
    requires StreamRead<T>
  {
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
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const T& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
};

// A set of texts: read from an array (repeats count once), written in byte order.
template <>
struct Codec<std::set<std::string>> {
  static std::string expected() { return "a sequence"; }
  static Read<std::set<std::string>> from_value(const Value& v);
  static Streamed<std::set<std::string>> from_stream(StreamIn& in, Token t);
  static void write(Writer& w, const std::set<std::string>& s);
  static Value to_value(const std::set<std::string>& s);
};

// A map from text to values: a JSON object; a repeated key in a file keeps the later entry.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static Read<std::map<std::string, T>> from_value(const Value& v)
    requires ValueRead<T>
  {
    const Object* o = v.get_object();
    if (!o) return std::unexpected(invalid_type(describe(v), "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, e] : *o) {
      auto r = Codec<T>::from_value(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace(k, std::move(*r));
    }
    return out;
  }
  static Streamed<std::map<std::string, T>> from_stream(StreamIn& in, Token t)
    requires StreamRead<T>
  {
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
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, e] : m) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static Value to_value(const std::map<std::string, T>& m) {
    Object o;
    for (const auto& [k, e] : m) o.emplace(k, Codec<T>::to_value(e));
    return Value(std::move(o));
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
  static Streamed<std::map<uint32_t, T>> from_stream(StreamIn& in, Token t)
    requires StreamRead<T>
  {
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
  static void write(Writer& w, const std::map<uint32_t, T>& m) {
    w.begin_object();
    for (const auto& [k, e] : m) {
      w.key(std::to_string(k));
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static Value to_value(const std::map<uint32_t, T>& m) {
    Object o;
    for (const auto& [k, e] : m) o.emplace(std::to_string(k), Codec<T>::to_value(e));
    return Value(std::move(o));
  }
};

// A pair of u32 given as a two-element array (a cell size in pixels).
template <>
struct Codec<std::array<uint32_t, 2>> {
  static std::string expected() { return "an array of length 2"; }
  static Read<std::array<uint32_t, 2>> from_value(const Value& v);
  static void write(Writer& w, const std::array<uint32_t, 2>& p);
  static Value to_value(const std::array<uint32_t, 2>& p);
};

// Enumerations read as their word, or as an object with exactly that one key and a null value.
Read<size_t> read_word(std::span<const std::string_view> words, const Value& v);
Streamed<size_t> stream_word(std::span<const std::string_view> words, StreamIn& in, Token t);

template <Name N>
struct Codec<View<N>> {
  static std::string expected() { return "any value"; }
  static Read<View<N>> from_value(const Value& v) { return View<N>{v}; }
  static void write(Writer& w, const View<N>& v) { w.value(v.value); }
  static Value to_value(const View<N>& v) { return v.value; }
};

template <WordEnum E>
struct Codec<E> {
  static std::string expected() { return "string or map"; }
  static Read<E> from_value(const Value& v) {
    auto i = read_word(declaration(Of<E>{}).words, v);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
  }
  static Streamed<E> from_stream(StreamIn& in, Token t) {
    auto i = stream_word(declaration(Of<E>{}).words, in, t);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
  }
  static void write(Writer& w, E e) { w.string(enum_word(e)); }
  static Value to_value(E e) { return Value(enum_word(e)); }
};

template <Declared R>
struct Codec<R> {
  static std::string expected() { return "struct " + std::string(record_of<R>().name); }
  static Read<R> from_value(const Value& v) { return read_record_value<R>(v); }
  static Streamed<R> from_stream(StreamIn& in, Token t) {
    R r{};
    if (auto e = read_stream(record_of<R>(), &r, in, t)) return std::unexpected(std::move(*e));
    return r;
  }
  static void write(Writer& w, const R& r) { write_fields(w, record_of<R>(), &r); }
  static Value to_value(const R& r) { return value_of(record_of<R>(), &r); }
};

// ---- Schemas of member types ----------------------------------------------------------------

template <class T>
struct SchemaOf;

Value int_schema(std::string_view format, std::optional<uint64_t> max, bool is_unsigned);

template <> struct SchemaOf<std::string> {
  static Value make(SchemaGen&) { return Value(Object{{"type", "string"}}); }
};
template <> struct SchemaOf<bool> {
  static Value make(SchemaGen&) { return Value(Object{{"type", "boolean"}}); }
};
template <> struct SchemaOf<uint8_t> { static Value make(SchemaGen&) { return int_schema("uint8", 255, true); } };
template <> struct SchemaOf<uint16_t> { static Value make(SchemaGen&) { return int_schema("uint16", 65535, true); } };
template <> struct SchemaOf<uint32_t> { static Value make(SchemaGen&) { return int_schema("uint32", {}, true); } };
template <> struct SchemaOf<uint64_t> { static Value make(SchemaGen&) { return int_schema("uint64", {}, true); } };
template <> struct SchemaOf<Usize> { static Value make(SchemaGen&) { return int_schema("uint", {}, true); } };
template <> struct SchemaOf<int32_t> { static Value make(SchemaGen&) { return int_schema("int32", {}, false); } };
template <> struct SchemaOf<int64_t> { static Value make(SchemaGen&) { return int_schema("int64", {}, false); } };
template <> struct SchemaOf<double> {
  static Value make(SchemaGen&) { return Value(Object{{"type", "number"}, {"format", "double"}}); }
};
template <> struct SchemaOf<Value> {
  static Value make(SchemaGen&) { return Value(true); }
};
template <class T> struct SchemaOf<std::optional<T>> {
  static Value make(SchemaGen& g) { return allow_null(SchemaOf<T>::make(g)); }
};
template <class T> struct SchemaOf<std::vector<T>> {
  static Value make(SchemaGen& g) { return Value(Object{{"type", "array"}, {"items", SchemaOf<T>::make(g)}}); }
};
template <> struct SchemaOf<std::set<std::string>> {
  static Value make(SchemaGen&) {
    return Value(Object{{"type", "array"}, {"items", Value(Object{{"type", "string"}})}, {"uniqueItems", true}});
  }
};
template <class T> struct SchemaOf<std::map<std::string, T>> {
  static Value make(SchemaGen& g) { return Value(Object{{"type", "object"}, {"additionalProperties", SchemaOf<T>::make(g)}}); }
};
template <class T> struct SchemaOf<std::map<uint32_t, T>> {
  static Value make(SchemaGen& g) {
    return Value(Object{{"type", "object"}, {"propertyNames", Value(Object{{"pattern", "^[0-9]+$"}})},
                        {"additionalProperties", SchemaOf<T>::make(g)}});
  }
};
template <> struct SchemaOf<std::array<uint32_t, 2>> {
  static Value make(SchemaGen&) {
    return Value(Object{{"type", "array"}, {"items", int_schema("uint32", {}, true)}, {"minItems", 2}, {"maxItems", 2}});
  }
};
template <Name N> struct SchemaOf<View<N>> {
  static Value make(SchemaGen& g) { return g.named(N.view()); }
};
template <WordEnum E> struct SchemaOf<E> {
  static Value make(SchemaGen& g) { return g.enumeration(declaration(Of<E>{}).name, declaration(Of<E>{}).words); }
};
template <Declared R> struct SchemaOf<R> {
  static Value make(SchemaGen& g) { return g.record(record_of<R>()); }
};

// ---- Operations of a member type --------------------------------------------------------------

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

namespace detail {
template <class T>
std::optional<std::string> op_from_value(void* dst, const Value& v) {
  auto r = Codec<T>::from_value(v);
  if (!r) return std::move(r.error());
  *static_cast<T*>(dst) = std::move(*r);
  return std::nullopt;
}
template <class T>
std::optional<ParseError> op_from_stream(void* dst, StreamIn& in, Token t) {
  auto r = Codec<T>::from_stream(in, t);
  if (!r) return std::move(r.error());
  *static_cast<T*>(dst) = std::move(*r);
  return std::nullopt;
}
template <class T>
void op_write(Writer& w, const void* src) {
  Codec<T>::write(w, *static_cast<const T*>(src));
}
template <class T>
Value op_to_value(const void* src) {
  return Codec<T>::to_value(*static_cast<const T*>(src));
}
template <class T>
bool op_omitted(Emit emit, const void* src) {
  return omitted(emit, *static_cast<const T*>(src));
}
}  // namespace detail

template <class T>
inline constexpr TypeOps type_ops{
    [] {
      if constexpr (ValueRead<T>) return &detail::op_from_value<T>;
      else return nullptr;
    }(),
    [] {
      if constexpr (StreamRead<T>) return &detail::op_from_stream<T>;
      else return nullptr;
    }(),
    &detail::op_write<T>,
    &detail::op_to_value<T>,
    &detail::op_omitted<T>,
    &SchemaOf<T>::make,
};

// ---- Declaring ----------------------------------------------------------------------------------

namespace detail {
template <class C, class T>
C class_of(T C::*);
template <class C, class T>
T type_of(T C::*);
}  // namespace detail

// One field: the member it reads and writes, and its facts.
template <auto M>
constexpr Field field(std::string_view key, Presence presence, Emit emit, std::string_view doc,
                      Shown shown = Shown::Public) {
  using C = decltype(detail::class_of(M));
  using T = decltype(detail::type_of(M));
  return Field{key, presence, emit, doc, shown, &type_ops<T>,
               [](void* r) -> void* { return &(static_cast<C*>(r)->*M); }};
}

// What a record's schema says beside its fields.
struct RecordExtras {
  std::string_view doc;
  std::optional<uint64_t> minimum;
  const Record& (*flatten)() = nullptr;
};

template <class R>
constexpr Record record(std::string_view name, std::span<const Field> fields, RecordExtras extras = {}) {
  return Record{name,
                fields,
                extras.doc,
                extras.minimum,
                extras.flatten,
                []() -> void* { return new R{}; },
                [](void* p) { delete static_cast<R*>(p); }};
}

template <class T>
Value SchemaGen::sub() {
  return SchemaOf<T>::make(*this);
}

}  // namespace zc::json
