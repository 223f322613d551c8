// The terminal record and its sub-records in the file form: what each needs, its omissions on
// writing, its words, and the public view without the private fields. (The reading rules
// themselves are tested once, in tests/unit/json.)
#include <gtest/gtest.h>

#include "runtime/terminal.hpp"

namespace zc::runtime {
namespace {

// Holds the terminal record and its parts to their exact file text, in both the object and the
// array form. Table cases go through run(), which reads each text as the given record type and
// writes it back, so one comparison covers parsing, defaults, key order and omissions. A failed
// read yields "!" and the error with its position, which lets good and bad input share a table.
// The later tests build full records in code to check that nothing is lost on the way to the file,
// and that the public view shows only part of it.
template <class R>
std::string roundtrip_or_error(std::string_view text) {
  auto r = json::read_file_record<R>(text);
  if (!r) return "!" + r.error().text();
  return json::write_compact(*r);
}

struct JsonCase {
  const char* in;
  const char* expect;  // the record written back, or "!" and the positioned error
};

template <class R>
void run(const std::vector<JsonCase>& cases) {
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(roundtrip_or_error<R>(c.in), c.expect);
  }
}

// The column in an error is where the reader stood when it gave up. In the case with 256 the
// number fills columns 28 to 30, so column 30 is reported. In the array form the order is state,
// kind, progress, app, title, msg; the last three may be left off, but kind and progress must be
// there, if only as null.
TEST(StatusFile, ReadRulesAndOmissions) {
  run<Status>({
      {R"({"state":"idle"})", R"({"state":"idle"})"},
      {R"({"title":"build","progress":40,"state":"working"})", R"({"state":"working","progress":40,"title":"build"})"},
      {R"({"state":"w","progress":255})", R"({"state":"w","progress":255})"},
      {R"({"state":"w","progress":null,"kind":null})", R"({"state":"w"})"},
      {R"({"state":"idle","progress":256})", "!invalid value: integer `256`, expected u8 at line 1 column 30"},
      {R"({"state":"idle","progress":-1})", "!invalid value: integer `-1`, expected u8 at line 1 column 29"},
      {R"({})", "!missing field `state` at line 1 column 2"},
      {R"(["idle",null,null])", R"({"state":"idle"})"},
      {R"(["idle",null,7,"a","t","m"])", R"({"state":"idle","progress":7,"app":"a","title":"t","msg":"m"})"},
      {R"(["idle",null])", "!invalid length 2, expected struct Status with 6 elements at line 1 column 13"},
  });
}

// The file form keeps the record's own order, state before progress, while the value form sorts by
// key. Text from the two forms therefore can't be compared directly.
TEST(StatusFile, ValueFormSortsKeys) {
  Status s{.state = "working", .progress = 40, .title = "build"};
  EXPECT_EQ(json::write(json::record_value(s)), R"({"progress":40,"state":"working","title":"build"})");
}

// Null members are dropped on writing, but a false is kept: "started":false survives and
// "started":null does not.
TEST(SubRecordsFile, FirstMessageAndForeground) {
  run<FirstMessage>({
      {R"({"sent":false})", R"({"sent":false})"},
      {R"({"sent":true,"started":null,"reason":"busy","turn":3})", R"({"sent":true,"reason":"busy","turn":3})"},
      {R"([true,false,null,null])", R"({"sent":true,"started":false})"},
      {R"([true,false,null])", "!invalid length 3, expected struct FirstMessage with 4 elements at line 1 column 17"},
      {R"({"started":true})", "!missing field `sent` at line 1 column 16"},
  });
  // The pid here is signed and 32 bits wide, so -5 is read and 2147483648, one above the largest
  // value, is refused.
  run<Foreground>({
      {R"({"pid":-5,"name":"sh","argv":["sh","-c"],"cwd":"/"})", R"({"pid":-5,"name":"sh","argv":["sh","-c"],"cwd":"/"})"},
      {R"({"pid":1,"name":"sh","argv":[]})", "!missing field `cwd` at line 1 column 31"},
      {R"({"pid":1,"argv":[]})", "!missing field `name` at line 1 column 19"},
      {R"({"pid":2147483648,"name":"sh","argv":[],"cwd":"/"})", "!invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"([1,"sh",[],"/"])", R"({"pid":1,"name":"sh","argv":[],"cwd":"/"})"},
  });
}

// The least a terminal needs in the object form. The column numbers in the cases below depend on
// this text's length of 119 characters, so any change to it moves them.
const char* kMinimal =
    R"({"address":"t1","labels":{},"argv":["sh"],"cwd":"/","state":"live","created_ms":5,"screen":"exact","cols":80,"rows":24})";
// What the minimal record looks like once written. Many unset members appear as null, zero or
// false, while others, such as "afar", are missing until they hold something.
const char* kMinimalWritten =
    R"({"address":"t1","name":null,"labels":{},"argv":["sh"],"cwd":"/","keep":false,"restart_after_ms":0,"restart_delay_ms":0,"program_started_ms":null,"state":"live","pid":null,"exit_code":null,"signal":null,"reason":null,"created_ms":5,"finished_ms":null,"screen":"exact","cols":80,"rows":24,"identity":"","status":null,"status_ms":null,"turn":0,"reported":false,"title":"","parent":null,"notify":false,"die_with_parent":false,"rm":false,"news":0,"seen":0,"noted":0,"seen_ms":null,"template":null})";

// Cuts off the closing brace and adds the extra members at the end. An added value therefore ends
// at a known column: "pid":-1 takes eight characters after the comma in column 119 and ends at
// 127.
std::string minimal_with(const char* extra) {
  std::string s = kMinimal;
  s.pop_back();
  return s + "," + extra + "}";
}

TEST(TerminalFile, ReadRules) {
  // "afar" is written after "template", at the very end. The case that uses this text gives
  // "b","a","b" and expects "a","b", so the list comes back sorted and without duplicates.
  std::string written_afar = kMinimalWritten;
  written_afar.pop_back();
  written_afar += R"(,"afar":["a","b"]})";
  // The array form up to "rows", the last member it can't do without. Cutting at the last comma
  // drops just that one.
  std::string twenty_one = R"(["t1",null,{},["sh"],"/",false,null,{},0,0,null,"live",null,null,null,null,5,null,"exact",80,24])";
  std::string twenty = twenty_one.substr(0, twenty_one.rfind(',')) + "]";
  // The length in an array error is the position of the first member that has no default, not the
  // number of elements given. The case with seven elements reports 11, because positions 7 to 10
  // can be filled in and position 11 is the state. The temporary strings behind the c_str() calls
  // live until run() returns, which is as long as the cases need them.
  run<Terminal>({
      {kMinimal, kMinimalWritten},
      {R"({"address":"t1","labels":{},"argv":["sh"],"cwd":"/","created_ms":5,"screen":"exact","cols":80,"rows":24})",
       "!missing field `state` at line 1 column 104"},
      {R"({"address":"t1","cwd":"/","state":"live","created_ms":5,"screen":"exact","cols":80,"rows":24})",
       "!missing field `labels` at line 1 column 93"},
      {minimal_with(R"("name":null)").c_str(), kMinimalWritten},
      {minimal_with(R"("pid":-1)").c_str(), "!invalid value: integer `-1`, expected u32 at line 1 column 127"},
      {R"({"address":"t1","labels":{},"argv":["sh"],"cwd":"/","state":"live","created_ms":5,"screen":"exact","cols":65536,"rows":24})",
       "!invalid value: integer `65536`, expected u16 at line 1 column 111"},
      {minimal_with(R"("afar":["b","a","b"])").c_str(), written_afar.c_str()},
      {twenty_one.c_str(), kMinimalWritten},
      {twenty.c_str(), ("!invalid length 20, expected struct Terminal with 51 elements at line 1 column " +
                        std::to_string(twenty.size())).c_str()},
      {R"(["t1",null,{},["sh"],"/",false,null])", "!invalid length 11, expected struct Terminal with 51 elements at line 1 column 36"},
      {minimal_with(R"("reason":"spawn_pending")").c_str(), (std::string(kMinimalWritten).replace(
          std::string(kMinimalWritten).find(R"("reason":null)"), 13, R"("reason":"spawn_pending")")).c_str()},
      {minimal_with(R"("reason":"lost")").c_str(),
       "!unknown variant `lost`, expected one of `exited`, `killed`, `server_stop`, `host_shutdown`, `signaled`, "
       "`holder_lost`, `stopped_by_restart`, `spawn_pending` at line 1 column 134"},
      {R"({"address":"t1","labels":{},"argv":["sh"],"cwd":"/","state":"gone","created_ms":5,"screen":"exact","cols":80,"rows":24})",
       "!unknown variant `gone`, expected `live` or `finished` at line 1 column 66"},
  });
}

// An exit code may be negative, unlike the pid, where -1 is refused.
TEST(TerminalFile, ExitCodeMinusOneAndLeftOutKeysReadBack) {
  auto t = json::read_file_record<Terminal>(minimal_with(R"("exit_code":-1,"told_parent":false,"printed":0)"));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->exit_code, -1);
  // Sets members that the minimal record leaves out of the file. Comparing whole records
  // afterwards catches a member that is written but not read, or the reverse.
  Terminal full = *t;
  full.status = Status{.state = "idle"};
  full.records["7"] = Status{.state = "blocked", .kind = "question"};
  full.first_task_turn = 2;
  full.told_parent = true;
  full.printed = 9;
  full.scope = "s";
  full.holder = "h";
  full.afar = {"m1"};
  full.restart_env = {{"A", "1"}};
  full.foreground = Foreground{4, "vim", {"vim", "x"}, "/tmp"};
  full.first_message = FirstMessage{.sent = false, .reason = "timeout"};
  full.template_name = "claude";
  full.paste_gap_ms = 0;
  auto back = json::read_file_record<Terminal>(json::write_compact(full));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
  // Left-out keys read back as the values they were left out for.
  auto plain = json::read_file_record<Terminal>(json::write_compact(*t));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, *t);
}

// Private members get values first, so that their absence from the view can't be put down to their
// being unset.
TEST(TerminalView, LeavesOutThePrivateMembers) {
  auto t = json::read_file_record<Terminal>(kMinimal);
  ASSERT_TRUE(t);
  t->first_task_turn = 1;
  t->told_parent = t->full_screen = t->win32_input = true;
  t->printed = 5;
  t->scope = t->holder = t->last_cwd = "x";
  t->afar = {"m"};
  t->restart_env = {{"A", "B"}};
  t->seen_ms = 3;
  t->finished_ms = 9;
  t->state = TerminalState::Finished;
  json::Value view = json::public_value(*t);
  EXPECT_EQ(json::write(view),
            R"({"address":"t1","argv":["sh"],"cols":80,"created_ms":5,"cwd":"/","die_with_parent":false,"exit_code":null,"finished_ms":9,"identity":"","keep":false,"labels":{},"name":null,"notify":false,"parent":null,"pid":null,"reason":null,"reported":false,"rm":false,"rows":24,"screen":"exact","signal":null,"state":"finished","status":null,"status_ms":null,"template":null,"title":"","turn":0})");
  // The count and the text above must change together when a public member is added.
  EXPECT_EQ(view.as_object().size(), 27u);
  t->foreground = Foreground{1, "sh", {}, "/"};
  t->records["a"] = Status{.state = "idle"};
  t->first_message = FirstMessage{.sent = true};
  t->submit = t->stop = "enter";
  t->paste_gap_ms = 5;
  // The six members set since the last count are public but left out while unset, so 27 becomes
  // 33.
  EXPECT_EQ(json::public_value(*t).as_object().size(), 33u);
}

}  // namespace
}  // namespace zc::runtime
