/*
 * Pins the JSON that request records turn into, and the keys by which answers are read back.
 * `wire` runs a record through `to_value` and `json::write`, so most checks compare whole texts.
 * Records differ in how they show an unset member: some write null, others leave the key out. The
 * last test goes the other way, from a parsed answer to its members.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/command.hpp"
#include "cli/input/fields.hpp"
#include "cli/input/params.hpp"
#include "runtime/terminal.hpp"

namespace zc::cli {
namespace {

template <class R>
std::string wire(const R& r) {
  // A whole text catches an extra or missing key as well as a wrong value. The expected texts list
  // keys alphabetically, not in member order.
  return json::write(to_value(r));
}

TEST(ParamsObjects, NullOrLeftOutRecordByRecord) {
  api::SendParams send{.terminal = "t1", .text = "fix it", .caller = "ppid:9"};
  EXPECT_EQ(
      wire(send),
      R"({"caller":"ppid:9","force":false,"if":null,"terminal":"t1","text":"fix it","timeout":null,"wait":false})");
  // Positional values follow member order, with `caller` last in this record, so reordering the
  // members would change what this line sets.
  send = {"t1", "x", true, api::IdleOrWorking::Working, true, 2.5, "t4"};
  EXPECT_EQ(
      wire(send),
      R"({"caller":"t4","force":true,"if":"working","terminal":"t1","text":"x","timeout":2.5,"wait":true})");
  send.only_if = api::IdleOrWorking::Idle;
  EXPECT_EQ(json::write(*to_value(send).find("if")), R"("idle")");

  api::WaitParams wait{.children = api::Children::All, .caller = "ppid:1"};
  EXPECT_EQ(wire(wait),
            R"({"caller":"ppid:1","children":"all","output":null,"terminal":null,"timeout":null})");
  wait = {"t2", std::nullopt, "PASS", 30.0, "t1"};
  EXPECT_EQ(wire(wait), R"({"caller":"t1","children":null,"output":"PASS","terminal":"t2","timeout":30.0})");
  wait.children = api::Children::Any;
  EXPECT_EQ(json::write(*to_value(wait).find("children")), R"("any")");

  // Here `caller` is the second member, and when unset it is written as null. An empty key list is
  // written too, as [].
  EXPECT_EQ(wire(api::KeysParams{"t1", std::nullopt, {"enter", "ctrl+c", "a"}}),
            R"({"caller":null,"keys":["enter","ctrl+c","a"],"terminal":"t1"})");
  EXPECT_EQ(wire(api::KeysParams{"t1", "t9", {}}), R"({"caller":"t9","keys":[],"terminal":"t1"})");

  EXPECT_EQ(wire(api::InterruptParams{"t1", 1.5}), R"({"terminal":"t1","timeout":1.5})");
  EXPECT_EQ(wire(api::InterruptParams{"t1", std::nullopt}), R"({"terminal":"t1","timeout":null})");

  EXPECT_EQ(wire(api::ReadParams{"t1", "ppid:7", 0}), R"({"caller":"ppid:7","lines":0,"terminal":"t1"})");
  // The largest 64-bit count must come out digit for digit; going through a double would round it.
  EXPECT_EQ(wire(api::ReadParams{"t1", std::nullopt, UINT64_MAX}),
            R"({"caller":null,"lines":18446744073709551615,"terminal":"t1"})");

  EXPECT_EQ(wire(api::PutParams{"t1", "./shot.png", "aGk="}),
            R"({"data":"aGk=","name":"./shot.png","terminal":"t1"})");
}

// JSON has no infinity or NaN, so such seconds become null. Zero is finite and stays 0.0, distinct
// from null.
TEST(ParamsObjects, SecondsThatAreNotFiniteTravelAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double t : {inf, -inf, std::nan("")}) {
    EXPECT_EQ(wire(api::InterruptParams{"t1", t}), R"({"terminal":"t1","timeout":null})") << t;
    EXPECT_EQ(*to_value(api::SendParams{.terminal = "t", .timeout = t}).find("timeout"),
              json::Value(nullptr));
    EXPECT_EQ(*to_value(api::WaitParams{.timeout = t}).find("timeout"), json::Value(nullptr));
    // An unset `exec` timeout leaves the key out, but a non-finite one still writes it, as null.
    EXPECT_EQ(*to_value(api::ExecParams{.argv = {"ls"}, .timeout = t}).find("timeout"), json::Value(nullptr));
  }
  EXPECT_EQ(wire(api::InterruptParams{"t1", 0.0}), R"({"terminal":"t1","timeout":0.0})");
  EXPECT_EQ(wire(api::InterruptParams{"t1", 600.0}), R"({"terminal":"t1","timeout":600.0})");
  EXPECT_EQ(seconds_value(std::nullopt), json::Value(nullptr));
  EXPECT_EQ(seconds_value(0.25), json::Value(0.25));
}

TEST(ParamsObjects, ExecAndEventsLeaveOutOrAlwaysWrite) {
  // `env` is written even when empty, while unset members are left out, as is `argv` when only a
  // `line` is given.
  EXPECT_EQ(wire(api::ExecParams{.argv = {"uname", "-a"}}), R"({"argv":["uname","-a"],"env":{}})");
  EXPECT_EQ(wire(api::ExecParams{.line = "ls | wc -l"}), R"({"env":{},"line":"ls | wc -l"})");
  EXPECT_EQ(
      wire(api::ExecParams{
          .argv = {"x"}, .on = "vps", .cwd = "src", .env = {{"A", "1"}}, .timeout = 5.0, .input = "aGk="}),
      R"({"argv":["x"],"cwd":"src","env":{"A":"1"},"input":"aGk=","on":"vps","timeout":5.0})");
  // Unlike `exec`, this record writes its keys even when nothing is set.
  EXPECT_EQ(wire(api::SubscribeParams{}), R"({"children_of":null,"labels":{},"terminal":null})");
  EXPECT_EQ(wire(api::SubscribeParams{"t1", "t2", {{"a", "2"}}}),
            R"({"children_of":"t2","labels":{"a":"2"},"terminal":"t1"})");
}

}  // namespace
}  // namespace zc::cli

namespace zc::cli {
namespace {

// Answers are read by the keys the records declare, which are not always the members' names.
TEST(AnswerKeys, AreTheKeysTheRecordsDeclare) {
  // `if` and `template` are C++ keywords and cannot name members, so the key is looked up through
  // the member pointer.
  EXPECT_EQ(key_of<&api::SendParams::only_if>(), "if");
  EXPECT_EQ(key_of<&runtime::Terminal::template_name>(), "template");
  EXPECT_EQ(key_of<&api::WaitResult::exit_code>(), "exit_code");
  EXPECT_EQ(key_of<&FileEditArgs::old_texts>(), "old");
  EXPECT_EQ(key_of<&api::CoreInfo::name>(), "name");

  const json::Value answer = json::parse(R"({"template":"reviewer","turn":null})").value();
  ASSERT_NE(member<&runtime::Terminal::template_name>(answer), nullptr);
  EXPECT_EQ(member<&runtime::Terminal::template_name>(answer)->as_string(), "reviewer");
  // Present as null and absent stay apart, as the printers show them differently.
  EXPECT_EQ(json_member<&runtime::Terminal::turn>(answer), "null");
  // `pid` is absent and gives a null pointer, whereas `turn` is present and reads as null. For the
  // absent name, `text_member` returns its fallback.
  EXPECT_EQ(member<&runtime::Terminal::pid>(answer), nullptr);
  EXPECT_EQ(text_member<&runtime::Terminal::name>(answer, "-"), "-");
}

}  // namespace
}  // namespace zc::cli
