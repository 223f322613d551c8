/*
 * Builds the method catalogue from the method table and turns it into an OpenRPC document.
 * describe_methods makes an entry per row, copies the parameter records into the entries and drops
 * those records that neither a result nor another remaining definition names. discover_document
 * takes the two halves, reshapes the entries through method_object and files the definitions under
 * components. References stay in their "#/$defs/" form until the whole document is written as
 * text, and only then are they rewritten.
 */
#include "api/discover.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "api/dispatch_errors.hpp"
#include "json/record.hpp"
#include "json/schema.hpp"

namespace zc::api {

namespace {

constexpr std::string_view kDefsRef = "#/$defs/";
// The opening quote belongs to both needles, so a path that follows anything but a quote is left
// alone.
constexpr std::string_view kDefsNeedle = "\"#/$defs/";
constexpr std::string_view kComponentsNeedle = "\"#/components/schemas/";

json::Value copy_or_null(const json::Value& entry, std::string_view key) {
  const json::Value* v = entry.find(key);
  return v ? *v : json::Value();
}

// The name of the parameter record an entry refers to, before its schema is put in place.
std::optional<std::string> params_name(const json::Value& entry) {
  const json::Value* params = entry.find("params");
  const json::Value* ref = params ? params->find("$ref") : nullptr;
  const std::string* text = ref ? ref->get_string() : nullptr;
  if (!text || !text->starts_with(kDefsRef)) return std::nullopt;
  // "#/$defs/Foo" gives "Foo", the key under which the definition is filed.
  return text->substr(kDefsRef.size());
}

// Reshapes one catalogue entry into an OpenRPC method. The entry comes by value, so its result
// schema can be moved out instead of copied.
json::Value method_object(json::Value entry) {
  const json::Value* params = entry.find("params");
  std::vector<std::string> required;
  // Without a "required" list this stays empty and every parameter is described as optional.
  if (params && params->is_object()) required = string_items(params->find("required"));
  json::Value descriptors = json::Value::array();
  if (const json::Value* props = params ? params->find("properties") : nullptr; props && props->is_object())
    for (const auto& [name, schema] : props->as_object())
      descriptors.push(method_param(name, schema, required));

  json::Value errors = json::Value::array();
  if (const json::Value* kinds = entry.find("errors"); kinds && kinds->is_array())
    for (const std::string& kind : string_items(kinds)) errors.push(method_error(kind));

  json::Value schema;
  const json::Value* name = entry.find("name");
  if (name && name->is_string() && name->as_string() == "rpc.discover") {
    // The description's own result is a document of the OpenRPC meta-schema, so the result the
    // table gave for it is not used.
    schema.set("$ref", std::string(kOpenRpcMetaSchema));
  } else if (json::Value* result = entry.find("result")) {
    schema = std::move(*result);
  }
  json::Value result = json::Value::object();
  result.set("name", "result");
  result.set("schema", std::move(schema));

  json::Value out = json::Value::object();
  out.set("name", copy_or_null(entry, "name"));
  out.set("description", copy_or_null(entry, "description"));
  out.set("paramStructure", "by-name");
  out.set("params", std::move(descriptors));
  out.set("result", std::move(result));
  out.set("errors", std::move(errors));
  return out;
}

// Every occurrence of a quote and "#/$defs/" becomes a quote and "#/components/schemas/".
std::string rewrite_refs(std::string_view text) {
  std::string out;
  // Each replacement adds 13 characters (9 become 22). The extra sixteenth is only an estimate;
  // the string still grows when there are more references.
  out.reserve(text.size() + text.size() / 16);
  size_t from = 0;
  for (size_t at = text.find(kDefsNeedle); at != std::string_view::npos; at = text.find(kDefsNeedle, from)) {
    out.append(text, from, at - from);
    out += kComponentsNeedle;
    // The search goes on in the source text behind the match, so inserted text is never searched
    // again.
    from = at + kDefsNeedle.size();
  }
  out.append(text, from);
  return out;
}

}  // namespace

Catalogue describe_methods(std::span<const MethodDescription> table, void (*provide)(json::SchemaGen&)) {
  json::SchemaGen g(json::Contract::Reading);
  if (provide) provide(g);
  Catalogue c;
  c.methods.reserve(table.size());
  for (const MethodDescription& m : table) {
    json::Value entry = json::Value::object();
    entry.set("name", m.name);
    entry.set("description", m.summary);
    entry.set("params", g.record(m.params()));
    entry.set("result", m.result(g));
    json::Value errors = json::Value::array();
    for (std::string_view kind : m.errors.list()) errors.push(kind);
    entry.set("errors", std::move(errors));
    c.methods.push_back(std::move(entry));
  }
  // Taken after the loop, because each row hands g to its record and result calls, which can file
  // definitions.
  c.definitions = g.take_definitions();

  // Every method carries its parameter record whole, so that the document can list the fields;
  // the definition itself stays only where something else still refers to it.
  std::vector<std::optional<std::string>> names;
  names.reserve(c.methods.size());
  for (json::Value& entry : c.methods) {
    // The name has to be read before "params" is overwritten below, since the reference is the
    // only place that holds it.
    names.push_back(params_name(entry));
    if (!names.back()) continue;
    auto def = c.definitions.find(*names.back());
    // Copied, not moved: another method, a result or another definition may still need it.
    entry.set("params", def == c.definitions.end() ? json::Value() : def->second);
  }
  // Each text is written once: the search below looks at every result and every definition once
  // per parameter record.
  std::string results;
  for (const json::Value& entry : c.methods) {
    results += json::write(copy_or_null(entry, "result"));
    results += '\n';
  }
  std::map<std::string, std::string, std::less<>> texts;
  for (const auto& [name, schema] : c.definitions) texts.emplace(name, json::write(schema));
  for (const std::optional<std::string>& name : names) {
    if (!name) continue;
    // The closing quote makes the match exact: a search for "Foo" does not hit a reference to
    // "FooBar".
    const std::string needle = "\"" + std::string(kDefsRef) + *name + "\"";
    if (results.find(needle) != std::string::npos) continue;
    const bool referred = std::any_of(texts.begin(), texts.end(), [&](const auto& t) {
      // A record that refers to itself is not kept for that reason alone.
      return t.first != *name && t.second.find(needle) != std::string::npos;
    });
    if (referred) continue;
    c.definitions.erase(*name);
    // The text goes along with the definition, so references from a dropped record no longer count
    // for the names that follow.
    texts.erase(*name);
  }
  return c;
}

json::Value discover_document(json::Array methods, json::Object definitions, std::string_view version) {
  json::Value listed = json::Value::array();
  for (json::Value& entry : methods) listed.push(method_object(std::move(entry)));

  json::Value license = json::Value::object();
  license.set("name", "Apache-2.0");
  json::Value info = json::Value::object();
  info.set("title", "zorvan-core");
  info.set("version", version);
  info.set("description",
           "Terminal runtime for coding agents. JSON-RPC 2.0, one message per line on the zc socket (or "
           "framed after "
           "`hello`). Protocol generation " +
               std::to_string(kGeneration) + ". Errors carry a stable `data.kind`.");
  info.set("license", std::move(license));

  json::Value components = json::Value::object();
  components.set("schemas", json::Value(std::move(definitions)));
  json::Value doc = json::Value::object();
  doc.set("openrpc", "1.3.2");
  doc.set("info", std::move(info));
  doc.set("methods", std::move(listed));
  doc.set("components", std::move(components));

  // On the written text, so a reference anywhere (a key too) points into the components.
  auto rewritten = json::parse(rewrite_refs(json::write(doc)));
  // If the rewritten text does not parse, the document is returned with its references as they
  // were.
  if (!rewritten) return doc;
  return std::move(*rewritten);
}

std::vector<std::string> string_items(const json::Value* array) {
  std::vector<std::string> out;
  const json::Array* items = array ? array->get_array() : nullptr;
  if (!items) return out;
  for (const json::Value& item : *items)
    if (const std::string* s = item.get_string()) out.push_back(*s);
  return out;
}

json::Value method_param(std::string_view name, const json::Value& schema,
                         std::span<const std::string> required) {
  json::Value out = json::Value::object();
  out.set("name", name);
  out.set("required", std::find(required.begin(), required.end(), name) != required.end());
  out.set("schema", schema);
  // The description is repeated beside the schema, which keeps its own copy.
  if (const json::Value* description = schema.find("description")) out.set("description", *description);
  return out;
}

json::Value method_error(std::string_view kind) {
  json::Value data = json::Value::object();
  data.set("kind", kind);
  json::Value out = json::Value::object();
  // Only invalid_params has a code of its own here; the other kinds share one, and data.kind tells
  // them apart.
  out.set("code", kind == "invalid_params" ? kInvalidParamsCode : kAppErrorCode);
  out.set("data", std::move(data));
  out.set("message", kind);
  return out;
}

}  // namespace zc::api
