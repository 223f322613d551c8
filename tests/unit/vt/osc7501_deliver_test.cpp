// Delivery of valid OSC 7501 reports: which field values count, and what the emulator queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/osc7501.hpp"

namespace zc::vt::osc7501 {
namespace {

// Runs complete OSC 7501 payloads through handle_sequence and checks its two outputs, the reports
// vector and the reply string out. A table pairs payloads with expected reports: b64 encodes the
// text fields, deliver feeds one payload and returns its single report, and rep starts the
// expected value. The other tests look at where a delivered record's views point, at queries that
// fill out and queue no report, and at refused sequences that change neither output.
std::string b64(std::string_view bytes) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The uint8_t cast keeps a byte such as 0xC3 from being sign-extended where char is signed,
    // which would spoil the bits above it. A lone "T" (0x54) gives v = 0x540000, whose top two
    // groups are 21 and 0, so the result is VA==.
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? A[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? A[v & 63] : '=';
  }
  return out;
}

StatusReport deliver(const std::string& payload) {
  std::string out;
  std::vector<StatusReport> reports;
  handle_sequence(true, payload, 0x07, out, reports);
  EXPECT_EQ(out, "");
  // ASSERT macros need a function returning void, so a wrong count is recorded with ADD_FAILURE
  // and a default report goes back. Without the early return, reports[0] would read past the end
  // of an empty vector.
  if (reports.size() != 1) {
    ADD_FAILURE() << "expected one report for " << payload;
    return {};
  }
  return reports[0];
}

StatusReport rep(std::string state) {
  StatusReport r;
  r.state = std::move(state);
  return r;
}

TEST(Osc7501Deliver, FieldRules) {
  struct C {
    std::string payload;
    StatusReport want;
  };
  auto with = [](StatusReport r, auto f) {
    f(r);
    return r;
  };
  // A later occurrence replaces an earlier one unless a character it may not hold gets it skipped:
  // question then auth gives auth, question then "au th" keeps question, and question then an
  // empty kind leaves none. In these rows kind survives beside blocked but not working, and
  // progress beside blocked and working but not done or idle. Progress is judged by value, not by
  // digit count, so 007 is 7 while 101 is dropped.
  const std::vector<C> table = {
      {"state=idle", rep("idle")},
      {"state=clear:id=a/b", with(rep("clear"), [](auto& r) { r.id = "a/b"; })},
      // kind
      {"state=blocked:kind=permission", with(rep("blocked"), [](auto& r) { r.kind = "permission"; })},
      {"state=working:kind=permission", rep("working")},
      {"state=blocked", rep("blocked")},
      {"state=blocked:kind=Permission", rep("blocked")},
      {"state=blocked:kind=question:kind=auth", with(rep("blocked"), [](auto& r) { r.kind = "auth"; })},
      {"state=blocked:kind=question:kind=au th", with(rep("blocked"), [](auto& r) { r.kind = "question"; })},
      {"state=blocked:kind=question:kind=", rep("blocked")},
      // progress
      {"state=blocked:progress=50", with(rep("blocked"), [](auto& r) { r.progress = 50; })},
      {"state=done:progress=100", rep("done")},
      {"state=idle:progress=10", rep("idle")},
      {"state=working:progress=007", with(rep("working"), [](auto& r) { r.progress = 7; })},
      {"state=working:progress=100", with(rep("working"), [](auto& r) { r.progress = 100; })},
      {"state=working:progress=0", with(rep("working"), [](auto& r) { r.progress = 0; })},
      {"state=working:progress=101", rep("working")},
      {"state=working:progress=1000", rep("working")},
      {"state=working:progress=00000000000000000000042", with(rep("working"), [](auto& r) { r.progress = 42; })},
      {"state=working:progress=99999999999999999999", rep("working")},
      {"state=working:progress=+5", rep("working")},
      {"state=working:progress=-5", rep("working")},
      {"state=working:progress=", rep("working")},
      {"state=working:progress= 42 ", with(rep("working"), [](auto& r) { r.progress = 42; })},
      {"state=working:progress=4 2", rep("working")},
      {"state=working:progress=30:progress=4 2", with(rep("working"), [](auto& r) { r.progress = 30; })},
      // id
      {"state=idle:id=a b", rep("idle")},
      {"state=idle:id=one:id=two/x", with(rep("idle"), [](auto& r) { r.id = "two/x"; })},
      // app
      {"state=idle:app=my-App_1.2", with(rep("idle"), [](auto& r) { r.app = "my-App_1.2"; })},
      {"state=idle:app=a/b", rep("idle")},
      {"state=idle:app=a,b", rep("idle")},
      {"state=idle:app=a=b", rep("idle")},
      {"state=idle:app=x:app=", rep("idle")},
      // texts
      {"state=idle:title=", rep("idle")},
      {"state=idle:title=" + b64("Build"), with(rep("idle"), [](auto& r) { r.title = "Build"; })},
      {"state=idle:title=QR==:title=" + b64("second"), with(rep("idle"), [](auto& r) { r.title = "second"; })},
      {"state=idle:msg=" + b64("caf\xc3\xa9 ok"), with(rep("idle"), [](auto& r) { r.msg = "caf\xc3\xa9 ok"; })},
      {"state=idle:title=" + b64(std::string(192, 't')) + ":msg=" + b64(std::string(2048, 'm')),
       with(rep("idle"), [](auto& r) {
         // 192 and 2048 bytes encode to 256 and 2732 characters, so this row fills both text
         // fields to their limits in one payload of 3010 bytes.
         r.title = std::string(192, 't');
         r.msg = std::string(2048, 'm');
       })},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.payload.substr(0, 60));
    EXPECT_EQ(deliver(c.payload), c.want);
  }
}

TEST(Osc7501Deliver, RecordViewsPayloadAndOwnBuffers) {
  const std::string payload = "state=blocked:id=t/1:app=zz:title=" + b64("T") + ":kind=auth:progress=9";
  auto cmd = parse_payload(payload, Terminator::Bel);
  ASSERT_TRUE(cmd);
  DeliveryBuffers buffers;
  ProgramStatus rec = deliver_report(std::get<Report>(*cmd), buffers);
  EXPECT_EQ(rec.state, State::Blocked);
  EXPECT_EQ(rec.kind, Kind::Auth);
  EXPECT_EQ(rec.progress, 9);
  EXPECT_EQ(rec.id, "t/1");
  // Equal text would not show where id lives. An address inside payload proves it is a view, so
  // payload has to outlive rec.
  EXPECT_GE(rec.id.data(), payload.data());
  EXPECT_LT(rec.id.data(), payload.data() + payload.size());
  EXPECT_EQ(rec.title, "T");
  // A title has to be decoded, so it cannot point into the payload; it points into buffers, which
  // must outlive rec as well.
  EXPECT_EQ(rec.title.data(), buffers.title.data());
  EXPECT_TRUE(rec.message.empty());
}

TEST(Osc7501Deliver, QueriesAreAnsweredIntoOut) {
  std::string out;
  std::vector<StatusReport> reports;
  handle_sequence(true, "?", 0x07, out, reports);
  EXPECT_EQ(out.size(), 79u);
  EXPECT_EQ(out.back(), '\x07');
  handle_sequence(true, "?", 0x1B, out, reports);
  // The second answer is appended, not written over the first: 79 bytes ending in BEL, then 80
  // because ST takes two bytes.
  EXPECT_EQ(out.size(), 79u + 80u);
  EXPECT_EQ(out.substr(out.size() - 2), "\x1b\\");
  EXPECT_TRUE(reports.empty());
}

TEST(Osc7501Deliver, InvalidSequencesLeaveNoTrace) {
  std::string out;
  std::vector<StatusReport> reports;
  for (const char* p : {"", "state=nope", "state=idle:id=", "?:", "state=idle:title=QR=="}) {
    handle_sequence(true, p, 0x07, out, reports);
  }
  handle_sequence(false, "", 0x07, out, reports);
  // 4088 bytes is one more than the longest payload that is judged at all.
  handle_sequence(true, std::string(4088, 'x'), 0x07, out, reports);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(reports.empty());
  // Reports arrive one by one, in order, next to earlier ones.
  handle_sequence(true, "state=working", 0x07, out, reports);
  handle_sequence(true, "state=done", 0x1B, out, reports);
  // The same vector served the refused sequences above, so a size of 2 also shows that they added
  // nothing.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, "working");
  EXPECT_EQ(reports[1].state, "done");
}

}  // namespace
}  // namespace zc::vt::osc7501
