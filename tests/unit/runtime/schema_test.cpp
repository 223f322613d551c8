// The schema of the terminal's public view and of a run's result, made from the terminal's
// declaration.
#include <gtest/gtest.h>

#include "json/schema.hpp"
#include "runtime/terminal.hpp"

namespace zc::runtime {
namespace {

TEST(Schema, TerminalPublicView) {
  json::SchemaGen gen;
  gen.record(json::record_of<Terminal>());
  json::Object defs = gen.take_definitions();
  const json::Value& t = defs.at("Terminal");
  EXPECT_EQ(t.find("properties")->as_object().size(), 33u);
  EXPECT_EQ(t.find("description"), nullptr);
  EXPECT_EQ(json::write(*t.find("required")), R"(["address","labels","argv","cwd","state","created_ms","screen","cols","rows"])");
  EXPECT_EQ(t.find("properties")->find("news"), nullptr);
  EXPECT_EQ(json::write(*t.find("properties")->find("status")->find("anyOf")), R"([{"$ref":"#/$defs/Status"},{"type":"null"}])");
  EXPECT_EQ(json::write(*defs.at("Status").find("properties")->find("progress")),
            R"({"description":"0..100 (working or blocked, when the program said).","format":"uint8","maximum":255,"minimum":0,"type":["integer","null"]})");

  json::SchemaGen g;
  run_result_schema(g);
  json::Object d = g.take_definitions();
  const json::Value& run = d.at("RunResult");
  EXPECT_EQ(run.find("properties")->as_object().size(), 35u);
  EXPECT_EQ(json::write(*run.find("required")), json::write(*t.find("required")));
  EXPECT_EQ(json::write(*run.find("properties")->find("first_message")->find("description")),
            R"("Template runs: whether the first message went in.")");
  EXPECT_EQ(d.count("Terminal"), 0u);
}

TEST(Schema, ResultsReferToTheTerminalTheRuntimeProvides) {
  json::SchemaGen g;
  provide_schemas(g);
  g.record(json::record_of<api::ListResult>());
  json::Object defs = g.take_definitions();
  EXPECT_EQ(json::write(*defs.at("ListResult").find("properties")->find("terminals")->find("items")),
            R"({"$ref":"#/$defs/Terminal"})");
  const json::Value& t = defs.at("Terminal");
  EXPECT_EQ(t.find("properties")->find("seen"), nullptr);
  EXPECT_EQ(json::write(defs.at("TerminalState")), R"({"enum":["live","finished"],"type":"string"})");
  EXPECT_EQ(json::write(defs.at("Screen")), R"({"enum":["exact","inexact"],"type":"string"})");
  EXPECT_EQ(json::write(*defs.at("EndReason").find("enum")),
            R"(["exited","killed","server_stop","host_shutdown","signaled","holder_lost","stopped_by_restart","spawn_pending"])");
}

}  // namespace
}  // namespace zc::runtime
