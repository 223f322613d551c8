/*
 * Turns a record's field table into a JSON Schema object, and merges or widens such objects.
 * Requests by name go through the generator's reference step, which runs record_schema once per
 * name and hands back a $ref. record_schema asks each public field for its schema through the same
 * generator, so nested records share its definitions. Boolean schemas are handled apart because
 * they hold no keywords.
 */
#include "json/schema.hpp"

#include <memory>

namespace zc::json {

namespace {
// Looks at "type" alone: a schema without it gives false even if it would accept null, as {} does.
bool admits_null(const Value& s) {
  const Value* t = s.find("type");
  if (!t) return false;
  if (t->is_string()) return t->as_string() == "null";
  if (t->is_array())
    for (const Value& e : t->as_array())
      if (e == Value("null")) return true;
  return false;
}

// Whether a schema's "type" is a number type, alone or among others (an optional count).
bool is_number(const Value& s) {
  const Value* t = s.find("type");
  if (!t) return false;
  auto number = [](const Value& v) { return v == Value("integer") || v == Value("number"); };
  if (t->is_array())
    for (const Value& e : t->as_array())
      if (number(e)) return true;
  return number(*t);
}
}  // namespace

Value SchemaGen::record(const Record& d) {
  return reference(d.name, [&d](SchemaGen& g) { return record_schema(g, d); });
}

Value SchemaGen::enumeration(std::string_view name, std::span<const std::string_view> words) {
  return reference(name, [words](SchemaGen&) {
    Array a;
    for (std::string_view w : words) a.emplace_back(w);
    return Value(Object{{"type", "string"}, {"enum", Value(std::move(a))}});
  });
}

Value SchemaGen::named(std::string_view name) {
  auto it = provided_.find(name);
  // An unprovided name gets a bare reference and is not claimed, so a call after a later provide
  // can still build it.
  if (it == provided_.end()) {
    Value ref = Value::object();
    ref.set("$ref", "#/$defs/" + std::string(name));
    return ref;
  }
  return reference(name, it->second);
}

Value record_schema(SchemaGen& g, const Record& d) {
  Value out(Object{{"type", "object"}});
  // The embedded record goes in first and inline, so a field of this record with the same key
  // replaces its property, and a non-empty description here replaces its description.
  if (d.flatten) flatten_into(out, record_schema(g, d.flatten()));
  std::unique_ptr<void, void (*)(void*)> defaults(d.make(), d.destroy);
  for (const Field& f : d.fields) {
    if (f.shown == Shown::Private) continue;
    Value s = f.ops->schema(g);
    if (!f.doc.empty()) set_keyword(s, "description", std::string(f.doc));
    // A schema that is just a $ref has no "type" and gets no floor; ["integer", "null"] does, and
    // null still passes because "minimum" judges numbers alone.
    if (d.minimum && is_number(s)) s.set("minimum", *d.minimum);
    const void* initial = f.in(defaults.get());
    // The default is shown when the writer would write it: a NotEmpty list that starts empty gets
    // none.
    if (f.presence == Presence::Default && !f.ops->omitted(f.emit, initial))
      set_keyword(s, "default", f.ops->to_value(initial));
    if (!out.find("properties")) out.set("properties", Value::object());
    out.find("properties")->set(std::string(f.key), std::move(s));
    // An Optional field with Emit::Always is required under Writing, where it appears as null, but
    // not under Reading.
    const bool listed =
        g.contract() == Contract::Reading ? f.presence == Presence::Required : f.emit == Emit::Always;
    if (listed) {
      if (!out.find("required")) out.set("required", Value::array());
      out.find("required")->push(std::string(f.key));
    }
  }
  if (!d.doc.empty()) out.set("description", std::string(d.doc));
  return out;
}

void set_keyword(Value& s, std::string_view key, Value v) {
  // true becomes {} and false becomes {"not": {}}, which accept the same values but can hold
  // keywords.
  if (s.is_bool()) s = s.as_bool() ? Value::object() : Value(Object{{"not", Value::object()}});
  s.set(std::string(key), std::move(v));
}

Value allow_null(Value s) {
  if (s.is_bool()) return s.as_bool() ? s : Value(Object{{"type", "null"}});
  Object& o = s.as_object();
  // An anyOf that already has a null branch comes back as it is, so a second call does not wrap it
  // again.
  if (o.size() == 1 && o.count("anyOf") && o.at("anyOf").is_array())
    for (const Value& m : o.at("anyOf").as_array())
      if (admits_null(m)) return s;
  // Widening "type" would not help while one of these keywords still rejects null, so {"$ref": r}
  // becomes an anyOf of itself and {"type": "null"}.
  for (const char* k : {"if", "allOf", "anyOf", "oneOf", "$ref"})
    if (o.count(k)) return Value(Object{{"anyOf", Value(Array{s, Value(Object{{"type", "null"}})})}});
  if (auto it = o.find("type"); it != o.end()) {
    if (it->second.is_string() && it->second.as_string() != "null") {
      it->second = Value(Array{it->second, Value("null")});
    } else if (it->second.is_array() && !admits_null(s)) {
      it->second.push("null");
    }
  }
  // The listed values must admit null as well as the type: const 5 becomes enum [5, null].
  if (auto it = o.find("const"); it != o.end()) {
    Value c = std::move(it->second);
    o.erase(it);
    o.insert_or_assign("enum", Value(Array{std::move(c), Value()}));
  } else if (auto e = o.find("enum"); e != o.end() && e->second.is_array()) {
    bool has_null = false;
    for (const Value& v : e->second.as_array()) has_null = has_null || v.is_null();
    if (!has_null) e->second.push(Value());
  }
  return s;
}

namespace {
// Keys under which other schemas decide what an object admits, so that "additionalProperties"
// would judge keys those schemas describe; "unevaluatedProperties" sees past them.
bool composes(const Object& o) {
  for (const char* k : {"if", "allOf", "anyOf", "oneOf", "$ref"})
    if (o.count(k)) return true;
  return false;
}

void move_key(Object& o, const char* from, const char* to) {
  if (auto it = o.find(from); it != o.end()) {
    Value v = std::move(it->second);
    o.erase(it);
    o.insert_or_assign(to, std::move(v));
  }
}
}  // namespace

void flatten_into(Value& outer, const Value& embedded) {
  Object& out = outer.as_object();
  if (embedded.is_bool()) {
    if (embedded.as_bool() && !out.count("additionalProperties") && !out.count("unevaluatedProperties"))
      out.insert_or_assign(composes(out) ? "unevaluatedProperties" : "additionalProperties", Value(true));
    return;
  }
  Object in = embedded.as_object();
  // An outer key renamed here makes the next line rename the embedded one too, so the two meet
  // under one keyword in the loop.
  if (in.count("unevaluatedProperties") || composes(in)) move_key(out, "additionalProperties", "unevaluatedProperties");
  if (out.count("unevaluatedProperties") || composes(out)) move_key(in, "additionalProperties", "unevaluatedProperties");
  for (auto& [k, v] : in) {
    auto mine = out.find(k);
    if (mine == out.end()) {
      out.insert_or_assign(k, std::move(v));
    } else if ((k == "required" || k == "allOf") && mine->second.is_array() && v.is_array()) {
      for (Value& e : v.as_array()) mine->second.push(std::move(e));
    } else if ((k == "properties" || k == "patternProperties") && mine->second.is_object() && v.is_object()) {
      for (auto& [pk, pv] : v.as_object()) mine->second.set(pk, std::move(pv));
    } else if ((k == "additionalProperties" || k == "unevaluatedProperties") && mine->second == Value(false)) {
      mine->second = std::move(v);
    } else if (k == "oneOf" || k == "anyOf") {
      // Both choices must hold, so outer anyOf A and embedded anyOf B become allOf [{anyOf: A},
      // {anyOf: B}], appended when an allOf array exists.
      Value both(Array{Value(Object{{k, std::move(mine->second)}}), Value(Object{{k, std::move(v)}})});
      out.erase(mine);
      auto all = out.find("allOf");
      if (all != out.end() && all->second.is_array())
        for (Value& e : both.as_array()) all->second.push(std::move(e));
      else
        out.insert_or_assign("allOf", std::move(both));
    }
  }
}

}  // namespace zc::json
