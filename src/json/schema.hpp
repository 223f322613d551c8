// JSON Schema (draft 2020-12) of the declared records, made from the same declarations that read
// and write them: one generator per build of the API description, records given by reference
// and filed under "$defs", optional values made null-allowing.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace zc::json {

// Which keys go into "required": those a reader needs, or those a writer always writes.
enum class Contract { Reading, Writing };

class SchemaGen {
 public:
  using Build = Value (*)(SchemaGen&);

  explicit SchemaGen(Contract c = Contract::Reading) : contract_(c) {}
  Contract contract() const { return contract_; }

  // The schema of a member type: inline for plain kinds, a reference for records and
  // enumerations (defined in json/codec.hpp).
  template <class T>
  Value sub();

  // A declared record, by reference; its definition is its public fields.
  Value record(const Record& d);
  // An enumeration of words, by reference.
  Value enumeration(std::string_view name, std::span<const std::string_view> words);
  // A definition another layer makes: `provide` gives its builder, `named` refers to it (and
  // builds it on first use, when provided).
  void provide(std::string name, Build build) { provided_.insert_or_assign(std::move(name), build); }
  Value named(std::string_view name);

  // The reference rule: the definition is built once, on first request; a definition that
  // reaches itself meets its own claimed name and gets the reference.
  template <class F>
  Value reference(std::string_view name, F&& build) {
    Value ref = Value::object();
    ref.set("$ref", "#/$defs/" + std::string(name));
    if (claimed_.insert(std::string(name)).second) {
      defs_.insert_or_assign(std::string(name), Value(false));
      Value s = build(*this);
      defs_.insert_or_assign(std::string(name), std::move(s));
    }
    return ref;
  }

  Object take_definitions() { return std::move(defs_); }

 private:
  Contract contract_;
  Object defs_;
  std::set<std::string> claimed_;
  std::map<std::string, Build, std::less<>> provided_;
};

// The schema of a record's fields, inline: its public fields, each with its description and
// default; the keys of a flattened record beside them.
Value record_schema(SchemaGen& g, const Record& d);

// The null-allowing rule for optional values.
Value allow_null(Value s);
// Sets a keyword, turning a boolean schema into an object first.
void set_keyword(Value& s, std::string_view key, Value v);
// Merges an embedded record's schema into the outer one (flattening).
void flatten_into(Value& outer, const Value& embedded);

}  // namespace zc::json
