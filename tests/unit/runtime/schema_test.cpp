// Schemas made from the record declarations.
#include <gtest/gtest.h>

#include "json/schema.hpp"
#include "runtime/terminal.hpp"

namespace zc::api {
namespace {

json::Value parse(const char* s) {
  auto v = json::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : json::Value();
}

template <class R>
std::pair<json::Value, json::Object> build(json::Contract c = json::Contract::Reading) {
  json::SchemaGen g(c);
  json::Value ref = g.record(json::record_of<R>());
  return {ref, g.take_definitions()};
}

TEST(Schema, InlineFormsAndNullAllowing) {
  struct {
    json::Value got;
    const char* expect;
  } cases[] = {
      {json::allow_null(parse(R"({"type":"string"})")), R"({"type":["string","null"]})"},
      {json::allow_null(json::Value(true)), "true"},
      {json::allow_null(json::Value(false)), R"({"type":"null"})"},
      {json::allow_null(parse(R"({"$ref":"#/$defs/X"})")), R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})"},
      {json::allow_null(parse(R"({"anyOf":[{"type":"null"}]})")), R"({"anyOf":[{"type":"null"}]})"},
      {json::allow_null(parse(R"({"const":1})")), R"({"enum":[1,null]})"},
      {json::allow_null(parse(R"({"type":["a"],"enum":["x"]})")), R"({"enum":["x",null],"type":["a","null"]})"},
  };
  for (auto& c : cases) EXPECT_EQ(json::write(c.got), c.expect);
}

TEST(Schema, Records) {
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

TEST(Schema, SelfReferenceIsDefinedOnce) {
  auto [ref, defs] = build<WaitResult>();
  const json::Value& w = defs.at("WaitResult");
  EXPECT_EQ(json::write(*w.find("properties")->find("children")->find("items")), R"({"$ref":"#/$defs/WaitResult"})");
  EXPECT_EQ(json::write(*w.find("required")), R"(["terminal","ended","reason","turn","children"])");
  std::string names;
  for (const auto& [k, v] : defs) names += k + " ";
  EXPECT_EQ(names, "WaitReason WaitResult ");
}

TEST(Schema, TerminalPublicView) {
  auto [ref, defs] = build<runtime::Terminal>();
  const json::Value& t = defs.at("Terminal");
  EXPECT_EQ(t.find("properties")->as_object().size(), 33u);
  EXPECT_EQ(t.find("description"), nullptr);
  EXPECT_EQ(json::write(*t.find("required")), R"(["address","labels","argv","cwd","state","created_ms","screen","cols","rows"])");
  EXPECT_EQ(t.find("properties")->find("news"), nullptr);
  EXPECT_EQ(json::write(*t.find("properties")->find("status")->find("anyOf")), R"([{"$ref":"#/$defs/Status"},{"type":"null"}])");
  EXPECT_EQ(json::write(*defs.at("Status").find("properties")->find("progress")),
            R"({"description":"0..100 (working or blocked, when the program said).","format":"uint8","maximum":255,"minimum":0,"type":["integer","null"]})");

  json::SchemaGen g;
  runtime::run_result_schema(g);
  json::Object d = g.take_definitions();
  const json::Value& run = d.at("RunResult");
  EXPECT_EQ(run.find("properties")->as_object().size(), 35u);
  EXPECT_EQ(json::write(*run.find("required")), json::write(*t.find("required")));
  EXPECT_EQ(json::write(*run.find("properties")->find("first_message")->find("description")),
            R"("Template runs: whether the first message went in.")");
  EXPECT_EQ(d.count("Terminal"), 0u);

  auto [mref, mdefs] = build<MachineView>();
  EXPECT_EQ(json::write(*mdefs.at("MachineView").find("required")), R"(["name","target","id","host","version","state"])");
  auto [cref, cdefs] = build<WaitParams>();
  EXPECT_EQ(json::write(cdefs.at("Children")), R"({"enum":["any","all"],"type":"string"})");
}

}  // namespace
}  // namespace zc::api
