// The reading and writing rules every declared record follows, shown once on a small record of
// this test's own: absent keys by presence, wrong types, integer ranges, the array form, enumeration
// words, positioned errors in files, and the omissions of both writers.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "json/record.hpp"

namespace zc::json {
namespace {

using P = Presence;
using E = Emit;

enum class Mood : uint8_t { Calm, Busy, Lost };
// The words stand in the order of the enumerators, so Mood::Lost (2) is written as the third word,
// lost. A new enumerator needs its word in the same place and a larger count.
constexpr Words<3> declaration(Of<Mood>) {
  return {"Mood", {"calm", "busy", "lost"}};
}

struct Part {
  std::string id;
  uint16_t n = 0;
  friend bool operator==(const Part&, const Part&) = default;
};
const Record& declaration(Of<Part>) {
  // The order here is the order of the written keys and of the positions in the array form, so
  // ["p",2] gives id p and n 2. NonZero leaves n out when it is 0, and Default restores that 0 on
  // reading.
  static constexpr Field fields[]{field<&Part::id>("id", P::Required, E::Always, ""),
                                  field<&Part::n>("n", P::Default, E::NonZero, "")};
  // Static, because the function returns a reference that has to stay valid after the call.
  static constexpr auto d = record<Part>("Part", fields);
  return d;
}

// The designated initializers used below must follow the order of these members, as C++ requires.
struct Sample {
  std::string name;
  std::optional<int32_t> count;
  bool flag = false;
  std::vector<Part> parts;
  std::optional<Mood> mood;
  uint64_t seen = 0;
  std::map<std::string, std::string> tags;
  friend bool operator==(const Sample&, const Sample&) = default;
};
const Record& declaration(Of<Sample>) {
  // count and mood are both Optional but differ in writing: an empty count is Always written, as
  // null, while an empty mood is left out by Some. seen is Private, so write_compact and
  // record_value keep it and public_value drops it.
  static constexpr Field fields[]{field<&Sample::name>("name", P::Required, E::Always, ""),
                                  field<&Sample::count>("count", P::Optional, E::Always, ""),
                                  field<&Sample::flag>("flag", P::Default, E::True, ""),
                                  field<&Sample::parts>("parts", P::Default, E::NotEmpty, ""),
                                  field<&Sample::mood>("mood", P::Optional, E::Some, ""),
                                  field<&Sample::seen>("seen", P::Default, E::Always, "", Shown::Private),
                                  field<&Sample::tags>("tags", P::Default, E::Always, "")};
  static constexpr auto d = record<Sample>("Sample", fields);
  return d;
}

// A cell size in pixels, as viewers report it.
struct Cell {
  // Null or an absent key leaves the optional empty; a pair that is present needs exactly two
  // elements.
  std::optional<std::array<uint32_t, 2>> cell;
  friend bool operator==(const Cell&, const Cell&) = default;
};
const Record& declaration(Of<Cell>) {
  static constexpr Field fields[]{field<&Cell::cell>("cell", P::Optional, E::Always, "")};
  static constexpr auto d = record<Cell>("Cell", fields);
  return d;
}

// Turns test text into a Value. The qualified json::parse is needed, since a bare parse would find
// this helper again. A failure is recorded with EXPECT because ASSERT returns without a value and
// cannot be used in a function that returns one; the caller then gets a default Value.
Value parse(std::string_view s) {
  auto v = json::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : Value();
}

// The record read from a value, written back in file form, or "!" and the message.
std::string by_value(std::string_view in) {
  // The text becomes a Value first, so by now repeated keys are merged, members are sorted and
  // positions in the text are gone.
  auto r = read_record_value<Sample>(parse(in));
  // A written record begins with a brace, so the leading ! cannot be mistaken for a result.
  return r ? write_compact(*r) : "!" + r.error();
}

// The same from the text of a file, with the error's position.
std::string by_file(std::string_view in) {
  // The reader sees the keys as they stand in the text, which lets it refuse a repeated field and
  // give a line and column.
  auto r = read_file_record<Sample>(in);
  return r ? write_compact(*r) : "!" + r.error().text();
}

// A Sample with just a name, as written. flag, parts and mood are absent because they hold false,
// no elements and no value, which their Emit rules leave out; count, seen and tags are Always and
// show their empty forms.
const char* kNone = R"({"name":"a","count":null,"seen":0,"tags":{}})";

TEST(RecordRead, ByValue) {
  // Members of a Value are sorted, so in {"tags":1,"count":"x"} the count error is met before
  // tags. An integer out of range is an invalid value, such as 2147483648 = 2^31 for i32; 1.0 is
  // an invalid type although it is whole. In the array form a missing element is filled in for
  // Default fields but not for Optional ones: ["a",null] gets past flag and parts, stops at mood,
  // index 4, and reports length 4. Five elements are enough, because seen and tags have defaults.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      // Presence: required, optional, default; unknown keys pass.
      {R"({"name":"a"})", kNone},
      {R"({"name":"a","other":[1,{"x":null}]})", kNone},
      {R"({})", "!missing field `name`"},
      {R"({"count":1})", "!missing field `name`"},
      {R"({"name":"a","count":null,"mood":null})", kNone},
      // The first error in key order wins over a missing field.
      {R"({"tags":1,"count":"x"})", "!invalid type: string \"x\", expected i32"},
      // Wrong types, as each kind names itself.
      {R"({"name":null})", "!invalid type: null, expected a string"},
      {R"({"name":"a","flag":1})", "!invalid type: integer `1`, expected a boolean"},
      {R"({"name":"a","parts":{}})", "!invalid type: map, expected a sequence"},
      {R"({"name":"a","tags":[]})", "!invalid type: sequence, expected a map"},
      {R"({"name":"a","tags":{"k":true}})", "!invalid type: boolean `true`, expected a string"},
      {R"({"name":"a","parts":[5]})", "!invalid type: integer `5`, expected struct Part"},
      {R"({"name":"a","parts":[{"n":1}]})", "!missing field `id`"},
      // Integers: range and kind.
      {R"({"name":"a","count":-2147483648})", R"({"name":"a","count":-2147483648,"seen":0,"tags":{}})"},
      {R"({"name":"a","count":2147483648})", "!invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"a","count":1.0})", "!invalid type: floating point `1.0`, expected i32"},
      {R"({"name":"a","seen":-1})", "!invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","seen":18446744073709551615})",
       R"({"name":"a","count":null,"seen":18446744073709551615,"tags":{}})"},
      {R"({"name":"a","parts":[{"id":"p","n":65536}]})", "!invalid value: integer `65536`, expected u16"},
      // Enumerations: the word, or a map of the word to null.
      {R"({"name":"a","mood":"busy"})", R"({"name":"a","count":null,"mood":"busy","seen":0,"tags":{}})"},
      {R"({"name":"a","mood":{"lost":null}})",
       R"({"name":"a","count":null,"mood":"lost","seen":0,"tags":{}})"},
      {R"({"name":"a","mood":"Busy"})", "!unknown variant `Busy`, expected one of `calm`, `busy`, `lost`"},
      {R"({"name":"a","mood":{"calm":0}})", "!invalid type: integer `0`, expected unit"},
      {R"({"name":"a","mood":{}})", "!invalid value: map, expected map with a single key"},
      {R"({"name":"a","mood":{"calm":null,"busy":null}})",
       "!invalid value: map, expected map with a single key"},
      {R"({"name":"a","mood":{"idle":null}})",
       "!unknown variant `idle`, expected one of `calm`, `busy`, `lost`"},
      {R"({"name":"a","mood":3})", "!invalid type: integer `3`, expected string or map"},
      // The array form: by position; a short array ends before the first default only.
      {R"(["a",null,false,[],null])", kNone},
      {R"(["a",7,true,[["p",2]],"calm",3,{"k":"v"}])",
       R"({"name":"a","count":7,"flag":true,"parts":[{"id":"p","n":2}],"mood":"calm","seen":3,"tags":{"k":"v"}})"},
      {R"(["a"])", "!invalid length 1, expected struct Sample with 7 elements"},
      {R"([])", "!invalid length 0, expected struct Sample with 7 elements"},
      {R"(["a",null])", "!invalid length 4, expected struct Sample with 7 elements"},
      {R"(["a",null,false,[],null,0,{},1])", "!invalid length 8, expected fewer elements in array"},
      {R"({"name":"a","parts":[["p"]]})",
       R"({"name":"a","count":null,"parts":[{"id":"p"}],"seen":0,"tags":{}})"},
      {R"({"name":"a","parts":[[]]})", "!invalid length 0, expected struct Part with 2 elements"},
      // Anything else is the wrong type for the record.
      {"5", "!invalid type: integer `5`, expected struct Sample"},
      {"null", "!invalid type: null, expected struct Sample"},
      {R"("x\"")", "!invalid type: string \"x\\\"\", expected struct Sample"},
  };
  for (auto& c : cases) EXPECT_EQ(by_value(c.in), c.out) << c.in;
}

// A repeated field is an error here, but a repeated key inside the tags map is not: the later
// value wins. A missing field is known only at the closing brace, byte 11 of {"count":1}.
TEST(RecordRead, FromFilesWithPositions) {
  // The column is the number of bytes read when the fault is seen. The second "name" key ends at
  // byte 18, and the number 2147483648 at byte 30. A container of the wrong type is refused before
  // its bracket is counted, so a brace that is byte 21 gives column 20. An eighth array element
  // stands at byte 30, where the closing bracket is due, and is called trailing characters; the
  // reading by value reports length 8 instead.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"name":"a"})", kNone},
      {" {\"name\":\"a\"} \n", kNone},
      {R"({"name":"a","name":"b"})", "!duplicate field `name` at line 1 column 18"},
      {R"({"count":1})", "!missing field `name` at line 1 column 11"},
      {R"({"name":"a","count":2147483648})",
       "!invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
      {R"({"name":"a","count":1.5})",
       "!invalid type: floating point `1.5`, expected i32 at line 1 column 23"},
      {"{\n\"name\":true}", "!invalid type: boolean `true`, expected a string at line 2 column 11"},
      // A container of the wrong type is reported at its opening bracket.
      {R"({"name":"a","parts":{"x":1}})", "!invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"name":"a","tags":[1]})", "!invalid type: sequence, expected a map at line 1 column 19"},
      {R"({"name":"a","mood":"busy"})", R"({"name":"a","count":null,"mood":"busy","seen":0,"tags":{}})"},
      {R"({"name":"a","mood":{"busy":null}})",
       R"({"name":"a","count":null,"mood":"busy","seen":0,"tags":{}})"},
      {R"({"name":"a","mood":"sad"})",
       "!unknown variant `sad`, expected one of `calm`, `busy`, `lost` at line 1 column 24"},
      {R"({"name":"a","mood":{"calm":1}})", "!invalid type: integer `1`, expected unit at line 1 column 28"},
      {R"({"name":"a","tags":{"k":"1","k":"2"}})", R"({"name":"a","count":null,"seen":0,"tags":{"k":"2"}})"},
      {R"(["a",null,false,[],null])", kNone},
      {R"(["a",null])", "!invalid length 4, expected struct Sample with 7 elements at line 1 column 10"},
      {R"(["a",null,false,[],null,0,{},1])", "!trailing characters at line 1 column 30"},
      {R"(["a",null,false,[],null,0,{},])", "!trailing comma at line 1 column 30"},
      {R"({"name":"a"} x)", "!trailing characters at line 1 column 14"},
      {"", "!EOF while parsing a value at line 1 column 0"},
      {"5", "!invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"(["a",null)", "!EOF while parsing a list at line 1 column 9"},
  };
  for (auto& c : cases) EXPECT_EQ(by_file(c.in), c.out) << c.in;
}

// A pair of u32 reads the same from a value and from a text (a frame's payload, a file).
TEST(RecordRead, ACellPairFromValuesAndFromText) {
  // The length is strict: [8] fails at the closing bracket, byte 11, and [8,16,1] at its third
  // element, byte 15. Both readers call the latter length 3, unlike an eighth element of Sample in
  // a file. 4294967295 is 2^32-1, the largest u32; the string "16" is not converted to a number.
  struct {
    const char* in;
    const char* by_value;
    // For an error this is the by_value message with the position added; for a successful read the
    // two texts are equal.
    const char* by_file;
  } cases[] = {
      {R"({"cell":[8,16]})", R"({"cell":[8,16]})", R"({"cell":[8,16]})"},
      {R"({"cell":[0,4294967295]})", R"({"cell":[0,4294967295]})", R"({"cell":[0,4294967295]})"},
      {R"({"cell":null})", R"({"cell":null})", R"({"cell":null})"},
      {R"({})", R"({"cell":null})", R"({"cell":null})"},
      {R"({"cell":[8]})", "!invalid length 1, expected an array of length 2",
       "!invalid length 1, expected an array of length 2 at line 1 column 11"},
      {R"({"cell":[]})", "!invalid length 0, expected an array of length 2",
       "!invalid length 0, expected an array of length 2 at line 1 column 10"},
      {R"({"cell":[8,16,1]})", "!invalid length 3, expected fewer elements in array",
       "!invalid length 3, expected fewer elements in array at line 1 column 15"},
      {R"({"cell":{}})", "!invalid type: map, expected an array of length 2",
       "!invalid type: map, expected an array of length 2 at line 1 column 8"},
      {R"({"cell":[8,-1]})", "!invalid value: integer `-1`, expected u32",
       "!invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"cell":[8,"16"]})", "!invalid type: string \"16\", expected u32",
       "!invalid type: string \"16\", expected u32 at line 1 column 15"},
  };
  for (auto& c : cases) {
    auto v = read_record_value<Cell>(parse(c.in));
    EXPECT_EQ(v ? write_compact(*v) : "!" + v.error(), c.by_value) << c.in;
    auto f = read_file_record<Cell>(c.in);
    EXPECT_EQ(f ? write_compact(*f) : "!" + f.error().text(), c.by_file) << c.in;
  }
}

TEST(RecordWrite, OmissionsOrderAndThePublicView) {
  // Members not named here take their defaults, so the next two lines show what is left out of an
  // almost empty record.
  Sample s{.name = "n"};
  EXPECT_EQ(write_compact(s), R"({"name":"n","count":null,"seen":0,"tags":{}})");
  // record_value builds a Value, whose sorted members put count before name, while write_compact
  // keeps the declared order.
  EXPECT_EQ(json::write(record_value(s)), R"({"count":null,"name":"n","seen":0,"tags":{}})");
  // Every member of the Sample differs from its default, so no field of it is omitted. Part p has
  // n 0, which NonZero does leave out. The tags are given as b, a and come out as a, b because
  // std::map sorts them.
  s = Sample{.name = "n",
             .count = -1,
             .flag = true,
             .parts = {{"p", 0}, {"q", 9}},
             .mood = Mood::Lost,
             .seen = 4,
             .tags = {{"b", "2"}, {"a", "1"}}};
  const char* file =
      R"({"name":"n","count":-1,"flag":true,"parts":[{"id":"p"},{"id":"q","n":9}],"mood":"lost","seen":4,"tags":{"a":"1","b":"2"}})";
  EXPECT_EQ(write_compact(s), file);
  EXPECT_EQ(
      json::write(record_value(s)),
      R"({"count":-1,"flag":true,"mood":"lost","name":"n","parts":[{"id":"p"},{"id":"q","n":9}],"seen":4,"tags":{"a":"1","b":"2"}})");
  // The public view drops seen, the one Private field, and keeps the rest.
  EXPECT_EQ(
      json::write(public_value(s)),
      R"({"count":-1,"flag":true,"mood":"lost","name":"n","parts":[{"id":"p"},{"id":"q","n":9}],"tags":{"a":"1","b":"2"}})");
  // What either writer leaves out reads back as the value it was left out for.
  auto back = read_file_record<Sample>(file);
  // Ends the test if reading failed, before *back is used.
  ASSERT_TRUE(back) << back.error().text();
  // This holds only if the omitted n of part p comes back as 0.
  EXPECT_EQ(*back, s);
  auto again = read_record_value<Sample>(record_value(s));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, s);
}

TEST(RecordWrite, PrettyFileForm) {
  // True selects the indented form. The omissions are those of the compact form: flag and mood are
  // absent, and n is written because 1 is not zero.
  Writer w(true);
  write_record(w, Sample{.name = "n", .parts = {{"p", 1}}});
  EXPECT_EQ(w.str(),
            "{\n  \"name\": \"n\",\n  \"count\": null,\n  \"parts\": [\n    {\n      \"id\": \"p\",\n"
            "      \"n\": 1\n    }\n  ],\n  \"seen\": 0,\n  \"tags\": {}\n}");
}

TEST(RecordTexts, MessagesAsTheReadersWordThem) {
  const std::string_view words[] = {"a", "b", "c"};
  // The wording follows the number of words: none, one, two joined by "or", and a list for three.
  // The spans cut the same array to the length wanted.
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", std::span(words, 1)), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", std::span(words, 2)), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", words), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(struct_with("One", 1), "struct One with 1 element");
  EXPECT_EQ(struct_with("Two", 2), "struct Two with 2 elements");
  // display_float spells out numbers for which format_float would use an exponent, so 1e21 is a 1
  // with 21 zeros. For 2^64 = 18446744073709551616 it takes the shortest digits that identify the
  // double, 18446744073709552, and pads them with zeros to the full length.
  struct {
    double d;
    const char* text;
  } floats[] = {{1.0, "1.0"},
                {1.5, "1.5"},
                {-1.0, "-1.0"},
                {0.1, "0.1"},
                {1e21, "1000000000000000000000.0"},
                {1.5e-7, "0.00000015"},
                {18446744073709551616.0, "18446744073709552000.0"},
                {0.0, "0.0"}};
  for (auto& f : floats) EXPECT_EQ(base::display_float(f.d), f.text);
  EXPECT_EQ(describe(Value("a\tb\x01")), "string \"a\\tb\\u{1}\"");
}

}  // namespace
}  // namespace zc::json
