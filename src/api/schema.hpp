// JSON Schema (draft 2020-12) of the declared records, made from the same declarations that read
// and write them: one generator per build of the API description, records given by reference
// and filed under "$defs", optional values made null-allowing.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "api/record.hpp"

namespace zc::api {

// Which keys go into "required": those a reader needs, or those a writer always writes.
enum class Contract { Reading, Writing };

class SchemaGen {
 public:
  explicit SchemaGen(Contract c = Contract::Reading) : contract_(c) {}
  Contract contract() const { return contract_; }

  // The schema of a field's type: inline for plain kinds, a reference for records.
  template <class T>
  json::Value sub();

  // The reference rule: the record's definition is built once, on first request; a record that
  // reaches itself meets its own claimed name and gets the reference.
  template <class F>
  json::Value reference(std::string_view name, F&& build) {
    json::Value ref = json::Value::object();
    ref.set("$ref", "#/$defs/" + std::string(name));
    if (claimed_.insert(std::string(name)).second) {
      defs_.insert_or_assign(std::string(name), json::Value(false));
      json::Value s = build(*this);
      defs_.insert_or_assign(std::string(name), std::move(s));
    }
    return ref;
  }

  json::Object take_definitions() { return std::move(defs_); }

 private:
  Contract contract_;
  json::Object defs_;
  std::set<std::string> claimed_;
};

// The null-allowing rule for optional values.
json::Value allow_null(json::Value s);
// Sets a keyword, turning a boolean schema into an object first.
void set_keyword(json::Value& s, std::string_view key, json::Value v);
// Merges an embedded record's schema into the outer one (flattening).
void flatten_into(json::Value& outer, const json::Value& embedded);

template <class T>
struct SchemaOf;

inline json::Value int_schema(std::string_view format, std::optional<uint64_t> max, bool unsigned_) {
  json::Value s = json::Value::object();
  s.set("type", "integer");
  s.set("format", std::string(format));
  if (unsigned_) s.set("minimum", 0);
  if (max) s.set("maximum", *max);
  return s;
}

template <> struct SchemaOf<std::string> {
  static json::Value make(SchemaGen&) { return json::Value(json::Object{{"type", "string"}}); }
};
template <> struct SchemaOf<bool> {
  static json::Value make(SchemaGen&) { return json::Value(json::Object{{"type", "boolean"}}); }
};
template <> struct SchemaOf<uint8_t> { static json::Value make(SchemaGen&) { return int_schema("uint8", 255, true); } };
template <> struct SchemaOf<uint16_t> { static json::Value make(SchemaGen&) { return int_schema("uint16", 65535, true); } };
template <> struct SchemaOf<uint32_t> { static json::Value make(SchemaGen&) { return int_schema("uint32", {}, true); } };
template <> struct SchemaOf<uint64_t> { static json::Value make(SchemaGen&) { return int_schema("uint64", {}, true); } };
template <> struct SchemaOf<Usize> { static json::Value make(SchemaGen&) { return int_schema("uint", {}, true); } };
template <> struct SchemaOf<int32_t> { static json::Value make(SchemaGen&) { return int_schema("int32", {}, false); } };
template <> struct SchemaOf<int64_t> { static json::Value make(SchemaGen&) { return int_schema("int64", {}, false); } };
template <> struct SchemaOf<double> {
  static json::Value make(SchemaGen&) { return json::Value(json::Object{{"type", "number"}, {"format", "double"}}); }
};
template <> struct SchemaOf<json::Value> {
  static json::Value make(SchemaGen&) { return json::Value(true); }
};
template <class T> struct SchemaOf<std::optional<T>> {
  static json::Value make(SchemaGen& g) { return allow_null(g.sub<T>()); }
};
template <class T> struct SchemaOf<std::vector<T>> {
  static json::Value make(SchemaGen& g) { return json::Value(json::Object{{"type", "array"}, {"items", g.sub<T>()}}); }
};
template <> struct SchemaOf<std::set<std::string>> {
  static json::Value make(SchemaGen& g) {
    return json::Value(json::Object{{"type", "array"}, {"items", g.sub<std::string>()}, {"uniqueItems", true}});
  }
};
template <class T> struct SchemaOf<std::map<std::string, T>> {
  static json::Value make(SchemaGen& g) {
    return json::Value(json::Object{{"type", "object"}, {"additionalProperties", g.sub<T>()}});
  }
};
template <> struct SchemaOf<std::array<uint32_t, 2>> {
  static json::Value make(SchemaGen& g) {
    return json::Value(json::Object{{"type", "array"}, {"items", g.sub<uint32_t>()}, {"minItems", 2}, {"maxItems", 2}});
  }
};
template <WordEnum E> struct SchemaOf<E> {
  static json::Value make(SchemaGen& g) {
    return g.reference(EnumWords<E>::name, [](SchemaGen&) {
      json::Array words;
      for (std::string_view w : EnumWords<E>::words) words.emplace_back(w);
      return json::Value(json::Object{{"type", "string"}, {"enum", json::Value(std::move(words))}});
    });
  }
};

// The schema operation of a declared record.
template <Described R>
json::Value record_schema(SchemaGen& g) {
  json::Value out(json::Object{{"type", "object"}});
  if constexpr (requires { typename Describe<R>::Flatten; }) {
    flatten_into(out, record_schema<typename Describe<R>::Flatten>(g));
  }
  const R defaults{};
  for_each_field<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    json::Value s = g.sub<T>();
    if (!f.doc.empty()) set_keyword(s, "description", std::string(f.doc));
    if constexpr (requires { Describe<R>::minimum; }) {
      if (const json::Value* t = s.find("type"); t && (*t == json::Value("integer") || *t == json::Value("number")))
        s.set("minimum", Describe<R>::minimum);
    }
    if (f.presence == Presence::Default && !omitted(f.emit, defaults.*(f.member)))
      set_keyword(s, "default", Codec<T>::to_value(defaults.*(f.member)));
    out.find("properties") ? void() : void(out.set("properties", json::Value::object()));
    out.find("properties")->set(std::string(f.key), std::move(s));
    const bool listed = g.contract() == Contract::Reading ? f.presence == Presence::Required : f.emit == Emit::Always;
    if (listed) {
      if (!out.find("required")) out.set("required", json::Value::array());
      out.find("required")->push(std::string(f.key));
    }
    return true;
  });
  if constexpr (requires { Describe<R>::hidden; }) {
    for (std::string_view k : Describe<R>::hidden) {
      if (json::Value* p = out.find("properties")) p->as_object().erase(std::string(k));
      if (json::Value* r = out.find("required")) {
        auto& a = r->as_array();
        std::erase(a, json::Value(std::string(k)));
      }
    }
  }
  if constexpr (requires { Describe<R>::doc; }) out.set("description", std::string(Describe<R>::doc));
  return out;
}

template <Described R>
struct SchemaOf<R> {
  static json::Value make(SchemaGen& g) { return g.reference(Describe<R>::name, record_schema<R>); }
};

template <class T>
json::Value SchemaGen::sub() {
  return SchemaOf<T>::make(*this);
}

}  // namespace zc::api
