// JSON values, a pull reader with positioned errors, and compact and pretty writers.
//
// Objects keep their keys in ascending byte order (free values on the wire are written that way);
// records that must keep a declared key order are written through `Writer` directly.
// Integers keep their kind: non-negative literals read as u64, negative ones as i64, anything with a
// fraction or exponent (or too large for 64 bits) as f64.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zc::json {

// Before the aliases of the same names, so that the enumerators shadow nothing.
enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  bool is_float() const { return type() == Type::Float; }
  // An integer literal of either sign.
  bool is_integer() const { return type() == Type::Int || type() == Type::UInt; }
  bool is_number() const { return is_integer() || is_float(); }

  // Unchecked accessors: the caller has tested the type.
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Checked numeric views: empty when the value is not a number that fits.
  std::optional<int64_t> get_i64() const;
  std::optional<uint64_t> get_u64() const;
  // Any number as f64 (integers convert).
  std::optional<double> get_f64() const;
  const std::string* get_string() const { return std::get_if<std::string>(&v_); }
  const Array* get_array() const { return std::get_if<Array>(&v_); }
  const Object* get_object() const { return std::get_if<Object>(&v_); }

  // Object member lookup; null when this is not an object or the key is absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces a member; turns a null value into an object first.
  Value& set(std::string key, Value v);
  // Appends to an array; turns a null value into an array first.
  Value& push(Value v);

  // Deep equality; integers compare by numeric value across i64/u64, never equal to a float.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// A reader error: the message in the words of the usual Rust JSON reader, and where it happened.
// Line is 1 + the line feeds before the position; column is the bytes since the last line feed.
struct ParseError {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

// Nesting deeper than 127 containers is refused ("recursion limit exceeded").
inline constexpr size_t kMaxDepth = 128;

// A pull reader over one JSON text. `next()` yields the tokens of the document in order and checks
// its grammar (commas, colons, nesting up to kMaxDepth). After the last token of the top value it
// yields `End`, or an error "trailing characters" when anything but white space follows.
class Reader {
 public:
  enum class Token { BeginObject, EndObject, BeginArray, EndArray, Key, String, Int, UInt, Float, Bool, Null, End };

  explicit Reader(std::string_view text);

  std::expected<Token, ParseError> next();

  // The text of the last Key or String token (unescaped UTF-8).
  const std::string& string() const { return str_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  bool bool_value() const { return b_; }

  // Reads one whole value (the next token starts it) into a Value.
  std::expected<Value, ParseError> read_value();
  // Skips one whole value.
  std::expected<void, ParseError> skip_value();

  // Bytes consumed so far.
  size_t offset() const { return pos_; }
  // An error positioned at the bytes consumed so far (after the last token), for errors a typed
  // reader finds in a value it has just read (a wrong type, a missing field, a duplicate key).
  ParseError error_here(std::string message) const;
  // The position of an arbitrary byte offset.
  ParseError error_at(size_t offset, std::string message) const;

 private:
  enum class Ctx : uint8_t { ObjectFirst, ObjectNext, ArrayFirst, ArrayNext };
  std::expected<Token, ParseError> value_token(char c);
  std::expected<Token, ParseError> string_token(Token kind);
  std::expected<Token, ParseError> number_token();
  std::expected<Token, ParseError> ident(std::string_view rest, Token t);
  void skip_ws();
  ParseError peek_error(std::string message) const;
  ParseError eof_error(std::string message) const;

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Ctx> stack_;
  bool after_key_ = false;
  bool started_ = false;
  bool done_ = false;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
};

// Parses one whole JSON text.
std::expected<Value, ParseError> parse(std::string_view text);

// Writes a float the way the usual Rust JSON writer does: the shortest text that reads back
// exactly, always with a fraction or an exponent ("1.0", "0.1", "1e21", "1.5e-7"); non-finite
// values as "null".
std::string format_float(double d);
// Appends `s` as a JSON string with quotes and escapes.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// A streaming writer for values and for records written in their declared key order.
// Pretty output indents by two spaces and writes "key": value, like the usual Rust pretty writer;
// empty arrays and objects are "[]" and "{}".
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void i64(int64_t v);
  void u64(uint64_t v);
  void f64(double v);
  void string(std::string_view s);
  void value(const Value& v);
  // Appends already-written JSON text as the next value.
  void raw(std::string_view json_text);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  bool pretty_;
  // One entry per open container: whether it has had a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

std::string write(const Value& v);
std::string write_pretty(const Value& v);

// What a value is, in the words of reading errors: null, boolean `true`, integer `5`, floating
// point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);

}  // namespace zc::json
