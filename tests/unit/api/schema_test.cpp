// The schemas of the API records: what is particular to each (descriptions, defaults, floors,
// flattened locations, enumerations), checked as written values.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/types.hpp"
#include "json/schema.hpp"

namespace zc::api {
namespace {

// Generates the schema of one record in a generator of its own, so the definitions hold just that
// record and what it refers to. With the all-records generator below, neighbours would hide
// whether a record had filed something extra. The pair is the reference first, then the
// definitions.
template <class R>
std::pair<json::Value, json::Object> build(json::Contract c = json::Contract::Reading) {
  json::SchemaGen g(c);
  // The reference has to be asked for before the definitions are taken, because this call is what
  // files the record in the generator.
  json::Value ref = g.record(json::record_of<R>());
  return {ref, g.take_definitions()};
}

// Every record a method takes or answers with, asked for in one generator as the description does,
// and the first message that a terminal's view (made by the runtime) refers to.
json::Object all_definitions() {
  // No contract is named here, and the expected values follow the reading one: TerminalParams
  // requires only `terminal` in this set, while under Writing it requires `terminal` and `caller`.
  json::SchemaGen g;
  // The list holds pointers to functions, so one loop can cover records of different types; each
  // is called only when the body runs. Nested types such as Edit, Display, HolderInfo or
  // InitialSize are not listed, yet they end up in the definitions because listed records refer to
  // them.
  for (const json::Record& (*d)() : {
           &json::record_of<HelloParams>,     &json::record_of<TerminalParams>,    &json::record_of<KeepParams>,
           &json::record_of<LabelParams>,     &json::record_of<ReadParams>,        &json::record_of<ListParams>,
           &json::record_of<RunParams>,       &json::record_of<AttachParams>,      &json::record_of<SendParams>,
           &json::record_of<KeysParams>,      &json::record_of<InterruptParams>,   &json::record_of<WaitParams>,
           &json::record_of<PutParams>,       &json::record_of<ExecParams>,        &json::record_of<FileReadParams>,
           &json::record_of<FileWriteParams>, &json::record_of<FileEditParams>,    &json::record_of<DocGetParams>,
           &json::record_of<DocSetParams>,    &json::record_of<SubscribeParams>,   &json::record_of<MachineAddParams>,
           &json::record_of<MachineParams>,   &json::record_of<MachineRenameParams>, &json::record_of<Empty>,
           &json::record_of<HelloResult>,     &json::record_of<StatusResult>,      &json::record_of<StopResult>,
           &json::record_of<TemplatesResult>, &json::record_of<ListResult>,        &json::record_of<RemoveResult>,
           &json::record_of<ReadResult>,      &json::record_of<AttachResult>,      &json::record_of<SendResult>,
           &json::record_of<WaitResult>,      &json::record_of<KeysResult>,        &json::record_of<InterruptResult>,
           &json::record_of<PutResult>,       &json::record_of<FileResult>,        &json::record_of<ExecResult>,
           &json::record_of<FileReadResult>,  &json::record_of<DocGetResult>,      &json::record_of<DocSetResult>,
           &json::record_of<SubscribeResult>, &json::record_of<Machine>,           &json::record_of<MachineListResult>,
           &json::record_of<MachineView>,     &json::record_of<FirstMessage>})
    g.record(d());
  return g.take_definitions();
}

// "Name/key/key…" inside the definitions, written; "absent" when a step is missing.
std::string at(const json::Object& defs, std::string_view path) {
  size_t slash = path.find('/');
  auto it = defs.find(std::string(path.substr(0, slash)));
  if (it == defs.end()) return "absent";
  // Points into the caller's definitions instead of copying subtrees; only the text written at the
  // end leaves the function.
  const json::Value* v = &it->second;
  // `slash` is the end of the step just taken. When it is npos that step was the last one, and
  // substr(0, npos) has already taken the whole remaining path.
  while (slash != std::string_view::npos) {
    // Drops the finished step and its slash. The next position must be searched again afterwards,
    // since offsets now count from the shortened path.
    path.remove_prefix(slash + 1);
    slash = path.find('/');
    v = v->find(std::string(path.substr(0, slash)));
    if (!v) return "absent";
  }
  return json::write(*v);
}

// Compares written JSON text, so key order and escapes count as much as content. Object keys come
// out alphabetically, while `required` keeps an order of its own: Edit writes its properties as
// new, old but requires ["old","new"].
TEST(ApiSchema, ExactValues) {
  const json::Object defs = all_definitions();
  // The cases pin how optional things are expressed. A nullable plain type becomes a type list
  // such as ["string","null"], but a nullable reference needs `anyOf` with a null branch, as in
  // RunParams' `size`. A record that requires nothing has no `required` key at all, hence "absent"
  // for Display and RunParams. A field of free JSON is the schema `true`, and becomes an object
  // once it has a description to carry, as in DocSetParams.
  struct Case {
    std::string_view path;
    std::string_view json;
  } cases[] = {
      {"InitialSize/properties/cols",
       R"({"description":"Initial terminal width in columns (at least 1).","format":"uint16","maximum":65535,"minimum":1,"type":"integer"})"},
      {"InitialSize/required", R"(["cols","rows"])"},
      {"Edit",
       R"({"properties":{"new":{"type":"string"},"old":{"description":"Exact text, found exactly once in the file as it was.","type":"string"}},"required":["old","new"],"type":"object"})"},
      {"WaitResult/properties/children",
       R"({"description":"With `children`: one result per child it reports on.","items":{"$ref":"#/$defs/WaitResult"},"type":"array"})"},
      {"WaitResult/required", R"(["terminal","ended","reason","turn","children"])"},
      {"WaitResult/properties/from",
       R"({"description":"With a message: the sender's address (the text is already in your input);\nnull when a person sent it.","type":["string","null"]})"},
      {"FirstMessage/required", R"(["sent"])"},
      {"FileWriteParams/required", R"(["path","data"])"},
      {"FileWriteParams/description", R"("A file here or on a machine.")"},
      {"FileReadParams/required", R"(["path"])"},
      {"FileEditParams/properties/edits/items", R"({"$ref":"#/$defs/Edit"})"},
      {"FileResult/properties/path", R"({"description":"The file written, absolute.","type":"string"})"},
      {"PutResult/properties/path",
       R"({"description":"Where it landed, as the terminal's machine sees it.","type":"string"})"},
      {"FileResult/properties/bytes", R"({"format":"uint","minimum":0,"type":"integer"})"},
      {"AttachParams/properties/display",
       R"({"$ref":"#/$defs/Display","default":{"bg":null,"cell":null,"cursor":null,"fg":null},"description":"The viewer's own colors and cell size, used to answer display queries."})"},
      {"AttachParams/properties/caller",
       R"({"default":null,"description":"Who is calling (`ZC_TERMINAL_ID` inside a terminal): never itself.","type":["string","null"]})"},
      {"AttachParams/required", R"(["terminal","cols","rows"])"},
      {"ReadParams/properties/caller", R"({"type":["string","null"]})"},
      {"Display/properties/cell",
       R"({"description":"Cell size in pixels: `[width, height]`.","items":{"format":"uint32","minimum":0,"type":"integer"},"maxItems":2,"minItems":2,"type":["array","null"]})"},
      {"Display/required", "absent"},
      {"RunParams/required", "absent"},
      {"RunParams/properties/size/anyOf", R"([{"$ref":"#/$defs/InitialSize"},{"type":"null"}])"},
      {"RunParams/properties/argv/default", "[]"},
      {"RunParams/properties/line/default", "absent"},
      {"SendParams/properties/if",
       R"({"anyOf":[{"$ref":"#/$defs/IdleOrWorking"},{"type":"null"}],"description":"Only type if the status is exactly this."})"},
      {"IdleOrWorking", R"({"enum":["idle","working"],"type":"string"})"},
      {"Children", R"({"enum":["any","all"],"type":"string"})"},
      {"InterruptResult/properties/outcome/type", R"("string")"},
      {"InterruptResult/properties/outcome/enum", "absent"},
      {"ReadResult/properties/how/type", R"("string")"},
      {"ReadResult/required", R"(["text","complete","how"])"},
      {"MachineView/properties/state",
       R"({"description":"connecting, connected, needs_login or unreachable.","type":"string"})"},
      {"MachineView/required", R"(["name","target","id","host","version","state"])"},
      {"MachineView/description", R"("A machine as `machine ls` and `ls` show it: its profile and its line now.")"},
      {"Machine/properties/via/default", "false"},
      {"Machine/properties/session",
       R"({"description":"The zc session there (null: its default).","type":["string","null"]})"},
      {"MachineAddParams/properties/target",
       R"({"description":"How ssh reaches it: `vps`, `ops@10.0.0.7`, `ops@10.0.0.7:2222`, a Host from ~/.ssh/config.","type":["string","null"]})"},
      {"MachineAddParams/properties/via/description",
       R"("Reach it with this command instead of ssh: it is given a shell line to\nrun there as its last argument, like ssh (`ssh -p 2222 -i key user@ip`,\n`fly ssh console -a app --pty=false -C`). It must pass bytes both ways\nuntouched and ask nothing. Needs --name.")"},
      {"MachineAddParams/required", "absent"},
      {"ListResult/required", R"(["terminals","hidden_finished","machines"])"},
      {"ListResult/properties/terminals/items", R"({"$ref":"#/$defs/Terminal"})"},
      {"HelloParams/required", "absent"},
      {"HelloParams/properties/features/default", "[]"},
      {"HelloResult/required", R"(["generation","version","core","framed","methods","features"])"},
      {"StatusResult/properties/holder/anyOf", R"([{"$ref":"#/$defs/HolderInfo"},{"type":"null"}])"},
      {"StatusResult/required", R"(["core","version","pid","uptime_ms","holders","live","finished"])"},
      {"ExecParams/required", "absent"},
      {"ExecParams/properties/argv/default", "absent"},
      {"ExecParams/properties/env/default", "{}"},
      {"DocGetResult/properties/value", "true"},
      {"DocSetParams/properties/value",
       R"({"description":"Any JSON value, at most 1 MiB when serialized; null deletes it."})"},
      {"TerminalParams/required", R"(["terminal"])"},
      {"Empty", R"({"type":"object"})"},
  };
  // The path is streamed so that a failure tells which row broke; EXPECT lets the remaining rows
  // still run.
  for (const Case& c : cases) EXPECT_EQ(at(defs, c.path), c.json) << c.path;

  // The ssh texts are counted in bytes.
  const json::Value& add = *defs.at("MachineAddParams").find("properties");
  // as_string gives the text itself, not its written form, so quotes are not counted and each of
  // the three line breaks in the `via` text counts as one byte, not as the two characters of an
  // escape.
  EXPECT_EQ(add.find("target")->find("description")->as_string().size(), 90u);
  EXPECT_EQ(add.find("via")->find("description")->as_string().size(), 254u);
}

// Pins the complete set of definition names, so a new record, or a nested type that starts to be
// filed separately, fails here until the list is updated.
TEST(ApiSchema, OnlyTheCallersChoicesAreFiledAsEnumerations) {
  // The words a result reports are plain strings that their descriptions name; the only words
  // with definitions of their own are the two a caller chooses.
  std::string names;
  // The definitions iterate in alphabetical order, which keeps the joined text stable. A space
  // follows each name, the last one too, so the expected text also ends in a space.
  for (const auto& [k, v] : all_definitions()) names += k + " ";
  // Terminal is not among the names although ListResult's items refer to "#/$defs/Terminal": the
  // generator filled here leaves that definition to the runtime. FirstMessage is present because
  // it was recorded explicitly.
  EXPECT_EQ(names,
            "AttachParams AttachResult Children CoreInfo Display DocGetParams DocGetResult DocSetParams DocSetResult "
            "Edit Empty ExecParams ExecResult FileEditParams FileReadParams FileReadResult FileResult "
            "FileWriteParams FirstMessage HelloParams HelloResult HolderInfo IdleOrWorking InitialSize "
            "InterruptParams InterruptResult KeepParams KeysParams KeysResult LabelParams ListParams ListResult "
            "Machine MachineAddParams MachineListResult MachineParams MachineRenameParams MachineView PutParams "
            "PutResult ReadParams ReadResult RemoveResult RunParams SendParams SendResult StatusResult StopResult "
            "SubscribeParams SubscribeResult TemplateInfo TemplatesResult TerminalParams WaitParams WaitResult ");
}

// WaitResult contains an array of WaitResult, so expanding it in place would never end. The record
// is filed once under its name, and the inner use is the same reference that the caller gets for
// the outer one.
TEST(ApiSchema, SelfReferenceIsDefinedOnce) {
  auto [ref, defs] = build<WaitResult>();
  EXPECT_EQ(json::write(ref), R"({"$ref":"#/$defs/WaitResult"})");
  // ASSERT, so that the lookup below is not tried on a set with the wrong contents.
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(json::write(*defs.at("WaitResult").find("properties")->find("children")->find("items")),
            R"({"$ref":"#/$defs/WaitResult"})");
}

// The fields of a flattened part appear directly among the record's own properties. The part gets
// neither a property nor a definition of its own, which the count of one definition shows.
TEST(ApiSchema, FlatteningFilesNothing) {
  auto [ref, defs] = build<FileReadParams>();
  std::string keys;
  // Keys are joined in alphabetical order, not in the order of the record's fields.
  for (const auto& [k, v] : defs.at("FileReadParams").find("properties")->as_object()) keys += k + " ";
  EXPECT_EQ(keys, "cwd limit offset on path ");
  EXPECT_EQ(defs.size(), 1u);
}

// Under the writing contract `required` grows to the fields that are always present in output,
// even if a reader would accept their absence. WaitResult gains `status`, `exit_code` and
// `signal`, Display goes from no list to all four fields, and TerminalParams gains `caller`.
// WaitResult's `from` is in neither list, so output may leave it out.
TEST(ApiSchema, TheWritingContractListsWhatIsAlwaysWritten) {
  struct Case {
    // The record type is a template argument and cannot vary in a loop, so each row wraps its own
    // call in a lambda without captures, which converts to this pointer. Each lambda returns a
    // copy of the list, made before the temporary definitions it was found in are destroyed.
    json::Value (*required)();
    std::string_view json;
  } cases[] = {
      {[] { return *build<WaitResult>(json::Contract::Writing).second.at("WaitResult").find("required"); },
       R"(["terminal","ended","reason","status","turn","exit_code","signal","children"])"},
      {[] { return *build<Display>(json::Contract::Writing).second.at("Display").find("required"); },
       R"(["fg","bg","cursor","cell"])"},
      {[] { return *build<MachineView>(json::Contract::Writing).second.at("MachineView").find("required"); },
       R"(["name","target","via","temporary","session","id","host","version","state"])"},
      {[] { return *build<TerminalParams>(json::Contract::Writing).second.at("TerminalParams").find("required"); },
       R"(["terminal","caller"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write(c.required()), c.json);
}

}  // namespace
}  // namespace zc::api
