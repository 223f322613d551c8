// Result writers: which keys appear, null versus left out, byte-ordered keys; and the wait-result
// reader that takes another core's answer back.
#include <gtest/gtest.h>

#include "api/types.hpp"

namespace zc::api {
namespace {

json::Value parsed(const char* s) {
  auto v = json::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : json::Value();
}

TEST(WaitResultTest, WritesChildrenAlwaysAndFromOnlyWhenSet) {
  // Only the required members are set, so the text shows the fallbacks: children is an empty array
  // and the other unset members are null, but `from` has no key.
  WaitResult w{.terminal = "t3", .ended = false, .reason = WaitReason::Message, .turn = 2};
  EXPECT_EQ(json::write(json::record_value(w)),
            R"({"children":[],"ended":false,"exit_code":null,"reason":"message","signal":null,"status":null,"terminal":"t3","turn":2})");
  // The earlier result is nested as a child, so the writer is run through its own type, and `from`
  // appears now that it is set.
  WaitResult parent{.terminal = "t1", .ended = true, .reason = WaitReason::Children, .status = "done", .turn = 4,
                    .exit_code = 0, .children = {w}, .from = "t9"};
  EXPECT_EQ(json::write(json::record_value(parent)),
            R"({"children":[{"children":[],"ended":false,"exit_code":null,"reason":"message","signal":null,"status":null,"terminal":"t3","turn":2}],"ended":true,"exit_code":0,"from":"t9","reason":"children","signal":null,"status":"done","terminal":"t1","turn":4})");
  // Reading the written value must give an equal record, nested child included; this ties the
  // writer's keys to the reader's.
  auto back = json::read_record_value<WaitResult>(json::record_value(parent));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, parent);
}

TEST(WaitResultTest, ReadsOtherCoresAnswers) {
  struct {
    const char* in;
    // The mark for an expected error is the same as in the params tables. A success is compared as
    // text with sorted keys, so it must be spelled exactly as the writer puts it.
    const char* expect;  // "!" + message, or the value written back
  } cases[] = {
      {R"({"terminal":"t1","ended":true,"reason":"exit","turn":1})", "!missing field `children`"},
      {R"({"ended":true,"reason":"exit","children":[]})", "!missing field `terminal`"},
      {R"({"terminal":"t1","ended":true,"reason":"exit","turn":1,"children":[],"status":null,"exit_code":null,"signal":null,"from":null})",
       R"({"children":[],"ended":true,"exit_code":null,"reason":"exit","signal":null,"status":null,"terminal":"t1","turn":1})"},
      {"[]", "!invalid length 0, expected struct WaitResult with 9 elements"},
      {R"(["t1",true,"exit",null,1,null,null])", "!invalid length 7, expected struct WaitResult with 9 elements"},
      {R"(["t1",true,"exit",null,1,null,null,[],null])",
       R"({"children":[],"ended":true,"exit_code":null,"reason":"exit","signal":null,"status":null,"terminal":"t1","turn":1})"},
      {R"(["t1",true,"exit",null,1,null,null,[]])",
       R"({"children":[],"ended":true,"exit_code":null,"reason":"exit","signal":null,"status":null,"terminal":"t1","turn":1})"},
      {R"({"terminal":"t1","ended":true,"reason":"children","turn":1,"children":[{"terminal":"t2","ended":"yes","reason":"status","turn":1,"children":[]}]})",
       "!invalid type: string \"yes\", expected a boolean"},
      {R"({"terminal":"t1","ended":true,"reason":"exit","turn":1,"children":[],"x":{"deep":[1e300]},"y":123456789012345678901234567890})",
       R"({"children":[],"ended":true,"exit_code":null,"reason":"exit","signal":null,"status":null,"terminal":"t1","turn":1})"},
      // The reasons are words of their own: another core's unknown word is refused.
      {R"({"terminal":"t1","ended":true,"reason":"gone","turn":1,"children":[]})",
       "!unknown variant `gone`, expected one of `status`, `exit`, `output`, `timeout`, `not_started`, `children`, `message`, `running`"},
  };
  // `children` is required although the writer could have left out an empty list, so an answer
  // without it is refused. `from` is the one late field that may be missing by position: eight
  // elements pass, seven stop at children. A null `from` reads as unset and is not written back.
  // An error inside a child surfaces as the error of the whole, without naming the child. Unknown
  // keys are passed over whatever they hold, even a number too large for 64 bits.
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    json::Value in = parsed(c.in);
    auto r = json::read_record_value<WaitResult>(in);
    if (c.expect[0] == '!') {
      ASSERT_FALSE(r);
      // This reader's error is a bare string and not an RpcError, so there is no code or kind to
      // compare.
      EXPECT_EQ(r.error(), c.expect + 1);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(json::write(json::record_value(*r)), c.expect);
    }
  }
}

TEST(ResultsTest, NullVersusLeftOut) {
  // Each row pins one writer's choice for unset members. An exec that ended by signal 9 keeps
  // `code` as null, while `why` and `wait` have no key until they are set. An empty `machines` is
  // left out of a ListResult but written as `[]` by a MachineListResult, where it is the whole
  // answer. The members stdout_b64 and stderr_b64 go out as `stdout` and `stderr`. A machine
  // without `via` writes false, not null.
  struct {
    json::Value got;
    const char* expect;
  } cases[] = {
      {json::record_value(StopResult{}), R"({"stopped":true})"},
      {json::record_value(ReadResult{.text = "x", .complete = true, .how = ReadHow::Screen}), R"({"complete":true,"how":"screen","text":"x"})"},
      {json::record_value(ReadResult{.text = "", .complete = false, .how = ReadHow::Screen, .why = "working"}),
       R"({"complete":false,"how":"screen","text":"","why":"working"})"},
      {json::record_value(SendResult{.turn = 3}), R"({"started":null,"status":null,"turn":3})"},
      {json::record_value(SendResult{.status = "idle", .turn = 3, .started = true,
                  .wait = WaitResult{.terminal = "t1", .ended = true, .reason = WaitReason::Status, .turn = 4}}),
       R"({"started":true,"status":"idle","turn":3,"wait":{"children":[],"ended":true,"exit_code":null,"reason":"status","signal":null,"status":null,"terminal":"t1","turn":4}})"},
      {json::record_value(KeysResult{.turn = 1}), R"({"status":null,"turn":1})"},
      {json::record_value(ExecResult{.signal = 9, .stdout_b64 = "", .stderr_b64 = "", .ms = 5}),
       R"({"code":null,"ms":5,"signal":9,"stderr":"","stdout":"","timed_out":false,"truncated":false})"},
      {json::record_value(StatusResult{.core = {"id1", "box"}, .version = "0.1.18", .pid = 7, .uptime_ms = 10}),
       R"({"core":{"id":"id1","name":"box"},"finished":0,"holder":null,"holders":[],"installed_by":null,"live":0,"pid":7,"uptime_ms":10,"version":"0.1.18"})"},
      {json::record_value(DocGetResult{}), R"({"value":null,"version":0})"},
      {json::record_value(TemplatesResult{{TemplateInfo{"a", "d", "c", {}}}}), R"({"templates":[{"command":"c","description":"d","name":"a"}]})"},
      {json::record_value(MachineListResult{}), R"({"machines":[]})"},
      {json::record_value(ListResult{}), R"({"hidden_finished":0,"terminals":[]})"},
      {json::record_value(ListResult{.machines = {MachineView{.name = "m", .state = LinkKind::Connecting}}}),
       R"({"hidden_finished":0,"machines":[{"host":"","id":"","name":"m","session":null,"state":"connecting","target":"","temporary":false,"version":"","via":false}],"terminals":[]})"},
      {json::record_value(SubscribeResult{.seq = 4}), R"({"channel":null,"seq":4,"terminals":[]})"},
      {json::record_value(Machine{.name = "m", .target = "h"}),
       R"({"host":"","id":"","name":"m","session":null,"target":"h","temporary":false,"version":"","via":false})"},
      {json::record_value(PutResult{"/tmp/a", 3}), R"({"bytes":3,"path":"/tmp/a"})"},
      {json::record_value(FileResult{"/tmp/b", 4}), R"({"bytes":4,"path":"/tmp/b"})"},
  };
  for (auto& c : cases) EXPECT_EQ(json::write(c.got), c.expect);
  // No features are given here, so the list checked below is the record's own default.
  HelloResult h{.version = "0.1.18", .core = {"i", "n"}, .methods = {"hello", "rpc.discover"}};
  json::Value hv = json::record_value(h);
  // The method list keeps the order it was given; sorting applies to object keys, not to arrays.
  EXPECT_EQ(json::write(*hv.find("methods")), R"(["hello","rpc.discover"])");
  EXPECT_EQ(json::write(*hv.find("features")),
            R"(["framed","attach","events","status","shell","resize_notifications","automatic_input"])");
}

TEST(ResultsTest, RunResultFlattensTheViewAndPrefersItsOwnFirstMessage) {
  // The view already holds a first_message, so the two results below show what happens with and
  // without a clash.
  json::Value view = parsed(R"({"address":"t1","first_message":{"sent":false},"name":null})");
  // With no message of its own, the result is the view unchanged: the view's keys stand at the top
  // level, and the unset members add none.
  RunResult plain{.terminal = view};
  EXPECT_EQ(json::write(plain.to_value()), R"({"address":"t1","first_message":{"sent":false},"name":null})");
  // The result's own first_message replaces the view's whole object instead of merging into it,
  // and output joins the view's keys in sorted order.
  RunResult own{.terminal = view, .first_message = FirstMessage{.sent = true, .turn = 2}, .output = "out"};
  EXPECT_EQ(json::write(own.to_value()), R"({"address":"t1","first_message":{"sent":true,"turn":2},"name":null,"output":"out"})");
}

TEST(ResultsTest, MachineLines) {
  // Name and id differ on purpose: the link is looked up by id, so an entry under `core-b` must be
  // found for the machine named `box`.
  Machine m{.name = "box", .target = "h", .id = "core-b"};
  std::map<std::string, LinkState> links;
  // A machine with no entry in the map counts as connecting, so a lookup that finds nothing is a
  // normal case.
  EXPECT_EQ(line_value(m, links).state, LinkKind::Connecting);
  // The time and the reason are copied into the line for an unreachable machine, as since_ms 5 and
  // why.
  links["core-b"] = LinkState{LinkState::Kind::Unreachable, 5, "no route"};
  MachineView v = line_value(m, links);
  EXPECT_EQ(json::write(json::record_value(v)),
            R"({"host":"","id":"core-b","name":"box","session":null,"since_ms":5,"state":"unreachable","target":"h","temporary":false,"version":"","via":false,"why":"no route"})");
  // The link state still carries 5, but a connected line drops it, so since_ms must be empty.
  links["core-b"] = LinkState{LinkState::Kind::Connected, 5, ""};
  v = line_value(m, links);
  EXPECT_EQ(v.state, LinkKind::Connected);
  EXPECT_FALSE(v.since_ms);
}

}  // namespace
}  // namespace zc::api
