// The API description: the method catalogue read from the method table, and the OpenRPC 1.3.2
// document made of it. Both are pure: built afresh for every request from the record
// declarations, so the description cannot fall behind the build, and nothing is kept.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zc::json {
class SchemaGen;
struct Record;
}  // namespace zc::json

namespace zc::api {

// The error kinds a method may return, in the order the description lists them.
class ErrorKinds {
 public:
  constexpr ErrorKinds(std::initializer_list<std::string_view> kinds) {
    // Rows are constants: a row with more kinds than fit does not compile.
    if (kinds.size() > kinds_.size()) throw "a method lists more error kinds than ErrorKinds holds";
    for (std::string_view k : kinds) kinds_[count_++] = k;
  }
  constexpr std::span<const std::string_view> list() const { return {kinds_.data(), count_}; }

 private:
  std::array<std::string_view, 10> kinds_{};
  size_t count_ = 0;
};

// What the description says of one method; a row of the method table (api/methods.hpp) is this
// and its handler.
struct MethodDescription {
  std::string_view name;
  const json::Record& (*params)();
  // The result's schema: a reference to its record, or to a definition another layer provides
  // (a terminal's public view, a run's result); any value for the description itself.
  json::Value (*result)(json::SchemaGen&);
  std::string_view summary;
  ErrorKinds errors;
};

// Where OpenRPC's own meta-schema lives; `rpc.discover` answers a document of that schema.
inline constexpr std::string_view kOpenRpcMetaSchema = "https://meta.open-rpc.org/";

// One entry per row ("name", "description", "params" inline, "result" by reference, "errors"),
// and the definitions the entries' schemas refer to, by schema name.
struct Catalogue {
  json::Array methods;
  json::Object definitions;
};

// `provide` files the definitions that layers above this one make (a terminal's public view, a
// run's result); the methods refer to them by name.
Catalogue describe_methods(std::span<const MethodDescription> methods, void (*provide)(json::SchemaGen&));

// The document of the catalogue's two halves, with the program's version text.
json::Value discover_document(json::Array methods, json::Object definitions, std::string_view version);

// The string items of an array, in order; anything else in it is skipped, and no array gives none.
std::vector<std::string> string_items(const json::Value* array);

// One parameter's content descriptor.
json::Value method_param(std::string_view name, const json::Value& schema,
                         std::span<const std::string> required);

// One error kind's error object: the kind is its message, not a sentence.
json::Value method_error(std::string_view kind);

}  // namespace zc::api
