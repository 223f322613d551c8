// Schemas made from declarations: the null-allowing rule, references and definitions, what goes
// into "required" for each contract, defaults, floors, flattening, private fields and named views.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "json/schema.hpp"

namespace zc::json {
namespace {

using P = Presence;
using E = Emit;

Value parse(const char* s) {
  auto v = json::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : Value();
}

// A choice the caller makes is filed with its words; words a record reports are a plain string.
enum class Side : uint8_t { Left, Right };
// Choice is what makes side in Node a reference to #/$defs/Side instead of an inline string.
constexpr Words<2> declaration(Of<Side>) {
  return {"Side", {"left", "right"}, WordSchema::Choice};
}
enum class Tone : uint8_t { Soft, Loud };
// Without a third argument the words stay out of the schema, yet they still spell the default:
// Tone::Soft appears as "soft".
constexpr Words<2> declaration(Of<Tone>) {
  return {"Tone", {"soft", "loud"}};
}

struct Place {
  std::string where;
  friend bool operator==(const Place&, const Place&) = default;
};
const Record& declaration(Of<Place>) {
  static constexpr Field fields[]{field<&Place::where>("where", P::Required, E::Always, "Where it is.")};
  // Node has no doc of its own, so this text becomes the description of Node once Place is
  // flattened into it.
  static constexpr auto d = record<Place>("Place", fields, {.doc = "A place."});
  return d;
}

struct Node {
  // Has no entry in the field table; its keys reach the schema through flatten.
  Place at;
  // The initial value is also the default shown in the schema, 3.
  uint16_t size = 3;
  std::optional<uint8_t> weight;
  std::vector<Node> next;
  std::optional<Side> side;
  Tone tone = Tone::Soft;
  bool secret = false;
  View<"Elsewhere"> made;
  friend bool operator==(const Node&, const Node&) = default;
};
const Record& declaration(Of<Node>) {
  // Presence and Emit are set apart on purpose in size: a reader can do without the key, but a
  // writer puts it out, so it is required under one contract and not the other. secret is Required
  // and Always, yet Private keeps it out of both.
  static constexpr Field fields[]{field<&Node::size>("size", P::Default, E::Always, "How big."),
                                  field<&Node::weight>("weight", P::Optional, E::Some, ""),
                                  field<&Node::next>("next", P::Required, E::Always, ""),
                                  field<&Node::side>("side", P::Default, E::Some, ""),
                                  field<&Node::tone>("tone", P::Default, E::Always, "soft or loud."),
                                  field<&Node::secret>("secret", P::Required, E::Always, "", Shown::Private),
                                  field<&Node::made>("made", P::Default, E::Always, "")};
  // The minimum applies to size and weight alike. record_of<Place> is handed over as a function,
  // without a call.
  static constexpr auto d = record<Node>("Node", fields, {.minimum = 1, .flatten = record_of<Place>});
  return d;
}

TEST(Schema, NullAllowing) {
  // Null is added in the way the schema's form permits: a type becomes a list, a const becomes an
  // enum, a $ref is wrapped in anyOf. true already admits null, and false, which admits nothing,
  // becomes null alone. With both type and enum present null goes into both, since a value has to
  // satisfy the two together.
  struct {
    Value got;
    const char* expect;
  } cases[] = {
      {allow_null(parse(R"({"type":"string"})")), R"({"type":["string","null"]})"},
      {allow_null(parse(R"({"type":["string","null"]})")), R"({"type":["string","null"]})"},
      {allow_null(Value(true)), "true"},
      {allow_null(Value(false)), R"({"type":"null"})"},
      {allow_null(parse(R"({"$ref":"#/$defs/X"})")), R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})"},
      {allow_null(parse(R"({"anyOf":[{"type":"null"}]})")), R"({"anyOf":[{"type":"null"}]})"},
      {allow_null(parse(R"({"const":1})")), R"({"enum":[1,null]})"},
      {allow_null(parse(R"({"type":["a"],"enum":["x"]})")), R"({"enum":["x",null],"type":["a","null"]})"},
  };
  for (auto& c : cases) EXPECT_EQ(json::write(c.got), c.expect);
}

TEST(Schema, Flattening) {
  // additionalProperties sees just the properties beside it, so next to $ref or oneOf it would
  // count keys defined there as extra; unevaluatedProperties takes them into account. Where both
  // sides have property a, the embedded one wins, and a string becomes true. Two anyOf lists stay
  // apart under allOf, because one joined list would accept a value that meets a single side.
  struct {
    const char* outer;
    const char* embedded;
    const char* expect;
  } cases[] = {
      // Keys the outer object lacks come over whole; lists and properties join; "type" stays.
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})",
       R"({"type":"object","description":"E.","properties":{"a":true,"b":true},"required":["b"]})",
       R"({"description":"E.","properties":{"a":true,"b":true},"required":["a","b"],"type":"object"})"},
      {R"({"type":"object"})", "true", R"({"additionalProperties":true,"type":"object"})"},
      {R"({"type":"object","$ref":"#/$defs/X"})", "true",
       R"({"$ref":"#/$defs/X","type":"object","unevaluatedProperties":true})"},
      {R"({"type":"object","additionalProperties":false})", "true", R"({"additionalProperties":false,"type":"object"})"},
      {R"({"type":"object"})", "false", R"({"type":"object"})"},
      // Beside a composed schema, "additionalProperties" becomes "unevaluatedProperties".
      {R"({"type":"object","additionalProperties":false})", R"({"type":"object","$ref":"#/$defs/X"})",
       R"({"$ref":"#/$defs/X","type":"object","unevaluatedProperties":false})"},
      {R"({"type":"object","oneOf":[{"type":"object"}]})", R"({"type":"object","additionalProperties":{"type":"string"}})",
       R"({"oneOf":[{"type":"object"}],"type":"object","unevaluatedProperties":{"type":"string"}})"},
      // A refusal of other keys gives way to what the embedded record admits.
      {R"({"type":"object","additionalProperties":false})", R"({"type":"object","additionalProperties":{"type":"string"}})",
       R"({"additionalProperties":{"type":"string"},"type":"object"})"},
      {R"({"type":"object","anyOf":[{"required":["a"]}]})", R"({"type":"object","anyOf":[{"required":["b"]}]})",
       R"({"allOf":[{"anyOf":[{"required":["a"]}]},{"anyOf":[{"required":["b"]}]}],"type":"object"})"},
  };
  for (auto& c : cases) {
    // Parsed afresh for each case, since flatten_into changes it in place.
    Value outer = parse(c.outer);
    flatten_into(outer, parse(c.embedded));
    EXPECT_EQ(json::write(outer), c.expect) << c.outer << " + " << c.embedded;
  }
}

TEST(Schema, RecordsByReference) {
  SchemaGen g;
  // Supplies the definition behind the member made; without it the name would be referred to but
  // not defined.
  g.provide("Elsewhere", [](SchemaGen&) { return Value(Object{{"type", "object"}}); });
  // Besides returning this short schema, the call files Node and what it refers to in the
  // generator, to be collected by take_definitions.
  EXPECT_EQ(json::write(g.sub<std::vector<Node>>()), R"({"items":{"$ref":"#/$defs/Node"},"type":"array"})");
  Object defs = g.take_definitions();
  std::string names;
  for (const auto& [k, v] : defs) names += k + " ";
  // Flattened records are not filed; a record that holds itself is defined once. The floor
  // applies to every number, optional ones too; private fields stay out.
  EXPECT_EQ(names, "Elsewhere Node Side ");
  const Value& node = defs.at("Node");
  // In required, where comes before next: the flattened fields go ahead of those of Node itself.
  EXPECT_EQ(
      json::write(node),
      R"({"description":"A place.","properties":{)"
      R"("made":{"$ref":"#/$defs/Elsewhere","default":null},)"
      R"("next":{"items":{"$ref":"#/$defs/Node"},"type":"array"},)"
      R"("side":{"anyOf":[{"$ref":"#/$defs/Side"},{"type":"null"}]},)"
      R"("size":{"default":3,"description":"How big.","format":"uint16","maximum":65535,"minimum":1,"type":"integer"},)"
      R"("tone":{"default":"soft","description":"soft or loud.","type":"string"},)"
      R"("weight":{"format":"uint8","maximum":255,"minimum":1,"type":["integer","null"]},)"
      R"("where":{"description":"Where it is.","type":"string"}},)"
      R"("required":["where","next"],"type":"object"})");
  EXPECT_EQ(json::write(defs.at("Side")), R"({"enum":["left","right"],"type":"string"})");
}

TEST(Schema, WritingContractListsWhatIsAlwaysWritten) {
  // Under this contract Always decides: size, tone and made are required although a reader has
  // defaults for them, while weight and side may be left out by Some.
  SchemaGen g(Contract::Writing);
  g.record(record_of<Node>());
  // The temporary definitions last until the end of the full expression, so write can still read
  // through the pointer from find.
  EXPECT_EQ(json::write(*g.take_definitions().at("Node").find("required")),
            R"(["where","size","next","tone","made"])");
}

TEST(Schema, NamedDefinitionsWithoutAProviderStayReferences) {
  SchemaGen g;
  // An unknown name is no error; the reference is made and nothing is filed for it.
  EXPECT_EQ(json::write(g.named("Elsewhere")), R"({"$ref":"#/$defs/Elsewhere"})");
  EXPECT_TRUE(g.take_definitions().empty());
}

}  // namespace
}  // namespace zc::json
