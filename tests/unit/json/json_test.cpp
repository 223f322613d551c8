/*
 * Checks the JSON library from outside: parsing text into a Value, writing values back compactly
 * or indented, and reading token by token. The parser tests compare whole error texts, so wording,
 * line and column are pinned together, and the tests after them pin what a successful parse holds.
 * The writer tests fix key order, escaping and float text, and a seeded random test joins both
 * directions by parsing what was written. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "json/json.hpp"

using zc::json::Value;

namespace {

struct ErrorCase {
  std::string input;
  std::string text;
};

TEST(JsonParse, ErrorsNameTheFaultAndItsPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e999", "number out of range at line 1 column 6"},
      {"1.5e+400", "number out of range at line 1 column 8"},
      // Too large without an exponent, or with a negative one that does not bring it into range.
      {"[1" + std::string(309, '0') + "]", "number out of range at line 1 column 311"},
      {"1" + std::string(310, '0') + "e-1", "number out of range at line 1 column 314"},
      // A \u escape cut short by the end of the text is the end of the string.
      {"\"\\u1", "EOF while parsing a string at line 1 column 4"},
      {"\"\\uzz", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\\u12", "EOF while parsing a string at line 1 column 11"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{\n  \"a\": [1,\n  2,]\n}", "trailing comma at line 3 column 5"},
  };
  for (const auto& c : cases) {
    auto r = zc::json::parse(c.input);
    // Stops the test if the input parsed, because error() below has a meaning only after a
    // failure.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.text) << "input: " << c.input;
  }
}

TEST(JsonParse, NestingIsBounded) {
  // 127 open brackets are the deepest nesting accepted. The 128th is refused as soon as it is
  // read, which is why the error below stands at column 128 and not at the end of the 256-byte
  // text.
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(zc::json::parse(ok).has_value());
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto r = zc::json::parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way without exhausting the stack.
  auto r2 = zc::json::parse(std::string(1'000'000, '['));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message, "recursion limit exceeded");
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // The form and size of the literal choose the kind: without a sign UInt up to 2^64-1, with a
  // minus Int down to -2^63, and one step past either limit Float. A fraction or an exponent makes
  // a Float even of a whole number such as 1e2. A magnitude too small for a double is accepted and
  // becomes zero, unlike 1e999, which is an error.
  struct Case {
    std::string in;
    zc::json::Type type;
  } cases[] = {
      {"0", zc::json::Type::UInt},
      {"18446744073709551615", zc::json::Type::UInt},
      {"-1", zc::json::Type::Int},
      {"-9223372036854775808", zc::json::Type::Int},
      {"18446744073709551616", zc::json::Type::Float},
      {"-9223372036854775809", zc::json::Type::Float},
      {"1.0", zc::json::Type::Float},
      {"1e2", zc::json::Type::Float},
      {"1e-400", zc::json::Type::Float},
      {"0." + std::string(400, '0') + "1", zc::json::Type::Float},
      {"1e-99999999999999999999", zc::json::Type::Float},
      {"0e99999", zc::json::Type::Float},
      {"-0", zc::json::Type::Float},
      {"-0e0", zc::json::Type::Float},
      {"0", zc::json::Type::UInt},
  };
  for (auto& c : cases) {
    auto v = zc::json::parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->type(), c.type) << c.in;
  }
  EXPECT_EQ(*zc::json::parse("18446744073709551615")->get_u64(), 18446744073709551615ull);
  // The value is above 2^63-1, so the signed getter returns nothing instead of wrapping round to
  // -1.
  EXPECT_FALSE(zc::json::parse("18446744073709551615")->get_i64().has_value());
  EXPECT_EQ(*zc::json::parse("-5")->get_i64(), -5);
  EXPECT_FALSE(zc::json::parse("-5")->get_u64().has_value());
  // "-0" is the float -0.0, so it is no unsigned integer and is written back with its sign.
  EXPECT_FALSE(zc::json::parse("-0")->get_u64().has_value());
  // The sign is checked in the text because -0.0 == 0.0 holds and would hide its loss.
  EXPECT_EQ(zc::json::write(*zc::json::parse("[-0]")), "[-0.0]");
  EXPECT_EQ(zc::json::write(*zc::json::parse("1e-400")), "0.0");
  EXPECT_EQ(zc::json::write(*zc::json::parse("-1e-400")), "-0.0");
}

TEST(JsonParse, StringsUnescape) {
  auto v = zc::json::parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\ud83d\ude00", "é"])");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(a[2].as_string(), "\xc3\xa9");
}

TEST(JsonParse, LaterDuplicateKeyWins) {
  auto v = zc::json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->find("a")->get_u64(), 2u);
}

// Members arriving in ascending order are appended without a search; every other order, and a
// duplicate of the last key or of an earlier one, must give the same object as a sorted insert.
TEST(JsonParse, ObjectMembersInAnyOrderEndUpSortedWithLaterDuplicatesWinning) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Keys compare as bytes, so the empty key comes first and B (0x42) precedes b (0x62). The last
  // case has nested objects out of order too, so sorting just the outermost one would fail it.
  const Case cases[] = {
      {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
      {R"({"c":3,"b":2,"a":1})", R"({"a":1,"b":2,"c":3})"},
      {R"({"b":2,"a":1,"c":3,"ab":4})", R"({"a":1,"ab":4,"b":2,"c":3})"},
      {R"({"a":1,"b":2,"b":5})", R"({"a":1,"b":5})"},
      {R"({"a":1,"b":2,"a":7,"c":3})", R"({"a":7,"b":2,"c":3})"},
      {R"({"b":1,"":2,"B":3})", R"({"":2,"B":3,"b":1})"},
      {R"({"x":{"b":1,"a":2},"a":{"a":1,"a":2},"m":[{"z":1,"y":2}]})",
       R"({"a":{"a":2},"m":[{"y":2,"z":1}],"x":{"a":2,"b":1}})"},
  };
  for (const Case& c : cases) {
    auto v = zc::json::parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(zc::json::write(*v), c.out) << c.in;
    for (const auto& [key, member] : v->as_object()) {
      const Value* found = v->find(key);
      ASSERT_NE(found, nullptr) << c.in << " key " << key;
      // Comparing addresses shows that find lands on the stored member itself; it would fail if
      // the search and the storage order disagreed.
      EXPECT_EQ(found, &member) << c.in << " key " << key;
    }
  }
}

TEST(JsonWrite, ObjectsAreWrittenInByteOrderOfKeys) {
  // The expected order is Z (0x5a), the lower-case names, then the key whose first byte is 0xc3.
  // Comparing bytes as signed chars would put that key first.
  Value v = Value::object();
  v.set("turn", 3);
  v.set("status", "idle");
  v.set("Z", true);
  v.set("\xc3\xa9", nullptr);
  v.set("a", Value::array());
  EXPECT_EQ(zc::json::write(v), "{\"Z\":true,\"a\":[],\"status\":\"idle\",\"turn\":3,\"\xc3\xa9\":null}");
}

TEST(JsonWrite, EscapesControlCharactersOnly) {
  // The length 14 counts both bytes of the last character. Quote and backslash are escaped as well
  // as the control characters; 0x7f, the slash and the bytes above it pass through unchanged.
  EXPECT_EQ(zc::json::quoted(std::string("a\"\\\n\r\t\b\f\x01\x1f\x7f/\xc3\xa9", 14)),
            "\"a\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/\xc3\xa9\"");
}

TEST(JsonWrite, FloatsUseShortestRoundTripText) {
  // In these cases plain digits serve from 0.00001 up to 1e15, and 1e-6 and 1e16 take an exponent.
  // A whole number keeps .0 so that it parses as a Float again. JSON has no text for NaN or
  // infinity, so they become null.
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},       {-2.5, "-2.5"},       {1e21, "1e21"},
      {1.5e-7, "1.5e-7"}, {1e16, "1e16"},     {1e15, "1000000000000000.0"},
      {123.456, "123.456"}, {0.00001, "0.00001"}, {1e-6, "1e-6"}, {0.0, "0.0"},
      {NAN, "null"},      {INFINITY, "null"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (auto& c : cases) EXPECT_EQ(zc::json::format_float(c.d), c.text) << c.text;
}

TEST(JsonWrite, PrettyIndentsByTwo) {
  auto v = zc::json::parse(R"({"b":[1,{"c":[]}],"a":{}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(zc::json::write_pretty(*v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ]\n}");
}

TEST(JsonWrite, WriterKeepsDeclaredOrder) {
  // Unlike a Value, the Writer emits keys in the order of the calls and puts the commas in itself.
  // A key call comes right before its value, and begin and end calls have to pair up.
  zc::json::Writer w;
  w.begin_object();
  w.key("next_id");
  w.u64(1);
  w.key("holder");
  w.null();
  w.key("terminals");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.str(), R"({"next_id":1,"holder":null,"terminals":{}})");
}

TEST(JsonRoundTrip, RandomValuesSurviveWriteAndParse) {
  std::mt19937_64 rng(42);
  std::function<Value(int)> gen = [&](int depth) -> Value {
    // Beyond depth 3 the two container cases are out of reach, which ends the recursion: depth 4
    // holds leaves alone.
    switch (rng() % (depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      // A non-negative number is written without a sign and parses as UInt, so the comparison
      // below has to hold between a value made from a signed integer and one read as unsigned.
      case 2: return static_cast<long long>(rng());
      case 3: return static_cast<unsigned long long>(rng());
      // The exponent runs from -40 to 39, so the result is finite; NaN or infinity would be
      // written as null and fail the comparison.
      case 4: return std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 80) - 40);
      case 5: {
        std::string s;
        // Bytes stay below 0x80, so the string is valid UTF-8 in whatever order they fall, while
        // NUL and other control characters still exercise the escapes.
        for (int i = rng() % 12; i > 0; --i) s.push_back(static_cast<char>(rng() % 0x80));
        return s;
      }
      case 6: {
        Value a = Value::array();
        for (int i = rng() % 5; i > 0; --i) a.push(gen(depth + 1));
        return a;
      }
      default: {
        Value o = Value::object();
        for (int i = rng() % 5; i > 0; --i) o.set(std::to_string(rng() % 100), gen(depth + 1));
        return o;
      }
    }
  };
  for (int i = 0; i < 500; ++i) {
    Value v = gen(0);
    for (bool pretty : {false, true}) {
      auto text = pretty ? zc::json::write_pretty(v) : zc::json::write(v);
      auto back = zc::json::parse(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_TRUE(*back == v) << text;
    }
  }
}

TEST(JsonReader, ReportsPositionsForTypedReaders) {
  zc::json::Reader r("{\n  \"a\": \"x\"}");
  ASSERT_EQ(*r.next(), zc::json::Reader::Token::BeginObject);
  ASSERT_EQ(*r.next(), zc::json::Reader::Token::Key);
  EXPECT_EQ(r.string(), "a");
  ASSERT_EQ(*r.next(), zc::json::Reader::Token::String);
  EXPECT_EQ(r.error_here("invalid type").text(), "invalid type at line 2 column 10");
  ASSERT_EQ(*r.next(), zc::json::Reader::Token::EndObject);
  ASSERT_EQ(*r.next(), zc::json::Reader::Token::End);
}

}  // namespace
