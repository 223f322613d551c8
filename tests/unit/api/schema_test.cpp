// The schemas of the API records: what is particular to each (descriptions, defaults, floors,
// flattened locations, enumerations).
#include <gtest/gtest.h>

#include "api/types.hpp"
#include "json/schema.hpp"

namespace zc::api {
namespace {

template <class R>
std::pair<json::Value, json::Object> build(json::Contract c = json::Contract::Reading) {
  json::SchemaGen g(c);
  json::Value ref = g.record(json::record_of<R>());
  return {ref, g.take_definitions()};
}

TEST(ApiSchema, Records) {
  auto [ref, defs] = build<HelloParams>();
  EXPECT_EQ(json::write(ref), R"({"$ref":"#/$defs/HelloParams"})");
  const json::Value& hello = defs.at("HelloParams");
  EXPECT_EQ(hello.find("required"), nullptr);
  EXPECT_EQ(json::write(*hello.find("properties")->find("core")),
            R"({"anyOf":[{"$ref":"#/$defs/CoreInfo"},{"type":"null"}],"description":"Another core dialing in: who it is. Its terminals may then be parents\nof terminals here, and hear from them."})");
  EXPECT_EQ(json::write(*hello.find("properties")->find("framed")),
            R"({"default":false,"description":"Switch this connection to framed mode after the reply.","type":"boolean"})");
  EXPECT_EQ(json::write(*hello.find("properties")->find("generation")),
            R"({"description":"Protocol generation the caller speaks.","format":"uint32","minimum":0,"type":["integer","null"]})");
  EXPECT_EQ(json::write(defs.at("CoreInfo").find("required") ? *defs.at("CoreInfo").find("required") : json::Value()),
            R"(["id","name"])");

  auto [eref, edefs] = build<Empty>();
  EXPECT_EQ(json::write(edefs.at("Empty")), R"({"type":"object"})");

  auto [sref, sdefs] = build<InitialSize>();
  EXPECT_EQ(json::write(*sdefs.at("InitialSize").find("properties")->find("cols")),
            R"({"description":"Initial terminal width in columns (at least 1).","format":"uint16","maximum":65535,"minimum":1,"type":"integer"})");

  auto [fref, fdefs] = build<FileReadParams>();
  const json::Value& fr = fdefs.at("FileReadParams");
  EXPECT_EQ(json::write(*fr.find("description")), R"("A file here or on a machine.")");
  std::string keys;
  for (const auto& [k, v] : fr.find("properties")->as_object()) keys += k + " ";
  EXPECT_EQ(keys, "cwd limit offset on path ");
  EXPECT_EQ(json::write(*fr.find("properties")->find("limit")->find("type")), R"(["integer","null"])");
  EXPECT_EQ(json::write(*fdefs.at("FileReadParams").find("required")), R"(["path"])");
  EXPECT_EQ(fdefs.count("FileAt"), 0u);  // flattened, not filed
}

TEST(ApiSchema, SelfReferenceIsDefinedOnce) {
  auto [ref, defs] = build<WaitResult>();
  const json::Value& w = defs.at("WaitResult");
  EXPECT_EQ(json::write(*w.find("properties")->find("children")->find("items")), R"({"$ref":"#/$defs/WaitResult"})");
  EXPECT_EQ(json::write(*w.find("required")), R"(["terminal","ended","reason","turn","children"])");
  std::string names;
  for (const auto& [k, v] : defs) names += k + " ";
  EXPECT_EQ(names, "WaitReason WaitResult ");
}

TEST(ApiSchema, LinesAndEnumerations) {
  auto [mref, mdefs] = build<MachineView>();
  EXPECT_EQ(json::write(*mdefs.at("MachineView").find("required")), R"(["name","target","id","host","version","state"])");
  auto [cref, cdefs] = build<WaitParams>();
  EXPECT_EQ(json::write(cdefs.at("Children")), R"({"enum":["any","all"],"type":"string"})");
}

}  // namespace
}  // namespace zc::api
