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

// ---- Operations of member types ----------------------------------------------------------------
//
// `ops<T>` is the table of operations of a member type. Plain kinds have theirs compiled once
// (record.cpp); containers, integers, enumerations and records get a few small functions each,
// which call the operations of what they hold through its table.

template <class T>
inline constexpr const TypeOps* ops = nullptr;

template <class T>
bool omitted(Emit emit, const T& v) {
  switch (emit) {
    case Emit::Always:
      return false;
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
bool op_omitted(Emit emit, const void* src) {
  return omitted(emit, *static_cast<const T*>(src));
}
}  // namespace detail

// Plain kinds: their operations are compiled once, in record.cpp.
extern const TypeOps string_ops, bool_ops, f64_ops, any_ops, text_set_ops, cell_pair_ops;

template <>
inline constexpr const TypeOps* ops<std::string> = &string_ops;
template <>
inline constexpr const TypeOps* ops<bool> = &bool_ops;
template <>
inline constexpr const TypeOps* ops<double> = &f64_ops;
// Any JSON value, null included.
template <>
inline constexpr const TypeOps* ops<Value> = &any_ops;
// A set of texts: read from an array (repeats count once), written in byte order.
template <>
inline constexpr const TypeOps* ops<std::set<std::string>> = &text_set_ops;
// A pair of u32 given as a two-element array (a cell size in pixels).
template <>
inline constexpr const TypeOps* ops<std::array<uint32_t, 2>> = &cell_pair_ops;

// Integers of every width share one reader: the literal, its range, and the name of the width.
struct IntRange {
  std::string_view name;
  int64_t min;
  uint64_t max;
};
Read<uint64_t> read_int(const Value& v, IntRange r);
Streamed<uint64_t> stream_int(StreamIn& in, Token t, IntRange r);
Value int_schema(std::string_view format, std::optional<uint64_t> max, bool is_unsigned);

template <class I>
struct IntKind;
template <>
struct IntKind<uint8_t> {
  static constexpr std::string_view name = "u8", format = "uint8";
};
template <>
struct IntKind<uint16_t> {
  static constexpr std::string_view name = "u16", format = "uint16";
};
template <>
struct IntKind<uint32_t> {
  static constexpr std::string_view name = "u32", format = "uint32";
};
template <>
struct IntKind<uint64_t> {
  static constexpr std::string_view name = "u64", format = "uint64";
};
template <>
struct IntKind<int32_t> {
  static constexpr std::string_view name = "i32", format = "int32";
};
template <>
struct IntKind<int64_t> {
  static constexpr std::string_view name = "i64", format = "int64";
};
template <>
struct IntKind<Usize> {
  static constexpr std::string_view name = "usize", format = "uint";
};

namespace detail {
template <class I>
struct Int {
  using Raw = std::conditional_t<std::is_same_v<I, Usize>, uint64_t, I>;
  static constexpr IntRange range{IntKind<I>::name, static_cast<int64_t>(std::numeric_limits<Raw>::min()),
                                  static_cast<uint64_t>(std::numeric_limits<Raw>::max())};
  static std::optional<std::string> from_value(void* dst, const Value& v) {
    auto r = read_int(v, range);
    if (!r) return std::move(r.error());
    *static_cast<I*>(dst) = I(static_cast<Raw>(*r));
    return std::nullopt;
  }
  static std::optional<ParseError> from_stream(void* dst, StreamIn& in, Token t) {
    auto r = stream_int(in, t, range);
    if (!r) return std::move(r.error());
    *static_cast<I*>(dst) = I(static_cast<Raw>(*r));
    return std::nullopt;
  }
  static void write(Writer& w, const void* src) {
    if constexpr (std::is_signed_v<Raw>)
      w.i64(static_cast<int64_t>(*static_cast<const I*>(src)));
    else
      w.u64(static_cast<uint64_t>(*static_cast<const I*>(src)));
  }
  static Value to_value(const void* src) {
    if constexpr (std::is_signed_v<Raw>)
      return Value(static_cast<long long>(*static_cast<const I*>(src)));
    else
      return Value(static_cast<unsigned long long>(static_cast<Raw>(*static_cast<const I*>(src))));
  }
  static Value schema(SchemaGen&) {
    constexpr bool narrow = sizeof(Raw) < 4;
    return int_schema(IntKind<I>::format, narrow ? std::optional<uint64_t>(range.max) : std::nullopt,
                      std::is_unsigned_v<Raw>);
  }
  static constexpr TypeOps table{&from_value, &from_stream, &write, &to_value, &op_omitted<I>, &schema};
};
}  // namespace detail

template <class I>
requires requires {
  IntKind<I>::name;
}
inline constexpr const TypeOps* ops<I> = &detail::Int<I>::table;

// Enumerations read as their word, or as an object with exactly that one key and a null value.
Read<size_t> read_word(std::span<const std::string_view> words, const Value& v);
Streamed<size_t> stream_word(std::span<const std::string_view> words, StreamIn& in, Token t);
Value word_value(std::string_view word);

namespace detail {
template <class E>
struct Enum {
  static constexpr auto decl = declaration(Of<E>{});
  static std::optional<std::string> from_value(void* dst, const Value& v) {
    auto i = read_word(decl.words, v);
    if (!i) return std::move(i.error());
    *static_cast<E*>(dst) = static_cast<E>(*i);
    return std::nullopt;
  }
  static std::optional<ParseError> from_stream(void* dst, StreamIn& in, Token t) {
    auto i = stream_word(decl.words, in, t);
    if (!i) return std::move(i.error());
    *static_cast<E*>(dst) = static_cast<E>(*i);
    return std::nullopt;
  }
  static void write(Writer& w, const void* src) {
    w.string(decl.words[static_cast<size_t>(*static_cast<const E*>(src))]);
  }
  static Value to_value(const void* src) {
    return word_value(decl.words[static_cast<size_t>(*static_cast<const E*>(src))]);
  }
  static Value schema(SchemaGen& g) {
    if constexpr (decl.schema == WordSchema::Choice)
      return g.enumeration(decl.name, decl.words);
    else
      return Value(Object{{"type", "string"}});
  }
  static constexpr TypeOps table{&from_value, &from_stream, &write, &to_value, &op_omitted<E>, &schema};
};
}  // namespace detail

template <WordEnum E>
inline constexpr const TypeOps* ops<E> = &detail::Enum<E>::table;

// A value made elsewhere: read as any value, written as it is.
namespace detail {
template <Name N>
struct Made {
  static std::optional<std::string> from_value(void* dst, const Value& v) {
    static_cast<View<N>*>(dst)->value = v;
    return std::nullopt;
  }
  static void write(Writer& w, const void* src) { w.value(static_cast<const View<N>*>(src)->value); }
  static Value to_value(const void* src) { return static_cast<const View<N>*>(src)->value; }
  static Value schema(SchemaGen& g) { return g.named(N.view()); }
  static constexpr TypeOps table{&from_value, nullptr, &write, &to_value, &op_omitted<View<N>>, &schema};
};
}  // namespace detail

template <Name N>
inline constexpr const TypeOps* ops<View<N>> = &detail::Made<N>::table;

// Records: through their declarations.
namespace detail {
template <class R>
struct Rec {
  static std::optional<std::string> from_value(void* dst, const Value& v) {
    return read_value(record_of<R>(), dst, v);
  }
  static std::optional<ParseError> from_stream(void* dst, StreamIn& in, Token t) {
    return read_stream(record_of<R>(), dst, in, t);
  }
  static void write(Writer& w, const void* src) { write_fields(w, record_of<R>(), src); }
  static Value to_value(const void* src) { return value_of(record_of<R>(), src); }
  static Value schema(SchemaGen& g) { return g.record(record_of<R>()); }
  static constexpr TypeOps table{&from_value, &from_stream, &write, &to_value, &op_omitted<R>, &schema};
};
}  // namespace detail

template <Declared R>
inline constexpr const TypeOps* ops<R> = &detail::Rec<R>::table;

// Containers: one loop each over the operations of what they hold.
namespace detail {

// The schemas of an array of items, and of an object of values (keys of decimal digits).
Value array_schema(Value items);
Value map_schema(Value values, bool numeric_keys);

// Reads into a value of a member type; a type that is never read that way (a view made
// elsewhere, ids from values) refuses it as a wrong type.
std::optional<std::string> value_into(const TypeOps& o, void* dst, const Value& v);
std::optional<ParseError> stream_into(const TypeOps& o, void* dst, StreamIn& in, Token t);

template <class T>
struct Opt {
  using O = std::optional<T>;
  static constexpr const TypeOps& in = *ops<T>;
  static std::optional<std::string> from_value(void* dst, const Value& v) {
    O& o = *static_cast<O*>(dst);
    if (v.is_null()) {
      o.reset();
      return std::nullopt;
    }
    return value_into(in, &o.emplace(), v);
  }
  static std::optional<ParseError> from_stream(void* dst, StreamIn& in_, Token t) {
    O& o = *static_cast<O*>(dst);
    if (t == Token::Null) {
      o.reset();
      return std::nullopt;
    }
    return stream_into(in, &o.emplace(), in_, t);
  }
  static void write(Writer& w, const void* src) {
    const O& o = *static_cast<const O*>(src);
    if (o)
      in.write(w, &*o);
    else
      w.null();
  }
  static Value to_value(const void* src) {
    const O& o = *static_cast<const O*>(src);
    return o ? in.to_value(&*o) : Value();
  }
  static Value schema(SchemaGen& g) { return allow_null(in.schema(g)); }
  static constexpr TypeOps table{&from_value, &from_stream, &write, &to_value, &op_omitted<O>, &schema};
};

// The loops of sequences and maps, over a view of the container.
struct SeqView {
  const TypeOps& in;
  void* (*add)(void* seq);
  size_t (*size)(const void* seq);
  const void* (*at)(const void* seq, size_t i);
};
std::optional<std::string> seq_from_value(const SeqView& s, void* dst, const Value& v);
std::optional<ParseError> seq_from_stream(const SeqView& s, void* dst, StreamIn& in, Token t);
void seq_write(const SeqView& s, Writer& w, const void* src);
Value seq_to_value(const SeqView& s, const void* src);

template <class T>
struct Seq {
  using V = std::vector<T>;
  static constexpr const TypeOps& in = *ops<T>;
  static void* add(void* seq) { return &static_cast<V*>(seq)->emplace_back(); }
  static size_t size(const void* seq) { return static_cast<const V*>(seq)->size(); }
  static const void* at(const void* seq, size_t i) { return &(*static_cast<const V*>(seq))[i]; }
  static constexpr SeqView view{in, &add, &size, &at};
  static std::optional<std::string> from_value(void* dst, const Value& v) {
    static_cast<V*>(dst)->clear();
    return seq_from_value(view, dst, v);
  }
  static std::optional<ParseError> from_stream(void* dst, StreamIn& in_, Token t) {
    static_cast<V*>(dst)->clear();
    return seq_from_stream(view, dst, in_, t);
  }
  static void write(Writer& w, const void* src) { seq_write(view, w, src); }
  static Value to_value(const void* src) { return seq_to_value(view, src); }
  static Value schema(SchemaGen& g) { return array_schema(in.schema(g)); }
  static constexpr TypeOps table{&from_value, &from_stream, &write, &to_value, &op_omitted<V>, &schema};
};

struct MapView {
  const TypeOps& in;
  void* (*slot)(void* map, std::string key);  // a fresh entry for the key, replacing any
  // Calls f(ctx, key, value) for each entry in key order.
  void (*each)(const void* map, void (*f)(void* ctx, std::string_view key, const void* value), void* ctx);
};
std::optional<std::string> map_from_value(const MapView& m, void* dst, const Value& v);
std::optional<ParseError> map_from_stream(const MapView& m, void* dst, StreamIn& in, Token t);
void map_write(const MapView& m, Writer& w, const void* src);
Value map_to_value(const MapView& m, const void* src);

// A map from text to values: a JSON object; a repeated key in a file keeps the later entry. The
// same for maps looked up by any text (`std::less<>`).
template <class T, class Less = std::less<std::string>>
struct TextKeyed {
  using M = std::map<std::string, T, Less>;
  static constexpr const TypeOps& in = *ops<T>;
  static void* slot(void* map, std::string key) {
    return &static_cast<M*>(map)->insert_or_assign(std::move(key), T{}).first->second;
  }
  static void each(const void* map, void (*f)(void*, std::string_view, const void*), void* ctx) {
    for (const auto& [k, e] : *static_cast<const M*>(map)) f(ctx, k, &e);
  }
  static constexpr MapView view{in, &slot, &each};
  static std::optional<std::string> from_value(void* dst, const Value& v) {
    static_cast<M*>(dst)->clear();
    return map_from_value(view, dst, v);
  }
  static std::optional<ParseError> from_stream(void* dst, StreamIn& in_, Token t) {
    static_cast<M*>(dst)->clear();
    return map_from_stream(view, dst, in_, t);
  }
  static void write(Writer& w, const void* src) { map_write(view, w, src); }
  static Value to_value(const void* src) { return map_to_value(view, src); }
  static Value schema(SchemaGen& g) { return map_schema(in.schema(g), false); }
  static constexpr TypeOps table{&from_value, &from_stream, &write, &to_value, &op_omitted<M>, &schema};
};

// A map keyed by u32 ids: in JSON an object whose keys hold the id's decimal digits, written in
// ascending numeric order; read from files only. A file may repeat an id; the later entry counts.
struct IdMapView {
  const TypeOps& in;
  void* (*slot)(void* map, uint32_t id);
};
std::optional<ParseError> id_map_from_stream(const IdMapView& m, void* dst, StreamIn& in, Token t);

template <class T>
struct IdKeyed {
  using M = std::map<uint32_t, T>;
  static constexpr const TypeOps& in = *ops<T>;
  static void* slot(void* map, uint32_t id) {
    return &static_cast<M*>(map)->insert_or_assign(id, T{}).first->second;
  }
  static constexpr IdMapView view{in, &slot};
  static std::optional<ParseError> from_stream(void* dst, StreamIn& in_, Token t) {
    static_cast<M*>(dst)->clear();
    return id_map_from_stream(view, dst, in_, t);
  }
  static void write(Writer& w, const void* src) {
    w.begin_object();
    for (const auto& [k, e] : *static_cast<const M*>(src)) {
      w.key(std::to_string(k));
      in.write(w, &e);
    }
    w.end_object();
  }
  static Value to_value(const void* src) {
    Object o;
    for (const auto& [k, e] : *static_cast<const M*>(src)) o.emplace(std::to_string(k), in.to_value(&e));
    return Value(std::move(o));
  }
  static Value schema(SchemaGen& g) { return map_schema(in.schema(g), true); }
  static constexpr TypeOps table{nullptr, &from_stream, &write, &to_value, &op_omitted<M>, &schema};
};

}  // namespace detail

template <class T>
inline constexpr const TypeOps* ops<std::optional<T>> = &detail::Opt<T>::table;
template <class T>
inline constexpr const TypeOps* ops<std::vector<T>> = &detail::Seq<T>::table;
template <class T>
inline constexpr const TypeOps* ops<std::map<std::string, T>> = &detail::TextKeyed<T>::table;
template <class T>
inline constexpr const TypeOps* ops<std::map<std::string, T, std::less<>>> = &detail::TextKeyed<T, std::less<>>::table;
template <class T>
inline constexpr const TypeOps* ops<std::map<uint32_t, T>> = &detail::IdKeyed<T>::table;

// A whole text as one value of a member type (a state file that is not a record): the value,
// then nothing but blanks.
std::optional<ParseError> read_text_as(const TypeOps& o, void* dst, std::string_view text);

template <class T>
Streamed<T> read_text_of(std::string_view text) {
  T v{};
  if (auto e = read_text_as(*ops<T>, &v, text)) return std::unexpected(std::move(*e));
  return v;
}

template <class T>
void write_of(Writer& w, const T& v) {
  ops<T>->write(w, &v);
}

template <class T>
Value SchemaGen::sub() {
  return ops<T>->schema(*this);
}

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
  return Field{
      key, presence, emit, doc, shown, ops<T>, [](void* r) -> void* { return &(static_cast<C*>(r)->*M); }};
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

}  // namespace zc::json
