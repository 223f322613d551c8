// What is particular to each params record: its defaults, which fields it needs (by key and by
// position), the type of each field where that is a choice, its enumeration words, and its
// texts. The reading rules themselves are tested once, in tests/unit/json. JSON in, the record
// (written back as a value) or the exact invalid_params message out.
#include <gtest/gtest.h>

#include <functional>

#include "api/types.hpp"

namespace zc::api {
namespace {

using Reader = std::function<Result<json::Value>(const json::Value&)>;

// Reads the params into R and writes the record back as JSON, so a table row can compare text
// instead of fields. Defaults filled in by the reader become visible this way, and a refusal is
// handed on with its code, kind and hint untouched for run to check.
template <class R>
Result<json::Value> via(const json::Value& p) {
  auto r = from_params<R>(p);
  if (!r) return std::unexpected(r.error());
  return json::record_value(*r);
}

// The same round trip for records that keep path, on and cwd in a nested `at`. These three are set
// on the written value by hand, with an unset on or cwd as null, so the expected text of a file
// record shows all three at the top level.
template <class R>
Result<json::Value> via_located(const json::Value& p) {
  auto r = from_params<R>(p);
  if (!r) return std::unexpected(r.error());
  json::Value v = json::record_value(*r);
  v.set("path", r->at.path);
  v.set("on", r->at.on ? json::Value(*r->at.on) : json::Value());
  v.set("cwd", r->at.cwd ? json::Value(*r->at.cwd) : json::Value());
  return v;
}

// One table row. `what` serves the failure trace and selects nothing: the reader decides which
// record is read, so rows labelled get and kill can share one.
struct Case {
  const char* what;
  Reader read;
  const char* params;  // nullptr: no params at all
  const char* expect;  // JSON of the record, or "!" and the error message
};

// Malformed JSON in a table marks the test as failed but does not stop it, since ASSERT needs a
// function returning void. The null value returned then lets the caller go on.
json::Value parse(const char* s) {
  auto v = json::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : json::Value();
}

// Walks a table and checks each row's outcome. A failed ASSERT returns from here, so the rows
// after it in the same table are not run; the trace names the row that stopped it.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + (c.params ? c.params : "(none)"));
    // A row without params hands the reader a default Value, which is JSON null, so it behaves
    // like a row that spells out "null".
    json::Value params = c.params ? parse(c.params) : json::Value();
    Result<json::Value> got = c.read(params);
    // No JSON text begins with an exclamation mark, so it can mark an expected error without a
    // field of its own; the message starts one character later.
    if (c.expect[0] == '!') {
      ASSERT_FALSE(got.has_value()) << json::write(*got);
      EXPECT_EQ(got.error().message, c.expect + 1);
      // Every refusal by a params reader must carry the same code, kind and hint, so they are
      // checked here once and the tables state just the message.
      EXPECT_EQ(got.error().code, -32602);
      EXPECT_EQ(got.error().kind, "invalid_params");
      EXPECT_EQ(got.error().hint, "see `zc schema`");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // The expected text is parsed and written again before comparing, so its spacing and key
      // order are free. What has to match is the set of keys and their values.
      EXPECT_EQ(json::write(*got), json::write(parse(c.expect)));
    }
  }
}

const Reader hello = via<HelloParams>;
const Reader empty = via<Empty>;

TEST(Params, HelloAndEmpty) {
  // Keys are in byte order here, as the writer puts them out. By position the order is the
  // record's own: generation comes first, then framed, and features is last.
  const char* none = R"({"calls_you":null,"core":null,"features":[],"framed":false,"generation":null})";
  // By position, a field with a default may be left out but a nullable one may not, and the length
  // in the message is the index of the first field that could not be filled. For `[1]` generation
  // is 1, framed falls back to false, and index 2 has no default, so it says 2 although one
  // element was sent. By key, nullable fields may be missing. 4294967296 is 2^32, one past u32.
  // `Framed` is an unknown key and is passed over, and of two equal keys the later wins.
  run({
      {"hello", hello, nullptr, none},
      {"hello", hello, "null", none},
      {"hello", hello, "{}", none},
      {"hello", hello, R"({"generation":null})", none},
      {"hello", hello, R"({"generation":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {"hello", hello, R"({"generation":7})", R"({"calls_you":null,"core":null,"features":[],"framed":false,"generation":7})"},
      {"hello", hello, R"({"Framed":true})", none},
      {"hello", hello, R"({"framed":true,"framed":false})", none},
      {"hello", hello, R"({"core":{"name":"a"}})", "!missing field `id`"},
      {"hello", hello, R"({"core":{}})", "!missing field `id`"},
      {"hello", hello, R"({"core":["x","y"]})", R"({"calls_you":null,"core":{"id":"x","name":"y"},"features":[],"framed":false,"generation":null})"},
      {"hello", hello, R"({"core":["x"]})", "!invalid length 1, expected struct CoreInfo with 2 elements"},
      {"hello", hello, R"([1,false,null,null])", R"({"calls_you":null,"core":null,"features":[],"framed":false,"generation":1})"},
      {"hello", hello, R"([1])", "!invalid length 2, expected struct HelloParams with 5 elements"},
      {"hello", hello, R"([])", "!invalid length 0, expected struct HelloParams with 5 elements"},
      {"hello", hello, R"([1,false,null])", "!invalid length 3, expected struct HelloParams with 5 elements"},
      {"empty", empty, R"({"anything":[1,2]})", "{}"},
      {"empty", empty, "[]", "{}"},
      {"empty", empty, nullptr, "{}"},
  });
}

TEST(Params, TerminalSelection) {
  // The row labels are method names while the readers are record types: get and kill both take
  // TerminalParams, so the rows for either one cover both.
  const Reader term = via<TerminalParams>, keep = via<KeepParams>, label = via<LabelParams>,
               read = via<ReadParams>, list = via<ListParams>;
  // An empty terminal name is accepted, so the reader checks that the field is present and not
  // what it holds. A key in the wrong case is unknown, which is why `Terminal` ends as a missing
  // `terminal`. By position `["t3"]` lacks the nullable caller and is refused, whereas
  // `["t3",null]` is enough for read because lines falls back to 0. When several fields are
  // missing, the first in record order is named: `{}` for keep reports terminal, not keep.
  run({
      {"get", term, R"({"terminal":"t3"})", R"({"caller":null,"terminal":"t3"})"},
      {"get", term, R"({"terminal":"t3","caller":null})", R"({"caller":null,"terminal":"t3"})"},
      {"get", term, R"(["t3"])", "!invalid length 1, expected struct TerminalParams with 2 elements"},
      {"get", term, R"(["t3",null])", R"({"caller":null,"terminal":"t3"})"},
      {"get", term, R"({"terminal":""})", R"({"caller":null,"terminal":""})"},
      {"kill", term, R"({"Terminal":"t3"})", "!missing field `terminal`"},
      {"kill", term, nullptr, "!missing field `terminal`"},
      {"keep", keep, R"({"terminal":"t3"})", "!missing field `keep`"},
      {"keep", keep, "{}", "!missing field `terminal`"},
      {"label", label, R"({"terminal":"t3","labels":{"team":"a","role":""}})", R"({"labels":{"role":"","team":"a"},"terminal":"t3"})"},
      {"read", read, R"({"terminal":"t3"})", R"({"caller":null,"lines":0,"terminal":"t3"})"},
      {"read", read, R"({"terminal":"t3","lines":200})", R"({"caller":null,"lines":200,"terminal":"t3"})"},
      {"read", read, R"({"terminal":"t3","lines":-1})", "!invalid value: integer `-1`, expected usize"},
      {"read", read, R"(["t3",null])", R"({"caller":null,"lines":0,"terminal":"t3"})"},
      {"list", list, nullptr, R"({"all":false,"labels":{}})"},
      {"list", list, "[]", R"({"all":false,"labels":{}})"},
      {"list", list, "[true]", R"({"all":true,"labels":{}})"},
  });
}

TEST(Params, ListParamsWriter) {
  EXPECT_EQ(json::write(json::record_value(ListParams{})), R"({"all":false,"labels":{}})");
  ListParams p;
  // The first entry spells out std::pair so that the loop can deduce the type of the bare braces
  // after it. `b` is assigned twice and keeps its later value, 3, and the labels come out sorted
  // although `b` went in first.
  for (auto [k, v] : {std::pair{"b", "1"}, {"a", "2"}, {"b", "3"}}) p.labels.insert_or_assign(k, v);
  EXPECT_EQ(json::write(json::record_value(p)), R"({"all":false,"labels":{"a":"2","b":"3"}})");
}

TEST(Params, Run) {
  const Reader run_ = via<RunParams>;
  // The record with nothing set. An unset name, cwd, parent, caller or timeout is written as null,
  // while an unset line, size or display has no key at all, so rows that set one of those three
  // add a key to this text instead of changing one.
  const char* empty_run =
      R"({"argv":[],"caller":null,"cwd":null,"die_with_parent":false,"env":{},"keep":false,"labels":{},"name":null,"no_notify":false,"no_parent":false,"outlive_parent":false,"parent":null,"rm":false,"timeout":null,"wait":false})";
  // Builds an expected text from the empty record with one key replaced or added, so a row shows
  // just the field it is about. Both the record and the value are parsed from JSON, so `value`
  // must be valid JSON text.
  auto with = [&](const char* key, const char* value) {
    json::Value v = parse(empty_run);
    v.set(key, parse(value));
    // The table holds bare pointers, so the texts must outlive this call. When the vector grows
    // its strings are moved, and strings this long hand over their heap buffer, which keeps the
    // earlier pointers good. A text short enough to be stored inside the string object would not
    // have that property.
    static std::vector<std::string> keep;
    keep.push_back(json::write(v));
    return keep.back().c_str();
  };
  // Length errors name the first index that can't be filled. Indexes 0 to 3, 7 and 8, and 10 to 16
  // have defaults; the others must be sent. So `[]` reports 4, seven elements report 9 and ten
  // report 17. A negative timeout passes, because the reader checks the type and parse_timeout the
  // range; a whole number becomes a float. A null display means unset, while `{}` is a display
  // with four nulls. A cell pair has one message for too few elements and another for too many.
  // 70000 is above the u16 limit of 65535.
  run({
      {"run", run_, nullptr, empty_run},
      {"run", run_, "null", empty_run},
      {"run", run_, "{}", empty_run},
      {"run", run_, R"({"argv":["ls"],"line":"ls -l"})", [&] {
         // Two keys change here, which `with` can't do, so the text is built in place. Giving both
         // argv and line is not refused: the reader keeps the two, and choosing between them is no
         // part of reading.
         json::Value v = parse(empty_run);
         v.set("argv", parse(R"(["ls"])"));
         v.set("line", "ls -l");
         // Static, so the pointer returned still holds after the lambda has ended. One string is
         // enough because this lambda is called at a single place.
         static std::string s = json::write(v);
         return s.c_str();
       }()},
      {"run", run_, R"({"timeout":5})", with("timeout", "5.0")},
      {"run", run_, R"({"timeout":2.5})", with("timeout", "2.5")},
      {"run", run_, R"({"timeout":-1})", with("timeout", "-1.0")},
      {"run", run_, R"({"timeout":null})", empty_run},
      {"run", run_, R"({"timeout":"5"})", "!invalid type: string \"5\", expected f64"},
      {"run", run_, R"({"size":{"cols":80,"rows":24}})", with("size", R"({"cols":80,"rows":24})")},
      {"run", run_, R"({"size":[80,24]})", with("size", R"({"cols":80,"rows":24})")},
      {"run", run_, R"({"size":{"cols":80}})", "!missing field `rows`"},
      {"run", run_, R"({"size":{}})", "!missing field `cols`"},
      {"run", run_, R"({"size":[80]})", "!invalid length 1, expected struct InitialSize with 2 elements"},
      {"run", run_, R"({"size":{"cols":0,"rows":0}})", with("size", R"({"cols":0,"rows":0})")},
      {"run", run_, R"({"size":{"cols":70000,"rows":1}})", "!invalid value: integer `70000`, expected u16"},
      {"run", run_, R"({"display":null})", empty_run},
      {"run", run_, R"({"display":{}})", with("display", R"({"bg":null,"cell":null,"cursor":null,"fg":null})")},
      {"run", run_, R"({"display":[null,null,null,null]})", with("display", R"({"bg":null,"cell":null,"cursor":null,"fg":null})")},
      {"run", run_, R"({"display":[null,null,null]})", "!invalid length 3, expected struct Display with 4 elements"},
      {"run", run_, R"({"display":{"cell":[8,16]}})", with("display", R"({"bg":null,"cell":[8,16],"cursor":null,"fg":null})")},
      {"run", run_, R"({"display":{"cell":[8]}})", "!invalid length 1, expected an array of length 2"},
      {"run", run_, R"({"display":{"cell":{}}})", "!invalid type: map, expected an array of length 2"},
      {"run", run_, R"({"display":{"cell":[8,16,1]}})", "!invalid length 3, expected fewer elements in array"},
      {"run", run_, R"({"bg":true})", empty_run},
      {"run", run_, R"({"die_with_parent":true})", with("die_with_parent", "true")},
      {"run", run_, R"([[],null,null,null,null,null,null,{},{},null,false,false,false,false,false,false,false,null,null])", empty_run},
      {"run", run_, R"([[],null,null,null,null,null,null,{},{},null,false,false,false,false,false,false,false,null])", "!invalid length 18, expected struct RunParams with 19 elements"},
      {"run", run_, "[]", "!invalid length 4, expected struct RunParams with 19 elements"},
      {"run", run_, R"([[],null,null,null,null])", "!invalid length 5, expected struct RunParams with 19 elements"},
      {"run", run_, R"([[],null,null,null,null,null,null])", "!invalid length 9, expected struct RunParams with 19 elements"},
      {"run", run_, R"([[],null,null,null,null,null,null,{},{},null])", "!invalid length 17, expected struct RunParams with 19 elements"},
  });
}

TEST(Params, Attach) {
  const Reader att = via<AttachParams>;
  // What the three required fields alone produce. An unset display is written in full with four
  // nulls here, whereas run leaves the key out.
  const char* base =
      R"({"caller":null,"cols":80,"display":{"bg":null,"cell":null,"cursor":null,"fg":null},"history":0,"observe":false,"resize_notifications":false,"resumed":false,"rows":24,"terminal":"t3"})";
  // Display has a default but is not nullable: leaving it out gives the empty display, and an
  // explicit null is refused, unlike in run. Missing fields are reported in the order terminal,
  // cols, rows. By position cols is at index 4 and rows at 5, and the fields between terminal and
  // cols have defaults, so `["t3"]` reports length 4 and five elements report 5. The three fields
  // after rows have defaults too, which is why six elements out of nine suffice. `automatic_input`
  // is accepted but does not show in the written record.
  run({
      {"attach", att, nullptr, "!missing field `terminal`"},
      {"attach", att, R"({"terminal":"t3"})", "!missing field `cols`"},
      {"attach", att, R"({"terminal":"t3","cols":80})", "!missing field `rows`"},
      {"attach", att, R"({"terminal":"t3","cols":80,"rows":24})", base},
      {"attach", att, R"({"cols":80,"rows":24})", "!missing field `terminal`"},
      {"attach", att, R"({"terminal":"t3","cols":80,"rows":24,"display":null})", "!invalid type: null, expected struct Display"},
      {"attach", att, R"({"terminal":"t3","cols":80,"rows":24,"display":{"cell":[9,18]}})",
       R"({"caller":null,"cols":80,"display":{"bg":null,"cell":[9,18],"cursor":null,"fg":null},"history":0,"observe":false,"resize_notifications":false,"resumed":false,"rows":24,"terminal":"t3"})"},
      {"attach", att, R"({"terminal":"t3","cols":-1,"rows":24})", "!invalid value: integer `-1`, expected u16"},
      {"attach", att, R"({"terminal":"t3","cols":80,"rows":24,"history":-1})", "!invalid value: integer `-1`, expected usize"},
      {"attach", att, R"({"terminal":"t3","cols":80,"rows":24,"observe":true,"automatic_input":true})",
       R"({"caller":null,"cols":80,"display":{"bg":null,"cell":null,"cursor":null,"fg":null},"history":0,"observe":true,"resize_notifications":false,"resumed":false,"rows":24,"terminal":"t3"})"},
      {"attach", att, R"(["t3",false,false,0,80,24])", base},
      {"attach", att, R"(["t3",false,false,0,80])", "!invalid length 5, expected struct AttachParams with 9 elements"},
      {"attach", att, R"(["t3"])", "!invalid length 4, expected struct AttachParams with 9 elements"},
      {"attach", att, "[]", "!invalid length 0, expected struct AttachParams with 9 elements"},
  });
}

TEST(Params, Input) {
  const Reader send = via<SendParams>, keys = via<KeysParams>, intr = via<InterruptParams>;
  const char* hi = R"({"caller":null,"force":false,"if":null,"terminal":"t3","text":"hi","timeout":null,"wait":false})";
  // The expected text for "hi" with a condition word filled in. Each text stays in a static vector
  // because the rows keep pointers into it; as in the run table, this relies on the texts being
  // too long for a string's inline storage.
  auto hi_if = [](const char* word) {
    static std::vector<std::string> keep;
    keep.push_back(std::string(R"({"caller":null,"force":false,"if":")") + word +
                   R"(","terminal":"t3","text":"hi","timeout":null,"wait":false})");
    return keep.back().c_str();
  };
  // A condition may come as a bare word or as an object with that word as its key and null as its
  // value; both are written back as the word. Words are matched by case, so `Idle` is refused. By
  // position, send needs its nullable fields at 3, 5 and 6 while 2 and 4 default to false:
  // `["t3","hi"]` reports 3 and four elements report 5. An empty text and an empty key list are
  // valid, but the fields themselves must be there. In keys the caller sits before the keys, so
  // `["t3",null]` is one short.
  run({
      {"send", send, nullptr, "!missing field `terminal`"},
      {"send", send, "{}", "!missing field `terminal`"},
      {"send", send, R"({"terminal":"t3"})", "!missing field `text`"},
      {"send", send, R"({"terminal":"t3","text":"hi"})", hi},
      {"send", send, R"({"terminal":"t3","text":""})",
       R"({"caller":null,"force":false,"if":null,"terminal":"t3","text":"","timeout":null,"wait":false})"},
      {"send", send, R"({"terminal":"t3","text":"hi","if":"idle"})", hi_if("idle")},
      {"send", send, R"({"terminal":"t3","text":"hi","if":{"idle":null}})", hi_if("idle")},
      {"send", send, R"({"terminal":"t3","text":"hi","if":"working"})", hi_if("working")},
      {"send", send, R"({"terminal":"t3","text":"hi","if":null})", hi},
      {"send", send, R"({"terminal":"t3","text":"hi","if":"Idle"})", "!unknown variant `Idle`, expected `idle` or `working`"},
      {"send", send, R"({"terminal":"t3","text":"hi","if":{"busy":null}})", "!unknown variant `busy`, expected `idle` or `working`"},
      {"send", send, R"({"terminal":"t3","text":"hi","timeout":"30"})", "!invalid type: string \"30\", expected f64"},
      {"send", send, R"(["t3","hi",false,null,false,null,null])", hi},
      {"send", send, R"(["t3","hi"])", "!invalid length 3, expected struct SendParams with 7 elements"},
      {"send", send, R"(["t3"])", "!invalid length 1, expected struct SendParams with 7 elements"},
      {"send", send, R"(["t3","hi",false,null])", "!invalid length 5, expected struct SendParams with 7 elements"},
      {"send", send, R"(["t3","hi",false,null,false,null])", "!invalid length 6, expected struct SendParams with 7 elements"},
      {"keys", keys, R"({"terminal":"t3","keys":[]})", R"({"caller":null,"keys":[],"terminal":"t3"})"},
      {"keys", keys, R"({"terminal":"t3","keys":["esc"],"caller":null,"extra":1})", R"({"caller":null,"keys":["esc"],"terminal":"t3"})"},
      {"keys", keys, R"({"terminal":"t3"})", "!missing field `keys`"},
      {"keys", keys, R"(["t3",null])", "!invalid length 2, expected struct KeysParams with 3 elements"},
      {"interrupt", intr, R"({"terminal":"t3"})", R"({"terminal":"t3","timeout":null})"},
      {"interrupt", intr, R"({"terminal":"t3","timeout":null})", R"({"terminal":"t3","timeout":null})"},
      {"interrupt", intr, R"(["t3"])", "!invalid length 1, expected struct InterruptParams with 2 elements"},
      {"interrupt", intr, R"(["t3",2])", R"({"terminal":"t3","timeout":2.0})"},
      {"interrupt", intr, "[]", "!invalid length 0, expected struct InterruptParams with 2 elements"},
  });
}

TEST(Params, Wait) {
  const Reader wait = via<WaitParams>;
  // Every field here is nullable, so this is the answer to no params at all as well as to an empty
  // object.
  const char* none = R"({"caller":null,"children":null,"output":null,"terminal":null,"timeout":null})";
  // Nullable fields may be missing by key but not by position, so `{}` is enough while `["t3"]` is
  // refused and all five elements must be sent. The reader lets a timeout of -1 through as -1.0,
  // since the range belongs to parse_timeout and not to the record. `children` takes its words in
  // the same two forms as the condition of send, bare or as the key of an object with null.
  run({
      {"wait", wait, nullptr, none},
      {"wait", wait, "{}", none},
      {"wait", wait, "[null,null,null,null,null]", none},
      {"wait", wait, R"({"terminal":"t3","timeout":5})", R"({"caller":null,"children":null,"output":null,"terminal":"t3","timeout":5.0})"},
      {"wait", wait, R"({"children":"all"})", R"({"caller":null,"children":"all","output":null,"terminal":null,"timeout":null})"},
      {"wait", wait, R"({"children":{"all":null}})", R"({"caller":null,"children":"all","output":null,"terminal":null,"timeout":null})"},
      {"wait", wait, R"({"children":"any"})", R"({"caller":null,"children":"any","output":null,"terminal":null,"timeout":null})"},
      {"wait", wait, R"({"children":null})", none},
      {"wait", wait, R"({"children":"All"})", "!unknown variant `All`, expected `any` or `all`"},
      {"wait", wait, R"({"timeout":"5"})", "!invalid type: string \"5\", expected f64"},
      {"wait", wait, R"({"timeout":-1})", R"({"caller":null,"children":null,"output":null,"terminal":null,"timeout":-1.0})"},
      {"wait", wait, R"(["t3"])", "!invalid length 1, expected struct WaitParams with 5 elements"},
      {"wait", wait, R"({"terminal":"t3","extra":true})", R"({"caller":null,"children":null,"output":null,"terminal":"t3","timeout":null})"},
  });
}

TEST(Params, PutExecFiles) {
  // The file records go through via_located so that path, on and cwd show in the result; put and
  // exec have no such nested part and use the plain round trip.
  const Reader put = via<PutParams>, exec = via<ExecParams>, fread = via_located<FileReadParams>,
               fwrite = via_located<FileWriteParams>, fedit = via_located<FileEditParams>;
  // Exec leaves unset fields out where run writes nulls, and `[]` is enough because its fields all
  // fall back. Put keeps `!!` as data, so the text is not decoded while reading. The file records
  // take no array form, though the edits inside them do. A file record reports its own missing
  // fields before the shared path: `{}` for write names data, and path is named once data is
  // there. A limit of 18446744073709551615, which is 2^64 - 1, still fits and must come back
  // without loss of digits.
  run({
      {"put", put, "{}", "!missing field `terminal`"},
      {"put", put, "[]", "!invalid length 0, expected struct PutParams with 3 elements"},
      {"put", put, R"(["t1","a.png","aGk="])", R"({"data":"aGk=","name":"a.png","terminal":"t1"})"},
      {"put", put, R"(["t1","a.png"])", "!invalid length 2, expected struct PutParams with 3 elements"},
      {"put", put, R"({"terminal":"t1","name":"a","data":"!!"})", R"({"data":"!!","name":"a","terminal":"t1"})"},
      {"exec", exec, "{}", R"({"env":{}})"},
      {"exec", exec, nullptr, R"({"env":{}})"},
      {"exec", exec, "[]", R"({"env":{}})"},
      {"exec", exec, R"([["ls"],null,null,null,{},5])", R"({"argv":["ls"],"env":{},"timeout":5.0})"},
      {"exec", exec, R"({"timeout":10.0})", R"({"env":{},"timeout":10.0})"},
      {"exec", exec, R"({"timeout":10})", R"({"env":{},"timeout":10.0})"},
      {"exec", exec, R"({"timeout":-3})", R"({"env":{},"timeout":-3.0})"},
      {"exec", exec, R"({"timeout":true})", "!invalid type: boolean `true`, expected f64"},
      {"exec", exec, R"({"line":null,"on":null,"cwd":null,"input":null})", R"({"env":{}})"},
      {"exec", exec, R"({"argv":["ls"],"stdin":true})", R"({"argv":["ls"],"env":{}})"},
      {"read", fread, "{}", "!missing field `path`"},
      {"read", fread, R"({"path":"a"})", R"({"cwd":null,"on":null,"path":"a"})"},
      {"read", fread, R"({"path":"a","offset":-1})", "!invalid value: integer `-1`, expected usize"},
      {"read", fread, R"({"path":"a","limit":18446744073709551615})", R"({"cwd":null,"limit":18446744073709551615,"on":null,"path":"a"})"},
      {"read", fread, R"(["a"])", "!invalid type: sequence, expected struct FileReadParams"},
      {"write", fwrite, "{}", "!missing field `data`"},
      {"write", fwrite, R"({"path":"a"})", "!missing field `data`"},
      {"write", fwrite, R"({"data":""})", "!missing field `path`"},
      {"write", fwrite, R"({"path":"a","data":"","mode":5})", R"({"cwd":null,"data":"","on":null,"path":"a"})"},
      {"edit", fedit, R"({"path":"a"})", "!missing field `edits`"},
      {"edit", fedit, R"({"path":"a","edits":[]})", R"({"cwd":null,"edits":[],"on":null,"path":"a"})"},
      {"edit", fedit, R"({"path":"a","edits":[null]})", "!invalid type: null, expected struct Edit"},
      {"edit", fedit, R"({"path":"a","edits":[["x"]]})", "!invalid length 1, expected struct Edit with 2 elements"},
      {"edit", fedit, R"({"path":"a","edits":[{"old":"x"}]})", "!missing field `new`"},
      {"edit", fedit, R"({"path":"a","edits":[{"new":"y","old":"x","note":1}]})", R"({"cwd":null,"edits":[{"new":"y","old":"x"}],"on":null,"path":"a"})"},
  });
}

TEST(Params, DocsSubscribeMachines) {
  // Here the file-style location is not used: doc records write their own `on`, as null when
  // unset, so the plain round trip is enough.
  const Reader dget = via<DocGetParams>, dset = via<DocSetParams>, sub = via<SubscribeParams>,
               add = via<MachineAddParams>, mach = via<MachineParams>, ren = via<MachineRenameParams>;
  // A document value must be sent but may be null, so a missing key and an explicit null differ:
  // the first is refused, the second is stored as null. A nested value comes back whole, with its
  // object keys sorted and its array order kept. For machine.add, indexes 1 and 2 have defaults,
  // so `["host"]` reports length 3, the index of the name. Its target and via are left out when
  // unset, while name and session are written as null. The length message uses the singular for a
  // record of one element.
  run({
      {"doc.get", dget, nullptr, "!missing field `name`"},
      {"doc.get", dget, R"({"name":"notes"})", R"({"name":"notes","on":null})"},
      {"doc.get", dget, R"({"name":"notes","on":null})", R"({"name":"notes","on":null})"},
      {"doc.set", dset, R"({"name":"notes","value":null,"version":3})", R"({"name":"notes","on":null,"value":null,"version":3})"},
      {"doc.set", dset, R"({"name":"notes","version":3})", "!missing field `value`"},
      {"doc.set", dset, R"({"name":"notes","value":1})", "!missing field `version`"},
      {"doc.set", dset, "{}", "!missing field `name`"},
      {"doc.set", dset, R"({"name":"n","value":1,"version":-1})", "!invalid value: integer `-1`, expected u64"},
      {"doc.set", dset, R"({"name":"n","value":{"b":{},"a":[1,2.5,null,"x"]},"version":0})",
       R"({"name":"n","on":null,"value":{"a":[1,2.5,null,"x"],"b":{}},"version":0})"},
      {"doc.set", dset, R"(["notes",{"a":1},0,null])", R"({"name":"notes","on":null,"value":{"a":1},"version":0})"},
      {"doc.set", dset, R"(["notes",{"a":1},0])", "!invalid length 3, expected struct DocSetParams with 4 elements"},
      {"subscribe", sub, nullptr, R"({"children_of":null,"labels":{},"terminal":null})"},
      {"subscribe", sub, R"({"labels":{"a":"1","b":"2"}})", R"({"children_of":null,"labels":{"a":"1","b":"2"},"terminal":null})"},
      {"subscribe", sub, R"(["t3",null])", R"({"children_of":null,"labels":{},"terminal":"t3"})"},
      {"subscribe", sub, R"(["t3"])", "!invalid length 1, expected struct SubscribeParams with 3 elements"},
      {"subscribe", sub, "[]", "!invalid length 0, expected struct SubscribeParams with 3 elements"},
      {"machine.add", add, "{}", R"({"name":null,"session":null,"temporary":false})"},
      {"machine.add", add, R"({"install":true})", R"({"name":null,"session":null,"temporary":false})"},
      {"machine.add", add, R"({"target":null,"via":"cmd","name":"box"})", R"({"name":"box","session":null,"temporary":false,"via":"cmd"})"},
      {"machine.add", add, R"([null,null,true,"box",null])", R"({"name":"box","session":null,"temporary":true})"},
      {"machine.add", add, R"(["host"])", "!invalid length 3, expected struct MachineAddParams with 5 elements"},
      {"machine.add", add, R"(["host",null,false,"box"])", "!invalid length 4, expected struct MachineAddParams with 5 elements"},
      {"machine.rm", mach, "{}", "!missing field `machine`"},
      {"machine.rm", mach, R"(["box"])", R"({"machine":"box"})"},
      {"machine.rm", mach, "[]", "!invalid length 0, expected struct MachineParams with 1 element"},
      {"machine.rm", mach, R"({"Machine":"box"})", "!missing field `machine`"},
      {"machine.rename", ren, R"({"machine":"box"})", "!missing field `new_name`"},
      {"machine.rename", ren, "{}", "!missing field `machine`"},
  });
}

// Reading these keys must succeed and still leave no trace, so each case checks the success first
// and then the record.
TEST(Params, FlagsOnlyTheCommandLineSets) {
  auto r = from_params<MachineAddParams>(parse(R"({"install":true})"));
  ASSERT_TRUE(r);
  // The record does have this member, but a peer can't set it: true was sent and it stays false.
  EXPECT_FALSE(r->install);
  // The client's own words for these are no fields of the records: a peer that sends them is
  // still answered, as with any key a record does not know.
  auto e = from_params<ExecParams>(parse(R"({"stdin":true})"));
  ASSERT_TRUE(e);
  // Comparing with a default record shows that the unknown key changed no other field either.
  EXPECT_EQ(*e, ExecParams{});
  auto b = from_params<RunParams>(parse(R"({"bg":true})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, RunParams{});
}

// This reading has no way to fail: whatever the shape of the hello, the result is a list, possibly
// empty.
TEST(Params, HelloFeaturesAreReadLeniently) {
  struct {
    const char* hello;
    std::vector<std::string> words;
  } cases[] = {
      {R"({"features":["framed",1,"framed",null,"x"]})", {"framed", "framed", "x"}},
      {R"({"features":"framed"})", {}},
      {R"({"nothing":1})", {}},
      {R"(["framed"])", {}},
      {"null", {}},
  };
  // Elements that are no strings are skipped one by one, and the rest keep their order and their
  // duplicates, so `framed` appears twice. A features value that is no array, a missing key, a
  // positional hello and null all give an empty list.
  for (auto& c : cases) EXPECT_EQ(hello_features(parse(c.hello)), c.words) << c.hello;
  // The strict reader refuses what the lenient one passes over.
  EXPECT_FALSE(from_params<HelloParams>(parse(R"({"features":["framed",1]})")));
}

}  // namespace
}  // namespace zc::api
