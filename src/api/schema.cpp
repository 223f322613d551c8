/*
 * Adapts JSON Schema values for the generator in schema.hpp: setting a keyword, widening a schema
 * to admit null, and merging one record's schema into another. A schema may be a boolean or an
 * object, so the boolean form is settled before keys are touched. record_schema merges an embedded
 * record first and adds the outer record's fields afterwards.
 */
#include "api/schema.hpp"

namespace zc::api {

namespace {
bool admits_null(const json::Value& s) {
  const json::Value* t = s.find("type");
  if (!t) return false;
  if (t->is_string()) return t->as_string() == "null";
  if (t->is_array())
    for (const json::Value& e : t->as_array())
      if (e == json::Value("null")) return true;
  return false;
}
}  // namespace

void set_keyword(json::Value& s, std::string_view key, json::Value v) {
  // True becomes {} and false becomes {"not": {}}, which mean the same but can hold a key.
  if (s.is_bool()) s = s.as_bool() ? json::Value::object() : json::Value(json::Object{{"not", json::Value::object()}});
  s.set(std::string(key), std::move(v));
}

json::Value allow_null(json::Value s) {
  if (s.is_bool()) return s.as_bool() ? s : json::Value(json::Object{{"type", "null"}});
  json::Object& o = s.as_object();
  // An anyOf that already has a null branch stays as it is, so widening twice does not nest.
  if (o.size() == 1 && o.count("anyOf") && o.at("anyOf").is_array())
    for (const json::Value& m : o.at("anyOf").as_array())
      if (admits_null(m)) return s;
  // These keywords restrict the value by themselves, so null in "type" would not be enough; the
  // whole schema becomes one branch beside null.
  for (const char* k : {"if", "allOf", "anyOf", "oneOf", "$ref"})
    if (o.count(k)) return json::Value(json::Object{{"anyOf", json::Value(json::Array{s, json::Value(json::Object{{"type", "null"}})})}});
  if (auto it = o.find("type"); it != o.end()) {
    if (it->second.is_string() && it->second.as_string() != "null") {
      it->second = json::Value(json::Array{it->second, json::Value("null")});
    } else if (it->second.is_array() && !admits_null(s)) {
      it->second.push("null");
    }
  }
  if (auto it = o.find("const"); it != o.end()) {
    json::Value c = std::move(it->second);
    o.erase(it);
    // The constant would still reject null: type "string" with const "a" ends as type ["string",
    // "null"] and enum ["a", null].
    o.insert_or_assign("enum", json::Value(json::Array{std::move(c), json::Value()}));
  } else if (auto e = o.find("enum"); e != o.end() && e->second.is_array()) {
    bool has_null = false;
    for (const json::Value& v : e->second.as_array()) has_null = has_null || v.is_null();
    if (!has_null) e->second.push(json::Value());
  }
  return s;
}

void flatten_into(json::Value& outer, const json::Value& embedded) {
  if (embedded.is_bool()) {
    // An embedded schema of true accepts any keys, so the outer record is opened, unless it
    // already has a rule for extra keys.
    if (embedded.as_bool() && !outer.find("additionalProperties") && !outer.find("unevaluatedProperties"))
      outer.set("additionalProperties", true);
    return;
  }
  for (const auto& [k, v] : embedded.as_object()) {
    json::Value* mine = outer.find(k);
    if (!mine) {
      outer.set(k, v);
    } else if ((k == "required" || k == "allOf") && mine->is_array() && v.is_array()) {
      for (const json::Value& e : v.as_array()) mine->push(e);
    } else if ((k == "properties" || k == "patternProperties") && mine->is_object() && v.is_object()) {
      // Here the embedded entry wins on an equal name, while for keys not merged the outer value
      // stays.
      for (const auto& [pk, pv] : v.as_object()) mine->set(pk, pv);
    }
  }
}

}  // namespace zc::api
