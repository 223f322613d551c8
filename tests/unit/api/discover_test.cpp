// The OpenRPC document made of a catalogue, on small catalogues that show each rule.
#include <gtest/gtest.h>

#include "api/discover.hpp"

namespace zc::api {
namespace {

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value; on bad JSON the test is marked failed and goes on with a default Value.
json::Value parse(std::string_view s) {
  auto v = json::parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::Value();
}

// `methods` must be the text of an array and `definitions` that of an object. The version is fixed
// here and comes back as info.version in the document test.
json::Value document(std::string_view methods, std::string_view definitions = "{}") {
  return discover_document(parse(methods).as_array(), parse(definitions).as_object(), "0.1.18");
}

// Duplicates stay, and an object gives nothing even when its values are strings. A null pointer
// stands for an absent key and also gives an empty list.
TEST(Discover, StringItemsKeepOrderAndSkipTheRest) {
  const json::Value mixed = parse(R"(["b",1,"a",null,{"x":"y"},"b"])");
  const json::Value object = parse(R"({"a":"b"})");
  EXPECT_EQ(string_items(&mixed), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(string_items(&object).empty());
  EXPECT_TRUE(string_items(nullptr).empty());
}

TEST(Discover, DescriptorsAndErrorObjects) {
  // Passed to each method_param call below; a parameter is required when its name is in this list,
  // wherever it stands there.
  const std::vector<std::string> required{"path", "data"};
  struct Case {
    std::string_view name;
    std::string_view schema;
    std::string_view want;
  };
  // A schema's description is copied up to the descriptor and also stays in the schema. Without
  // one the descriptor has no description key at all, and a schema that is just `true` passes
  // through unchanged.
  const Case cases[] = {
      {"path", R"({"description":"Where.","type":"string"})",
       R"({"description":"Where.","name":"path","required":true,"schema":{"description":"Where.","type":"string"}})"},
      {"on", R"({"type":["string","null"]})", R"({"name":"on","required":false,"schema":{"type":["string","null"]}})"},
      {"any", "true", R"({"name":"any","required":false,"schema":true})"},
      // Only an exact name counts as required.
      {"pat", R"({"type":"string"})", R"({"name":"pat","required":false,"schema":{"type":"string"}})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::write(method_param(c.name, parse(c.schema), required)), c.want) << c.name;

  // invalid_params alone is expected to carry JSON-RPC's own code -32602; the other kinds here
  // share -32000 and are told apart by data.kind.
  EXPECT_EQ(json::write(method_error("invalid_params")),
            R"({"code":-32602,"data":{"kind":"invalid_params"},"message":"invalid_params"})");
  EXPECT_EQ(json::write(method_error("not_found")), R"({"code":-32000,"data":{"kind":"not_found"},"message":"not_found"})");
  // The trailing space makes this a different kind, so it falls to -32000 and the name is kept as
  // given.
  EXPECT_EQ(json::write(method_error("invalid_params ")),
            R"({"code":-32000,"data":{"kind":"invalid_params "},"message":"invalid_params "})");
}

// The catalogue mixes well-formed entries with odd ones: numbers among the error and required
// names, an errors value that is a string, and an entry with hardly any keys. None of them may
// drop a method or stop the document from being made.
TEST(Discover, TheDocumentAndItsMethods) {
  json::Value doc = document(
      R"([{"name":"m.one","description":"One.","errors":["invalid_params","live",7],
           "params":{"type":"object","required":["zeta",3],
                     "properties":{"zeta":{"type":"string","description":"Z."},"alpha":{"$ref":"#/$defs/Part"}}},
           "result":{"$ref":"#/$defs/Out"}},
          {"name":"m.two","description":"Two.","errors":"live","params":{"type":"object"},"result":true},
          {"params":null},
          {"name":"rpc.discover","description":"All.","errors":[],"params":{"type":"object"},"result":true}])",
      R"({"Out":{"type":"object","properties":{"p":{"$ref":"#/$defs/Part"}}},"Part":{"type":"string"}})");
  const std::string text = json::write(doc);
  EXPECT_TRUE(text.starts_with(R"({"components":{"schemas":{"Out":)")) << text;
  // Comparing the joined keys catches an extra or a missing member as well as a change of order.
  std::string keys;
  for (const auto& [k, v] : doc.as_object()) keys += k + " ";
  EXPECT_EQ(keys, "components info methods openrpc ");
  // json::write gives JSON text, so the expected string keeps its quotes.
  EXPECT_EQ(json::write(*doc.find("openrpc")), R"("1.3.2")");
  EXPECT_EQ(json::write(*doc.find("info")),
            R"({"description":"Terminal runtime for coding agents. JSON-RPC 2.0, one message per line on the zc socket )"
            R"((or framed after `hello`). Protocol generation 1. Errors carry a stable `data.kind`.",)"
            R"("license":{"name":"Apache-2.0"},"title":"zorvan-core","version":"0.1.18"})");

  const json::Array& methods = doc.find("methods")->as_array();
  // Fatal, because the checks below index up to methods[3]. The entry without a name still counts
  // as one of the four.
  ASSERT_EQ(methods.size(), 4u);
  // The parameters come out in key order, alpha before zeta, though the catalogue lists zeta
  // first. The 7 among the errors and the 3 among the required names leave no trace, and both
  // references now point into components/schemas.
  EXPECT_EQ(json::write(methods[0]),
            R"({"description":"One.","errors":[{"code":-32602,"data":{"kind":"invalid_params"},"message":"invalid_params"},)"
            R"({"code":-32000,"data":{"kind":"live"},"message":"live"}],"name":"m.one","paramStructure":"by-name",)"
            R"("params":[{"name":"alpha","required":false,"schema":{"$ref":"#/components/schemas/Part"}},)"
            R"({"description":"Z.","name":"zeta","required":true,"schema":{"description":"Z.","type":"string"}}],)"
            R"("result":{"name":"result","schema":{"$ref":"#/components/schemas/Out"}}})");
  // No properties, an errors value that is no array, missing keys.
  EXPECT_EQ(json::write(methods[1]),
            R"({"description":"Two.","errors":[],"name":"m.two","paramStructure":"by-name","params":[],)"
            R"("result":{"name":"result","schema":true}})");
  // Missing name, description and result are written as null, while errors and params become empty
  // arrays.
  EXPECT_EQ(json::write(methods[2]),
            R"({"description":null,"errors":[],"name":null,"paramStructure":"by-name","params":[],)"
            R"("result":{"name":"result","schema":null}})");
  // Whatever its entry says, the description method answers a document of OpenRPC's meta-schema.
  EXPECT_EQ(json::write(*methods[3].find("result")), R"({"name":"result","schema":{"$ref":"https://meta.open-rpc.org/"}})");

  // References between the definitions are rewritten too, not only those in the methods.
  EXPECT_EQ(json::write(*doc.find("components")),
            R"({"schemas":{"Out":{"properties":{"p":{"$ref":"#/components/schemas/Part"}},"type":"object"},)"
            R"("Part":{"type":"string"}}})");
}

TEST(Discover, TheRewriteWorksOnTheWrittenText) {
  // A key and a description that begin with the old prefix move too; one that only holds it
  // further in stays, and so does a prefix without the slash.
  json::Value doc = document(
      R"([{"name":"m","description":"#/$defs/Part is the part","errors":[],
           "params":{"type":"object","properties":{"x":{"description":"see #/$defs/Part","type":"string"}}},
           "result":{"$ref":"#/$defs"}}])",
      R"({"#/$defs/Odd":{"type":"string"}})");
  const std::string text = json::write(doc);
  // The opening quote in the search limits it to strings that begin with the old prefix, so the
  // "see #/$defs/Part" text checked below does not trip it.
  EXPECT_EQ(text.find("\"#/$defs/"), std::string::npos) << text;
  EXPECT_EQ(json::write(*doc.find("methods")->as_array()[0].find("description")), R"("#/components/schemas/Part is the part")");
  EXPECT_NE(text.find(R"("see #/$defs/Part")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"$ref":"#/$defs"})"), std::string::npos) << text;
  // The definition's own key began with the prefix, so it is found under its rewritten name.
  EXPECT_NE(doc.find("components")->find("schemas")->find("#/components/schemas/Odd"), nullptr) << text;
}

TEST(Discover, TheSameInputGivesTheSameDocument) {
  const std::string methods = R"([{"name":"a","description":"A.","errors":["x"],"params":{"type":"object"},"result":{"$ref":"#/$defs/R"}}])";
  const std::string defs = R"({"R":{"type":"object"}})";
  // Each side parses the texts and builds the document afresh, so the equality covers the whole
  // path from catalogue to written text.
  EXPECT_EQ(json::write(document(methods, defs)), json::write(document(methods, defs)));
}

}  // namespace
}  // namespace zc::api
