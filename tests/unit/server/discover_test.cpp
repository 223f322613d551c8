// The API description of this build: the catalogue read from the method table and the document
// `rpc.discover` answers, checked against the values the API promises.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "api/discover.hpp"
#include "runtime/terminal.hpp"
#include "support/json_path.hpp"
#include "unit/server/api_order.hpp"
#include "unit/server/server_fixture.hpp"

namespace zc::test {
namespace {

using Discover = ServerFixture;

// Dereferences the parse result unchecked, so pass it well-formed literals only.
json::Value parse(std::string_view s) { return *json::parse(s); }

// The table's rows in the API's order.
std::vector<api::Method> whole_table() {
  std::vector<api::Method> out;
  for (std::string_view name : kApiOrder) {
    // A name the table lacks is reported and skipped, because gtest's fatal assertions cannot be
    // used in a function that returns a value. The result is then shorter than kApiOrder, and rows
    // after the gap no longer share an index with it.
    const api::Method* m = server::find_method(name);
    EXPECT_NE(m, nullptr) << name << " is missing from the table";
    if (m) out.push_back(*m);
  }
  return out;
}

// Builds the document straight from the table, without a dispatch. Both halves of the catalogue
// are moved out, so `c` must not be read afterwards. The version is handed in here;
// HelloAndTheDocumentListTheTable checks the one that a dispatch reports.
json::Value whole_document() {
  api::Catalogue c = api::describe_methods(whole_table(), &runtime::provide_schemas);
  return api::discover_document(std::move(c.methods), std::move(c.definitions), "0.1.18");
}

// Searches the list by `name` and returns a reference into `doc`, so `doc` must outlive the
// result.
const json::Value& method(const json::Value& doc, std::string_view name) {
  const json::Value& methods = member_at(doc, {"methods"});
  if (methods.is_array())
    for (const json::Value& m : methods.as_array())
      if (string_at(m, {"name"}) == name) return m;
  ADD_FAILURE() << "no method " << name;
  // A reference needs something to refer to after the call, hence the static. ADD_FAILURE does not
  // stop the test, so the caller goes on with this null value.
  static const json::Value none;
  return none;
}

// Each key is followed by a blank, the last one too, so expected strings end in a space, as in
// "$ref ". Keys come in the object's iteration order, so comparing the string checks their order
// as well.
std::string keys_of(const json::Value& v) {
  std::string out;
  for (const auto& [k, x] : v.as_object()) out += k + " ";
  return out;
}

// Every string of the document, with the path to it.
void each_string(const json::Value& v, const std::function<void(const std::string&)>& f) {
  if (const std::string* s = v.get_string()) f(*s);
  if (const json::Array* a = v.get_array())
    for (const json::Value& x : *a) each_string(x, f);
  if (const json::Object* o = v.get_object())
    for (const auto& [k, x] : *o) {
      // Keys go to `f` as well as values, so a check over strings also covers member names.
      f(k);
      each_string(x, f);
    }
}

// Calls `f` for a member named `$ref` only when it holds a string. If it holds an object or array,
// the walk just descends into it.
void each_ref(const json::Value& v, const std::function<void(const std::string&)>& f) {
  if (const json::Array* a = v.get_array())
    for (const json::Value& x : *a) each_ref(x, f);
  if (const json::Object* o = v.get_object())
    for (const auto& [k, x] : *o) {
      if (k == "$ref" && x.is_string()) f(x.as_string());
      each_ref(x, f);
    }
}

// Compares the catalogue row by row with the table it was built from. Both follow kApiOrder, so
// one index serves all three.
TEST_F(Discover, TheCatalogueReadsTheTable) {
  const std::vector<api::Method> table = whole_table();
  api::Catalogue c = api::describe_methods(table, &runtime::provide_schemas);
  // Fatal, because the loop below uses this count to index kApiOrder and `table`.
  ASSERT_EQ(c.methods.size(), 32u);
  for (size_t i = 0; i < c.methods.size(); ++i) {
    const json::Value& e = c.methods[i];
    EXPECT_EQ(keys_of(e), "description errors name params result ") << kApiOrder[i];
    EXPECT_EQ(e.find("name")->as_string(), kApiOrder[i]);
    EXPECT_EQ(e.find("description")->as_string(), table[i].summary);
    std::vector<std::string_view> kinds(table[i].errors.list().begin(), table[i].errors.list().end());
    std::vector<std::string> listed = api::string_items(e.find("errors"));
    // The kinds must match in order, not just as a set.
    EXPECT_EQ(std::vector<std::string_view>(listed.begin(), listed.end()), kinds) << kApiOrder[i];
    // Parameters whole, results by reference.
    EXPECT_EQ(json::write(*e.find("params")->find("type")), R"("object")") << kApiOrder[i];
    // rpc.discover comes last and its result is the schema `true`, which has no keys to list. It
    // is checked after the loop.
    if (kApiOrder[i] != "rpc.discover") {
      EXPECT_EQ(keys_of(*e.find("result")), "$ref ") << kApiOrder[i];
    }
  }
  EXPECT_EQ(json::write(*c.methods.back().find("result")), "true");
  EXPECT_EQ(json::write(*c.methods[1].find("params")), R"({"type":"object"})");

  std::string names;
  // One string pins both the set of names and their byte order, so adding, dropping or renaming a
  // definition shows up here.
  for (const auto& [name, schema] : c.definitions) names += name + " ";
  EXPECT_EQ(names,
            "AttachResult Children CoreInfo Display DocGetResult DocSetResult Edit ExecResult FileReadResult FileResult "
            "FirstMessage Foreground HelloResult HolderInfo IdleOrWorking InitialSize InterruptResult KeysResult "
            "ListResult Machine MachineListResult MachineView PutResult ReadResult RemoveResult RunResult SendResult "
            "Status StatusResult StopResult SubscribeResult TemplateInfo TemplatesResult Terminal WaitResult ");
  EXPECT_EQ(c.definitions.size(), 35u);

  // Each build has a generator of its own.
  api::Catalogue again = api::describe_methods(table, &runtime::provide_schemas);
  // Equal text shows that the first call left nothing behind that adds to or shortens what the
  // second one collects.
  EXPECT_EQ(json::write(json::Value(again.methods)), json::write(json::Value(c.methods)));
  EXPECT_EQ(json::write(json::Value(again.definitions)), json::write(json::Value(c.definitions)));
}

// Follows the catalogue through its conversion: a parameter schema becomes a list of descriptors,
// error kinds become error objects, and the definitions move under `components`.
TEST_F(Discover, TheDocumentsPromisedValues) {
  const json::Value doc = whole_document();
  EXPECT_EQ(keys_of(doc), "components info methods openrpc ");
  EXPECT_EQ(keys_of(*doc.find("components")), "schemas ");
  const json::Value& run = method(doc, "terminal.run");
  EXPECT_EQ(keys_of(run), "description errors name paramStructure params result ");
  EXPECT_EQ(keys_of(run.find("params")->as_array()[0]), "description name required schema ");
  const json::Array& errors = run.find("errors")->as_array();
  // Index 0 is invalid_params with JSON-RPC's own code, -32602. Indexes 1 to 7 share -32000, so a
  // client has to tell them apart by `data.kind`, which is `config` at index 7.
  ASSERT_EQ(errors.size(), 8u);
  EXPECT_EQ(keys_of(errors[0]), "code data message ");
  EXPECT_EQ(json::write(errors[0]), R"({"code":-32602,"data":{"kind":"invalid_params"},"message":"invalid_params"})");
  for (size_t i = 1; i < errors.size(); ++i) EXPECT_EQ(json::write(*errors[i].find("code")), "-32000");
  EXPECT_EQ(json::write(*errors[7].find("data")), R"({"kind":"config"})");

  // Having no parameters or errors gives empty arrays, not absent members.
  for (std::string_view name : {"server.status", "rpc.discover"}) {
    EXPECT_EQ(at(method(doc, name), {"params"}), "[]") << name;
    EXPECT_EQ(at(method(doc, name), {"errors"}), "[]") << name;
  }
  EXPECT_EQ(json::write(*method(doc, "rpc.discover").find("result")),
            R"({"name":"result","schema":{"$ref":"https://meta.open-rpc.org/"}})");
  EXPECT_EQ(json::write(*method(doc, "terminal.get").find("result")),
            R"({"name":"result","schema":{"$ref":"#/components/schemas/Terminal"}})");

  // Descriptors in byte order of their names; `display` refers to its record with its default.
  std::string names;
  // The `!` marks a required parameter: "cols! " is required, "caller " is optional.
  for (const json::Value& d : method(doc, "terminal.attach").find("params")->as_array())
    names += d.find("name")->as_string() + (d.find("required")->as_bool() ? "! " : " ");
  EXPECT_EQ(names, "caller cols! display history observe resize_notifications resumed rows! terminal! ");
  for (const json::Value& d : method(doc, "terminal.attach").find("params")->as_array())
    if (d.find("name")->as_string() == "display") {
      // The default sits beside `$ref` in the same schema. The list of names compared above proves
      // that `display` exists; without it this loop could pass having checked nothing.
      EXPECT_EQ(json::write(*d.find("schema")->find("$ref")), R"("#/components/schemas/Display")");
      EXPECT_EQ(json::write(*d.find("schema")->find("default")), R"({"bg":null,"cell":null,"cursor":null,"fg":null})");
    }
  std::string required;
  for (const json::Value& d : method(doc, "file.write").find("params")->as_array())
    required += d.find("name")->as_string() + (d.find("required")->as_bool() ? "! " : " ");
  EXPECT_EQ(required, "cwd data! on path! ");
  // A client may send hello with null parameters, as HelloAndTheDocumentListTheTable does, so none
  // may be marked required.
  for (const json::Value& d : method(doc, "hello").find("params")->as_array())
    EXPECT_FALSE(d.find("required")->as_bool()) << json::write(d);

  const json::Value& defs = *doc.find("components")->find("schemas");
  EXPECT_EQ(json::write(*defs.find("InitialSize")->find("properties")->find("cols")),
            R"({"description":"Initial terminal width in columns (at least 1).","format":"uint16","maximum":65535,"minimum":1,"type":"integer"})");
  // Properties come in byte order, `new` before `old`, while `required` is an array with an order
  // of its own, `old` first.
  EXPECT_EQ(json::write(*defs.find("Edit")),
            R"({"properties":{"new":{"type":"string"},"old":{"description":"Exact text, found exactly once in the file as it was.","type":"string"}},"required":["old","new"],"type":"object"})");
  // WaitResult contains itself through `children`; the reference is what keeps its schema finite.
  EXPECT_EQ(json::write(*defs.find("WaitResult")->find("properties")->find("children")->find("items")),
            R"({"$ref":"#/components/schemas/WaitResult"})");
  const json::Value& terminal = *defs.find("Terminal");
  EXPECT_EQ(terminal.find("properties")->as_object().size(), 33u);
  EXPECT_EQ(json::write(*terminal.find("required")),
            R"(["address","labels","argv","cwd","state","created_ms","screen","cols","rows"])");

  // References all point into the components, and every one of them is there.
  each_string(doc, [](const std::string& s) { EXPECT_FALSE(s.starts_with("#/$defs/")) << s; });
  size_t refs = 0;
  each_ref(doc, [&](const std::string& ref) {
    ++refs;
    // Leaves the lambda, not the test. The meta-schema lies outside the document, so it has no
    // entry in `defs`.
    if (ref == api::kOpenRpcMetaSchema) return;
    ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    // Cuts the prefix off before the lookup: "#/components/schemas/Terminal" is looked up as
    // "Terminal".
    EXPECT_NE(defs.find(ref.substr(std::string_view("#/components/schemas/").size())), nullptr) << ref;
  });
  // Guards against a walk that finds no references, which would pass the checks above without
  // making any.
  EXPECT_GT(refs, 40u);
}

TEST_F(Discover, HelloAndTheDocumentListTheTable) {
  auto hello = dispatch("hello", json::Value());
  auto doc = dispatch("rpc.discover", json::Value());
  ASSERT_TRUE(hello && doc);
  std::vector<std::string> listed = api::string_items(hello->find("methods"));
  std::vector<std::string> described, table;
  for (const json::Value& m : doc->find("methods")->as_array()) described.push_back(m.find("name")->as_string());
  // Read from method_table() itself, not by way of kApiOrder, so the table's own order is what
  // hello and the document are held to.
  for (const api::Method& m : server::method_table()) table.emplace_back(m.name);
  EXPECT_EQ(described, table);
  EXPECT_EQ(listed, table);
  EXPECT_EQ(described.back(), "rpc.discover");
  EXPECT_EQ(text(doc->find("info")->find("version")), "0.1.18");
}

// The method takes no parameters, yet null, an empty array and any of the objects tried here,
// unknown members included, give the same answer byte for byte.
TEST_F(Discover, ParamsOfTheDescription) {
  auto first = dispatch("rpc.discover", json::Value());
  ASSERT_TRUE(first) << first.error().message;
  const std::string want = json::write(*first);
  for (std::string_view p : {"null", "{}", "[]", R"({"x":1})", R"({"generation":2})"}) {
    auto r = dispatch("rpc.discover", parse(p));
    ASSERT_TRUE(r) << p << ": " << r.error().message;
    EXPECT_EQ(json::write(*r), want) << p;
  }
  // An array with something in it and the bare scalars are refused, even when the array's one
  // element is an empty object.
  for (std::string_view p : {"[1]", "[{}]", "\"x\"", "7", "true"}) {
    auto r = dispatch("rpc.discover", parse(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code, kInvalidParamsCode) << p;
    EXPECT_EQ(r.error().kind, "invalid_params") << p;
    EXPECT_EQ(r.error().hint, "see `zc schema`") << p;
    EXPECT_FALSE(r.error().message.empty()) << p;
  }
}

}  // namespace
}  // namespace zc::test
