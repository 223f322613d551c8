// One declaration per record: each record lists its fields once (key, member, how an absent key
// reads, when the key is written, whether the public view shows it, documentation), and the
// readers, writers and the schema all work from that list, so they cannot drift apart.
//
// A declaration is a table of field facts, made once in the translation unit that defines it and
// found by argument-dependent lookup: next to a record `X` in its own namespace,
//
//   const json::Record& declaration(json::Of<X>);   // in the header, beside X
//
// and in one source file the table itself (see json/codec.hpp for `field` and `record`). Everything
// below reads and writes through that table, so including a record's header instantiates nothing
// but a few one-line wrappers. Enumerations are declared the same way, by a constexpr function
// returning their words (`json::Words`).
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
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json.hpp"

namespace zc::json {

// ---- Message texts --------------------------------------------------------------------------

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(uint64_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a` or `b`" (one word: "expected `a`"; three or more:
// "expected one of `a`, `b`, `c`").
std::string unknown_variant(std::string_view got, std::span<const std::string_view> words);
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
// Whether the public view of a record (and its schema) shows the field; private fields are
// still read and written in the record's own files.
enum class Shown : uint8_t { Public, Private };

// The tag that finds a declaration: `declaration(Of<X>{})`.
template <class T>
struct Of {};

template <class T>
using Read = std::expected<T, std::string>;
template <class T>
using Streamed = std::expected<T, ParseError>;

class StreamIn;
class SchemaGen;

// What the machinery can do with one member type, by pointer to a value of that type. The
// readers read into a value that starts as the type's default. A type that is never read one way
// (a view made elsewhere from files, ids from values) has no reader for it.
struct TypeOps {
  std::optional<std::string> (*from_value)(void* dst, const Value& v);
  std::optional<ParseError> (*from_stream)(void* dst, StreamIn& in, Reader::Token t);
  void (*write)(Writer& w, const void* src);
  Value (*to_value)(const void* src);
  bool (*omitted)(Emit emit, const void* src);
  Value (*schema)(SchemaGen& g);
};

// One field's facts.
struct Field {
  std::string_view key;
  Presence presence;
  Emit emit;
  std::string_view doc;
  Shown shown;
  const TypeOps* ops;
  void* (*member)(void* record);  // the member inside a record of the declaring type

  const void* in(const void* record) const { return member(const_cast<void*>(record)); }
};

// One record's facts: its name in texts, its fields in declared order, and what the schema says
// beside them.
struct Record {
  std::string_view name;
  std::span<const Field> fields;
  std::string_view doc;                  // the record's own description, if any
  std::optional<uint64_t> minimum;       // a floor for every number in the schema
  const Record& (*flatten)() = nullptr;  // a record whose keys stand beside these in JSON
  void* (*make)() = nullptr;             // a default record, for the defaults in the schema
  void (*destroy)(void*) = nullptr;

  // The index of the field with this key.
  std::optional<size_t> find(std::string_view key) const;
};

// The declaration of a record type, found by argument-dependent lookup.
template <class R>
concept Declared = requires {
  { declaration(Of<R>{}) } -> std::same_as<const Record&>;
};

template <Declared R>
const Record& record_of() {
  return declaration(Of<R>{});
}

// How an enumeration shows in the schema: a plain string whose words the field's description
// names (the words a result reports), or a definition of its own that lists its words (a choice
// the caller makes).
enum class WordSchema : uint8_t { Text, Choice };

// An enumeration's declaration: its name in the schema and its words, in the order of its values.
template <size_t N>
struct Words {
  std::string_view name;
  std::array<std::string_view, N> words;
  WordSchema schema = WordSchema::Text;
};

template <class E>
concept WordEnum = std::is_enum_v<E> && requires {
  declaration(Of<E>{}).words;
};

template <WordEnum E>
constexpr std::string_view enum_word(E e) {
  return declaration(Of<E>{}).words[static_cast<size_t>(e)];
}

// An unsigned size, shown as "usize" in error texts (counts of lines, offsets).
struct Usize {
  uint64_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(uint64_t v) : value(v) {}
  constexpr operator uint64_t() const { return value; }
  friend constexpr bool operator==(Usize a, Usize b) { return a.value == b.value; }
};

// A value made elsewhere and written as it is (a view another layer builds); its schema is the
// definition of that name, which whoever makes the whole schema provides (`SchemaGen::provide`).
template <size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Name N>
struct View {
  Value value;
  friend bool operator==(const View&, const View&) = default;
};

// ---- The record operations, once for every record ------------------------------------------

// The value reader: an object by key (members in byte order, the first error wins, then the
// first missing required field), or an array by position. `record` starts as a default record.
std::optional<std::string> read_value(const Record& d, void* record, const Value& v);
// The stream reader: an object by key (a repeated key is an error), or an array.
std::optional<ParseError> read_stream(const Record& d, void* record, StreamIn& in, Reader::Token t);
// A whole text as one record (a state file): the value, then nothing but blanks.
std::optional<ParseError> read_text(const Record& d, void* record, std::string_view text);
// File form: keys in declared order, with each field's omissions.
void write_fields(Writer& w, const Record& d, const void* record);
// Value form: the same members in a value whose keys sort by byte order; `only_public` leaves
// out the private fields.
Value value_of(const Record& d, const void* record, bool only_public = false);

template <Declared R>
Read<R> read_record_value(const Value& v) {
  R r{};
  if (auto e = read_value(record_of<R>(), &r, v)) return std::unexpected(std::move(*e));
  return r;
}

template <Declared R>
Streamed<R> read_file_record(std::string_view text) {
  R r{};
  if (auto e = read_text(record_of<R>(), &r, text)) return std::unexpected(std::move(*e));
  return r;
}

template <Declared R>
void write_record(Writer& w, const R& r) {
  write_fields(w, record_of<R>(), &r);
}

template <Declared R>
std::string write_compact(const R& r) {
  Writer w;
  write_fields(w, record_of<R>(), &r);
  return w.take();
}

template <Declared R>
Value record_value(const R& r) {
  return value_of(record_of<R>(), &r);
}

// The record as results and events show it: without its private fields.
template <Declared R>
Value public_value(const R& r) {
  return value_of(record_of<R>(), &r, true);
}

}  // namespace zc::json
