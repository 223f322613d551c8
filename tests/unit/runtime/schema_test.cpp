// The schema of the terminal's public view and of a run's result, made from the terminal's
// declaration.
#include <gtest/gtest.h>

#include "json/schema.hpp"
#include "runtime/terminal.hpp"

namespace zc::runtime {
namespace {

// Pins the schema text that readers of the public view rely on. A change to a public field's name,
// type, default or description in Terminal can fail here and needs the expected text changed with
// it.
TEST(Schema, TerminalPublicView) {
  json::SchemaGen gen;
  json::Value first = gen.record(json::record_of<Terminal>());
  // Recording the same type twice in one generator must give an equal value and, as the list of
  // names below shows, still a single definition.
  json::Value again = gen.record(json::record_of<Terminal>());
  EXPECT_EQ(first, again);
  json::Object defs = gen.take_definitions();
  std::string names;
  for (const auto& [k, v] : defs) names += k + " ";
  // The words of state, screen and reason are plain strings: no definitions of their own.
  EXPECT_EQ(names, "FirstMessage Foreground Status Terminal ");
  // t and props point into defs, so defs has to stay alive and unchanged for the rest of the test.
  const json::Value& t = defs.at("Terminal");
  const json::Object& props = t.find("properties")->as_object();
  std::string keys;
  for (const auto& [k, v] : props) keys += k + " ";
  // The full list also proves what is left out: holder and the restart times are members of the
  // record but must not appear here.
  EXPECT_EQ(keys,
            "address argv cols created_ms cwd die_with_parent exit_code finished_ms first_message foreground "
            "identity keep labels name notify parent paste_gap_ms pid reason records reported rm rows screen signal "
            "state status status_ms stop submit template title turn ");
  EXPECT_EQ(t.find("description"), nullptr);
  // By default only fields a reader can't do without are required. Nullable ones such as name and
  // pid, and ones with a default such as title and keep, are absent from the list.
  EXPECT_EQ(json::write(*t.find("required")), R"(["address","labels","argv","cwd","state","created_ms","screen","cols","rows"])");

  // One sample for each way a field can be described: plain words, nullable references, maps,
  // defaults and integers of several widths. Both sides are compared as parsed values, so spacing
  // in the expected text doesn't matter.
  struct Case {
    const char* key;
    const char* json;
  } cases[] = {
      {"state", R"({"description":"\"live\" or \"finished\".","type":"string"})"},
      {"screen", R"({"description":"\"exact\", or \"inexact\" after a core crash (older history may be missing).","type":"string"})"},
      {"status",
       R"({"anyOf":[{"$ref":"#/$defs/Status"},{"type":"null"}],"default":null,"description":"The program's own word for what it's doing (OSC 7501 root record);\nnull if it never said, or after it exited."})"},
      {"first_message",
       R"({"anyOf":[{"$ref":"#/$defs/FirstMessage"},{"type":"null"}],"description":"A template first message that was not sent; retained for later inspection."})"},
      {"records",
       R"({"additionalProperties":{"$ref":"#/$defs/Status"},"description":"Other 7501 records by id (programs reporting on several things).","type":"object"})"},
      {"identity",
       R"({"default":"","description":"Which terminal the program believes it runs in (TERM_PROGRAM and\nversion), fixed at start; XTVERSION answers with it.","type":"string"})"},
      {"title", R"({"default":"","type":"string"})"},
      {"turn", R"({"default":0,"description":"Goes up each time the status leaves `working`.","format":"uint64","minimum":0,"type":"integer"})"},
      {"die_with_parent", R"({"default":false,"type":"boolean"})"},
      {"name", R"({"type":["string","null"]})"},
      {"pid", R"({"format":"uint32","minimum":0,"type":["integer","null"]})"},
      {"exit_code", R"({"format":"int32","type":["integer","null"]})"},
      {"cols", R"({"format":"uint16","maximum":65535,"minimum":0,"type":"integer"})"},
      {"paste_gap_ms", R"({"format":"uint64","minimum":0,"type":["integer","null"]})"},
      {"keep",
       "{\"default\":false,\"description\":\"Replace a lost program with this machine\u2019s shell, in place. Exit "
       "with a code and kill remain final.\",\"type\":\"boolean\"}"},
  };
  for (const Case& c : cases) {
    // Stops with the name of the missing key before at() is asked for it.
    ASSERT_TRUE(props.count(c.key)) << c.key;
    EXPECT_EQ(props.at(c.key), json::parse(c.json).value()) << c.key;
  }
  // The maximum of 255 comes from the uint8 type. The real range of 0..100 is stated only in the
  // description, so the schema alone doesn't enforce it.
  EXPECT_EQ(json::write(*defs.at("Status").find("properties")->find("progress")),
            R"({"description":"0..100 (working or blocked, when the program said).","format":"uint8","maximum":255,"minimum":0,"type":["integer","null"]})");
  EXPECT_EQ(json::write(*defs.at("Status").find("required")), R"(["state"])");
  EXPECT_EQ(json::write(*defs.at("Foreground").find("properties")->find("pid")),
            R"({"description":"The foreground process group's leader.","format":"int32","type":"integer"})");

  // A new generator, so that the missing Terminal definition checked at the end speaks for
  // RunResult alone: it spells the fields out instead of referring to Terminal.
  json::SchemaGen g;
  run_result_schema(g);
  json::Object d = g.take_definitions();
  const json::Value& run = d.at("RunResult");
  // Terminal lists 33 properties above, so at least two of these 35 belong to the result alone.
  // The required list is the same as Terminal's, so those extra ones are optional.
  EXPECT_EQ(run.find("properties")->as_object().size(), 35u);
  EXPECT_EQ(json::write(*run.find("required")), json::write(*t.find("required")));
  // The result describes first_message in its own words, replacing the text Terminal has for the
  // same key.
  EXPECT_EQ(json::write(*run.find("properties")->find("first_message")->find("description")),
            R"("Template runs: whether the first message went in.")");
  EXPECT_EQ(run.find("description"), nullptr);
  EXPECT_EQ(d.count("Terminal"), 0u);
}

TEST(Schema, TheWritingContractListsThePublicFieldsAlwaysWritten) {
  // Under the writing contract a field is required when it is always written, even if it may be
  // null or has a default: name, pid and keep join the list. Six of the 33 stay out:
  // first_message, foreground, records, stop, submit and paste_gap_ms. The comparison is on text,
  // so the order of the names counts as well.
  json::SchemaGen gen(json::Contract::Writing);
  gen.record(json::record_of<Terminal>());
  EXPECT_EQ(json::write(*gen.take_definitions().at("Terminal").find("required")),
            R"(["address","name","labels","argv","cwd","keep","state","pid","exit_code","signal","reason",)"
            R"("created_ms","finished_ms","screen","cols","rows","identity","status","status_ms","turn","reported",)"
            R"("title","parent","notify","die_with_parent","rm","template"])");
}

TEST(Schema, ResultsReferToTheTerminalTheRuntimeProvides) {
  json::SchemaGen g;
  // The runtime's schemas go in before the api results, which must then point at Terminal by
  // reference rather than carry a copy.
  provide_schemas(g);
  g.record(json::record_of<api::ListResult>());
  g.record(json::record_of<api::AttachResult>());
  json::Object defs = g.take_definitions();
  EXPECT_EQ(json::write(*defs.at("ListResult").find("properties")->find("terminals")->find("items")),
            R"({"$ref":"#/$defs/Terminal"})");
  EXPECT_EQ(json::write(*defs.at("AttachResult").find("properties")->find("terminal")), R"({"$ref":"#/$defs/Terminal"})");
  std::string names;
  for (const auto& [k, v] : defs) names += k + " ";
  // Just two results are recorded by name here; the other definitions arrive through them or
  // through provide_schemas.
  EXPECT_EQ(names, "AttachResult FirstMessage Foreground ListResult MachineView Status Terminal ");
  // A member the public view hides must stay hidden when Terminal is reached through another type.
  EXPECT_EQ(defs.at("Terminal").find("properties")->find("seen"), nullptr);
}

}  // namespace
}  // namespace zc::runtime
