// The API description of a real core: `rpc.discover` on the wire, `zc schema` piped and on a
// terminal, and a real validator's verdict on the document and on real replies of the methods.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/cli_fixture.hpp"

namespace zc::test {
namespace {

// The text of one `rpc.discover` result is the reference here: other params, the reply to `hello`
// and the output of `zc schema` are held against it, mostly as exact text, so a change in member
// order or spacing fails too. The later tests hand the document to the script at this path, first
// with genuine replies, then with a planted error in the document or in a reply. Since the script
// reads files, the fixture writes each text under the environment's root and passes on the path.
const std::string kValidator = std::string(ZC_SOURCE_DIR) + "/tests/fixtures/openrpc/validate.py";

struct Discover : CliWithCore {
  std::string write_file(const std::string& name, const std::string& text) {
    const std::filesystem::path p = env.root() / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // Debian's interpreter, where python3-jsonschema installs, whatever comes first on PATH.
  CliResult validate(const std::string& doc, const std::string& replies = {}) {
    // Without `replies` the script gets the document path alone, so the document is judged by
    // itself.
    std::vector<std::string> argv{"/usr/bin/python3", kValidator, doc};
    if (!replies.empty()) argv.push_back(replies);
    return run_program(env, argv, {.deadline = std::chrono::seconds(120)});
  }
};

TEST_F(Discover, TheMethodOnTheWire) {
  // The reply to `"params":null` is the text that the other accepted forms must equal.
  const std::string absent = at(core->call("rpc.discover", "null"), {"result"});
  const json::Value doc = json_line(absent);
  ASSERT_NE(doc.find("methods"), nullptr) << absent.substr(0, 200);
  // Sent through raw() because call() puts a `params` member in every request, so it cannot leave
  // it out.
  std::string line = core->raw(R"({"jsonrpc":"2.0","id":1,"method":"rpc.discover"})");
  EXPECT_EQ(at(json_line(line), {"result"}), absent);
  // An empty object, an empty array and an unknown member all count as no params.
  for (std::string_view p : {"{}", "[]", R"({"x":1})"}) EXPECT_EQ(at(core->call("rpc.discover", p), {"result"}), absent) << p;

  // An array with an element and a bare string are refused. The expected kind and hint carry inner
  // quotes because at() yields a string value as JSON text.
  for (std::string_view p : {"[1]", "\"x\""}) {
    const json::Value bad = core->call("rpc.discover", p);
    EXPECT_EQ(at(bad, {"error", "code"}), "-32602") << p;
    EXPECT_EQ(at(bad, {"error", "data", "kind"}), "\"invalid_params\"") << p;
    EXPECT_EQ(at(bad, {"error", "data", "hint"}), "\"see `zc schema`\"") << p;
  }
  EXPECT_EQ(at(core->call("rpc.discover", "[1]"), {"error", "message"}),
            "\"invalid length 1, expected fewer elements in array\"");

  // Vectors compare in order, so `hello` must list the same names in the same sequence as the
  // document, not just the same set.
  std::vector<std::string> described;
  for (const json::Value& m : doc.find("methods")->as_array()) described.push_back(m.find("name")->as_string());
  const json::Value hello = core->call("hello");
  std::vector<std::string> listed;
  for (const json::Value& m : hello.find("result")->find("methods")->as_array()) listed.push_back(m.as_string());
  EXPECT_EQ(listed, described);
  EXPECT_EQ(described.front(), "hello");
  EXPECT_EQ(described.back(), "rpc.discover");
}

TEST_F(Discover, SchemaPrintsTheDocument) {
  const std::string doc = at(core->call("rpc.discover"), {"result"});
  for (std::vector<std::string> args : {std::vector<std::string>{"schema"}, {"schema", "--json"}}) {
    CliResult r = run_zc(env, args);
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out, doc + "\n");
    EXPECT_EQ(r.err, "");
  }
  // On a terminal the same document is indented; parsing the compact text and writing it pretty
  // gives the expected output.
  CliResult on_terminal = run_zc(env, {"schema"}, {.tty = Tty{100, 30}});
  EXPECT_EQ(on_terminal.code, 0) << on_terminal.err;
  EXPECT_EQ(on_terminal.out, json::write_pretty(json_line(doc)) + "\n");
  EXPECT_TRUE(on_terminal.out.starts_with("{\n  \"components\": {\n    \"schemas\": {\n")) << on_terminal.out.substr(0, 80);
  EXPECT_NE(on_terminal.out.find("\"params\": [],\n"), std::string::npos);
  // `--json` keeps the compact form even on a terminal.
  CliResult json_on_terminal = run_zc(env, {"schema", "--json"}, {.tty = Tty{100, 30}});
  EXPECT_EQ(json_on_terminal.out, doc + "\n");
}

TEST_F(Discover, ARealValidatorAcceptsTheDocumentAndTheReplies) {
  // The pipe into `cat` means `zc` does not write to a terminal, so the compact form is saved.
  CliResult piped = run_sh(env, "zc schema | cat");
  ASSERT_EQ(piped.code, 0) << piped;
  const std::string doc_path = write_file("doc.json", piped.out);

  // Real replies of the methods, one after another on one terminal.
  const std::filesystem::path work = env.root() / "work";
  std::filesystem::create_directories(work);
  const std::string file = (work / "notes.txt").string();
  struct Call {
    std::string method, params;
  };
  // Order matters: `terminal.run` creates the t1 that later calls name, `file.write` precedes the
  // read and the edit, `doc.set` precedes `doc.get`, and `terminal.rm` comes after the last use of
  // t1.
  const std::vector<Call> calls = {
      {"hello", "{}"},
      {"server.status", "{}"},
      {"templates.list", "{}"},
      {"terminal.run", R"({"argv":["cat"],"name":"echo","labels":{"role":"test"}})"},
      {"terminal.list", "{}"},
      {"terminal.get", R"({"terminal":"t1"})"},
      {"terminal.label", R"({"terminal":"t1","labels":{"team":"a"}})"},
      {"terminal.keep", R"({"terminal":"t1","keep":false})"},
      {"terminal.send", R"({"terminal":"t1","text":"hello there"})"},
      {"terminal.keys", R"({"terminal":"t1","keys":["enter"]})"},
      {"terminal.read", R"({"terminal":"t1","lines":10})"},
      {"terminal.wait", R"({"terminal":"t1","timeout":0.2})"},
      {"terminal.put", R"({"terminal":"t1","name":"a.txt","data":"aGk="})"},
      {"events.subscribe", "{}"},
      {"machine.exec", R"({"argv":["echo","hi"]})"},
      {"machine.list", "{}"},
      {"file.write", R"({"path":")" + file + R"(","data":"b25lCnR3bwo="})"},
      {"file.read", R"({"path":")" + file + R"("})"},
      {"file.edit", R"({"path":")" + file + R"(","edits":[{"old":"two","new":"three"}]})"},
      {"doc.set", R"({"name":"plan","value":{"step":1},"version":0})"},
      {"doc.get", R"({"name":"plan"})"},
      {"terminal.interrupt", R"({"terminal":"t1","timeout":2})"},
      {"terminal.kill", R"({"terminal":"t1"})"},
      {"terminal.rm", R"({"terminal":"t1"})"},
      {"rpc.discover", "{}"},
  };
  std::string replies;
  for (const Call& c : calls) {
    const json::Value reply = core->call(c.method, c.params);
    const json::Value* result = reply.find("result");
    // An error reply has no `result` to check against a schema, so the test stops at that call.
    ASSERT_NE(result, nullptr) << c.method << ": " << json::write(reply);
    // The script gets one object per line without the JSON-RPC envelope, such as
    // {"method":"hello","result":{...}}; the method name tells which schema applies.
    json::Value line = json::Value::object();
    line.set("method", c.method);
    line.set("result", *result);
    replies += json::write(line) + "\n";
  }
  const std::string replies_path = write_file("replies.jsonl", replies);

  CliResult v = validate(doc_path, replies_path);
  EXPECT_EQ(v.code, 0) << v;
  EXPECT_EQ(v.out, "ok\n") << v;
}

TEST_F(Discover, TheValidatorSeesADocumentOrAReplyThatIsWrong) {
  json::Value doc = json_line(at(core->call("rpc.discover"), {"result"}));
  // A copy takes the damage, because `doc` must stay intact for the second half.
  json::Value dangling = doc;
  // The added schema refers to a name that the document does not define, which leaves a reference
  // with no target.
  dangling.find("components")->find("schemas")->set("Dangling", json::Value(json::Object{{"$ref", "#/components/schemas/Nope"}}));
  CliResult d = validate(write_file("dangling.json", json::write(dangling)));
  EXPECT_EQ(d.code, 1) << d;
  EXPECT_NE(d.out.find("$ref #/components/schemas/Nope resolves to nothing"), std::string::npos) << d;

  json::Value status = core->call("server.status");
  json::Value result = *status.find("result");
  // Only `pid` changes, from a number to a string, so the rest of the result is still a real
  // reply.
  result.set("pid", "not a number");
  json::Value line = json::Value::object();
  line.set("method", "server.status");
  line.set("result", std::move(result));
  // The document here is the unaltered one, so exit code 1 has to come from the reply.
  CliResult r = validate(write_file("doc.json", json::write(doc)), write_file("bad.jsonl", json::write(line) + "\n"));
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_NE(r.out.find("server.status reply: 'not a number' is not of type 'integer'"), std::string::npos) << r;
}

}  // namespace
}  // namespace zc::test
