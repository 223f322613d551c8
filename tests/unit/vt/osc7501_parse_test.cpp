// Judging whole OSC 7501 payloads: queries, valid reports, and every rule that refuses one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/osc7501.hpp"

namespace zc::vt::osc7501 {
namespace {

// Checks how payloads are judged, from the whole sequence down to single fields. A table sends
// payloads through parse_payload and expects either a state or an error; further tests cover the
// query terminator, the length limit, the diagnostic texts and the fixed query answer. The last
// two go below that level, to the field readers that walk a FieldCursor and to decode_text_field,
// which turns base64 into checked UTF-8. encode builds the text inputs, with or without padding,
// and rep builds runs of one character to hit exact lengths.
std::string encode(std::string_view bytes, bool pad = true) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    // Shifts of 18, 12, 6 and 0 take the 24 bits from the top, six at a time, giving four
    // characters for three bytes.
    for (int k = 18; k >= 0; k -= 6) out += A[(v >> k) & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte fills two characters and leaves four zero bits at the end: "A" (0x41) becomes groups
  // 16 and 16, so QQ, or QQ== when padded.
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Two bytes fill three characters with two zero bits left over: "AB" becomes groups 16, 20 and
    // 8, so QUI, or QUI= when padded.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

std::string rep(char c, size_t n) { return std::string(n, c); }

// An outcome: a state for a valid report, or the error that refuses it.
struct Case {
  // Shown through SCOPED_TRACE when a row fails, so it should tell the row apart from its
  // neighbours.
  std::string name;
  std::string payload;
  // Exactly one of state and error is set in a row. The Table test branches on state alone, so a
  // row with both would never have its error looked at.
  std::optional<State> state;   // set: a valid report with this state
  std::optional<Error> error;   // set: refused with this error
};

// Rows with two faults pin which one is reported. An over-long key, a bad id or an undecodable
// title wins over a missing state, and an over-long msg wins over a title that does not decode, so
// the order of the checks is part of what callers see.
std::vector<Case> cases() {
  // Repeated fields follow different rules. Every id and app occurrence is checked, so
  // "id=a,b:id=good" is refused, yet an id with an inner blank is skipped and refuses nothing.
  // Titles are all measured but only the last is decoded: QR== before QQ passes, QQ before QR==
  // fails. The id of 128 bytes is 31+1+31+1+31+1+32; one more byte in its first segment keeps
  // every segment within 32 and trips the total alone.
  std::vector<Case> c = {
      {"plain idle", "state=idle", State::Idle, {}},
      {"every state word", "state=working", State::Working, {}},
      {"done", "state=done", State::Done, {}},
      {"blocked", "state=blocked", State::Blocked, {}},
      {"error", "state=error", State::Error, {}},
      {"clear", "state=clear", State::Clear, {}},
      {"blank before query makes a report", " ?", {}, Error::InvalidState},
      {"query with a field is a report", "?:", {}, Error::InvalidState},
      {"a ? field beside a state", "?:state=done", State::Done, {}},
      {"empty payload", "", {}, Error::InvalidState},
      {"state in another case", "state=Idle", {}, Error::InvalidState},
      {"state with extra", "state=idle2", {}, Error::InvalidState},
      {"blanks trimmed around key and value", " \t state \r= idle \n", State::Idle, {}},
      {"control bytes 0x0B 0x0C are blanks", "\x0bstate\x0c=\x0bidle\x0c", State::Idle, {}},
      {"the later state counts", "state=idle:state=done", State::Done, {}},
      {"a later state outside the alphabet is skipped", "state=idle:state=don!", State::Idle, {}},
      {"a later empty state counts", "state=idle:state=", {}, Error::InvalidState},
      {"a state with an inner blank is skipped", "state=idle:state=do ne", State::Idle, {}},
      {"no = is ignored", "state:state=idle:junk", State::Idle, {}},
      {"empty fields ignored", "::state=idle::", State::Idle, {}},
      {"value keeps later =", "state=idle=", {}, Error::InvalidState},
      {"keys are case-sensitive", "State=idle", {}, Error::InvalidState},
      {"unknown key ignored", "colour=red:state=idle", State::Idle, {}},
      {"unknown key of 16 bytes", rep('k', 16) + "=1:state=idle", State::Idle, {}},
      {"unknown key of 17 bytes", rep('k', 17) + "=1:state=idle", {}, Error::TooLong},
      {"long key counts after trimming", "  " + rep('k', 16) + "  =1:state=idle", State::Idle, {}},
      {"long key without = is ignored", rep('k', 40) + ":state=idle", State::Idle, {}},
      {"long key with a bad value still refuses", rep('k', 17) + "=a b:state=idle", {}, Error::TooLong},
      {"long key beats missing state", rep('k', 17) + "=1", {}, Error::TooLong},
      // id
      {"simple id", "state=idle:id=task", State::Idle, {}},
      {"nested id", "state=idle:id=a/b.c/d-e_f+g", State::Idle, {}},
      {"empty id", "state=idle:id=", {}, Error::InvalidId},
      {"doubled slash", "state=idle:id=a//b", {}, Error::InvalidId},
      {"leading slash", "state=idle:id=/a", {}, Error::InvalidId},
      {"trailing slash", "state=idle:id=a/", {}, Error::InvalidId},
      {"comma in id", "state=idle:id=a,b", {}, Error::InvalidId},
      {"= in id", "state=idle:id=a=b", {}, Error::InvalidId},
      {"id of 8 segments", "state=idle:id=a/b/c/d/e/f/g/h", State::Idle, {}},
      {"id of 9 segments", "state=idle:id=a/b/c/d/e/f/g/h/i", {}, Error::TooLong},
      {"segment of 32", "state=idle:id=" + rep('s', 32), State::Idle, {}},
      {"segment of 33", "state=idle:id=" + rep('s', 33), {}, Error::TooLong},
      {"id of 128", "state=idle:id=" + rep('a', 31) + "/" + rep('b', 31) + "/" + rep('c', 31) + "/" +
                        rep('d', 32), State::Idle, {}},
      {"id of 129", "state=idle:id=" + rep('a', 32) + "/" + rep('b', 31) + "/" + rep('c', 31) + "/" +
                        rep('d', 32), {}, Error::TooLong},
      {"ninth segment refused before an empty one", "state=idle:id=a/b/c/d/e/f/g/h//", {}, Error::TooLong},
      {"empty segment seen before a long one", "state=idle:id=a//" + rep('x', 40), {}, Error::InvalidId},
      {"id with a blank is skipped", "state=idle:id=a b", State::Idle, {}},
      {"every id occurrence is checked", "state=idle:id=a,b:id=good", {}, Error::InvalidId},
      {"id errors come before a missing state", "id=", {}, Error::InvalidId},
      // app
      {"app of 32", "state=idle:app=" + rep('a', 32), State::Idle, {}},
      {"app of 33", "state=idle:app=" + rep('a', 33), {}, Error::TooLong},
      {"app with a slash is valid", "state=idle:app=a/b", State::Idle, {}},
      {"every app occurrence is checked", "state=idle:app=" + rep('a', 33) + ":app=x", {}, Error::TooLong},
      // title
      {"empty title", "state=idle:title=", State::Idle, {}},
      {"unpadded QQ", "state=idle:title=QQ", State::Idle, {}},
      {"padded QQ==", "state=idle:title=QQ==", State::Idle, {}},
      {"QQ= is bad padding", "state=idle:title=QQ=", {}, Error::InvalidText},
      {"QR== has leftover bits", "state=idle:title=QR==", {}, Error::InvalidText},
      {"Q=== is bad padding", "state=idle:title=Q===", {}, Error::InvalidText},
      {"= inside the text", "state=idle:title=Q=Q=", {}, Error::InvalidText},
      {"= then data, unpadded", "state=idle:title=QQ=A", {}, Error::InvalidText},
      {"one leftover character", "state=idle:title=QUFBQ", {}, Error::InvalidText},
      {"ESC in the title", "state=idle:title=" + encode("a\x1b"), {}, Error::InvalidText},
      {"TAB in the title", "state=idle:title=" + encode("a\tb"), {}, Error::InvalidText},
      {"DEL in the title", "state=idle:title=" + encode("a\x7f"), {}, Error::InvalidText},
      {"U+0085 in the title", "state=idle:title=" + encode("a\xc2\x85"), {}, Error::InvalidText},
      {"ill-formed UTF-8", "state=idle:title=" + encode("a\xc3"), {}, Error::InvalidText},
      {"accented letter", "state=idle:title=" + encode("caf\xc3\xa9"), State::Idle, {}},
      {"title of 256 decoding to 192", "state=idle:title=" + encode(rep('t', 192)), State::Idle, {}},
      {"title of 260", "state=idle:title=" + encode(rep('t', 195)), {}, Error::TooLong},
      {"title of 256 unpadded decoding to 192", "state=idle:title=" + encode(rep('t', 192), false), State::Idle, {}},
      {"title decoding to 193", "state=idle:title=" + encode(rep('t', 193), false), {}, Error::TooLong},
      {"first title undecodable, last fine", "state=idle:title=QR==:title=QQ", State::Idle, {}},
      {"last title undecodable", "state=idle:title=QQ:title=QR==", {}, Error::InvalidText},
      {"first title too long", "state=idle:title=" + rep('Q', 260) + ":title=QQ", {}, Error::TooLong},
      {"title errors beat a missing state", "title=QR==", {}, Error::InvalidText},
      // msg
      {"msg of 2732 with one = decodes to 2048", "state=idle:msg=" + encode(rep('m', 2048)), State::Idle, {}},
      {"msg of 2732 without = decodes to 2049", "state=idle:msg=" + rep('Q', 2732), {}, Error::TooLong},
      {"msg of 2733", "state=idle:msg=" + rep('Q', 2733), {}, Error::TooLong},
      {"msg with a newline", "state=idle:msg=" + encode("a\nb"), {}, Error::InvalidText},
      {"msg lengths before title decoding", "state=idle:title=QR==:msg=" + rep('Q', 2733), {}, Error::TooLong},
      {"title decoded before msg", "state=idle:title=QR==:msg=QR==", {}, Error::InvalidText},
      // kind and progress are not judged here
      {"bad kind and progress still valid", "state=working:kind=nope:progress=500", State::Working, {}},
  };
  return c;
}

TEST(Osc7501Parse, Table) {
  // The range-for keeps the vector returned by cases() alive for the whole loop, so the report's
  // view into c.payload stays valid while it is checked.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto r = parse_payload(c.payload, Terminator::Bel);
    if (c.state) {
      // A failed ASSERT leaves the test here, before *r is read from a result that holds an error.
      ASSERT_TRUE(r.has_value()) << (r ? "" : r.error().diagnostic());
      // This local rep hides the helper function of the same name inside the branch. get_if gives
      // null when the payload was taken for a query, which the next assertion catches.
      const auto* rep = std::get_if<Report>(&*r);
      ASSERT_NE(rep, nullptr);
      EXPECT_EQ(rep->state, *c.state);
      EXPECT_EQ(rep->payload, c.payload);
      // A copy would pass the text comparison above; only the same address shows that the report
      // refers to the caller's bytes, which must therefore outlive it.
      EXPECT_EQ(rep->payload.data(), c.payload.data()) << "the report must view the payload, not copy it";
    } else {
      ASSERT_FALSE(r.has_value());
      // Both sides are optionals, so a refusal that carries no error value, as an over-long
      // payload does, would fail here instead of being read as some error.
      EXPECT_EQ(r.error().error, c.error);
    }
  }
}

TEST(Osc7501Parse, QueryCarriesItsTerminator) {
  auto bel = parse_payload("?", Terminator::Bel);
  ASSERT_TRUE(bel);
  EXPECT_EQ(std::get<Query>(*bel).terminator, Terminator::Bel);
  // parse_payload is handed a Terminator, while parse_report works it out from the final byte:
  // 0x1B gives St and 0x07 gives Bel.
  auto st = parse_report(true, "?", 0x1B);
  ASSERT_TRUE(st);
  EXPECT_EQ(std::get<Query>(*st).terminator, Terminator::St);
  auto bel2 = parse_report(true, "?", 0x07);
  ASSERT_TRUE(bel2);
  EXPECT_EQ(std::get<Query>(*bel2).terminator, Terminator::Bel);
}

TEST(Osc7501Parse, PayloadLengthLimit) {
  // 4,087 bytes are judged; 4,088 are refused before anything else.
  std::string ok = "state=idle:x=" + rep('v', kMaxPayload - 13);
  // "state=idle:x=" is 13 bytes, so 4074 bytes of v bring the payload to 4087. The literal number
  // pins kMaxPayload, which the line above would otherwise follow wherever it moved.
  ASSERT_EQ(ok.size(), 4087u);
  EXPECT_TRUE(parse_payload(ok, Terminator::Bel));
  // The extra byte goes into the value of an unknown key, so nothing but the length differs from
  // the payload just accepted.
  std::string too = ok + "v";
  auto r = parse_payload(too, Terminator::Bel);
  ASSERT_FALSE(r);
  // No error value is set for this refusal, and its diagnostic gives the length instead of an
  // error name. That sets it apart from Error::TooLong, which stands for a single key or field
  // that is too long.
  EXPECT_EQ(r.error().error, std::nullopt);
  EXPECT_EQ(r.error().diagnostic(), "OSC 7501 sequence too long len=4088");
  // Even a query-looking or otherwise invalid payload of that length is refused for its length.
  EXPECT_EQ(parse_payload(rep('?', 5000), Terminator::Bel).error().diagnostic(),
            "OSC 7501 sequence too long len=5000");
}

TEST(Osc7501Parse, Diagnostics) {
  struct D {
    std::string payload;
    std::string text;
  };
  // Each row brings out a different error, and the text after "error." is its name. The app of 40
  // bytes is over the limit of 32.
  for (const auto& d : std::vector<D>{
           {"", "invalid OSC 7501 report err=error.InvalidState"},
           {"state=idle:id=", "invalid OSC 7501 report err=error.InvalidId"},
           {"state=idle:title=QR==", "invalid OSC 7501 report err=error.InvalidText"},
           {"state=idle:app=" + rep('a', 40), "invalid OSC 7501 report err=error.TooLong"},
       }) {
    auto r = parse_payload(d.payload, Terminator::St);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().diagnostic(), d.text);
  }
}

// The first argument says whether a semicolon followed the number. When it is false even
// "state=idle" is refused, though the last line shows the same text accepted once the flag is
// true.
TEST(Osc7501Parse, SequenceWithoutSemicolonIsDropped) {
  EXPECT_FALSE(parse_report(false, "", 0x07));
  EXPECT_FALSE(parse_report(false, "state=idle", 0x07));
  EXPECT_FALSE(parse_report(true, "state=bogus", 0x07));
  EXPECT_TRUE(parse_report(true, "state=idle", 0x07));
}

TEST(Osc7501Parse, QueryAnswer) {
  // The body is 78 bytes, so BEL brings the answer to 79 and the two bytes of ST to 80. It does
  // not list clear, although parse_payload accepts that state.
  const std::string body =
      "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth";
  EXPECT_EQ(query_answer(Terminator::Bel), body + "\x07");
  EXPECT_EQ(query_answer(Terminator::Bel).size(), 79u);
  EXPECT_EQ(query_answer(Terminator::St), body + "\x1b\\");
  EXPECT_EQ(query_answer(Terminator::St).size(), 80u);
}

TEST(Osc7501Fields, ReaderReturnsTrimmedOccurrencesInOrder) {
  // The input mixes blanks around key and value, a field without =, an empty value and a value
  // with an inner blank. Reading the ids gives "a", "" and "d": the empty one counts as an
  // occurrence and "b c" is passed over.
  const std::string p = " id = a :x:id=:id=b c:msg=x: id=d";
  FieldCursor c{p};
  std::vector<std::string> got;
  while (auto v = read_id(c)) got.emplace_back(*v);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "d"}));
  // The loop ended because the fields ran out, not because the reader stopped at the occurrence it
  // skipped.
  EXPECT_TRUE(c.fields.done());
  // A new cursor is needed because c has been read to its end; each reader starts from wherever
  // its cursor stands.
  FieldCursor m{p};
  auto msg = read_msg(m);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "x");
  FieldCursor none{p};
  EXPECT_FALSE(read_title(none));
  // The value runs from the first = to the end of the field, later = included. The reader returns
  // it without applying the app alphabet, and value_or keeps a missing value from being
  // dereferenced.
  FieldCursor app{"app=a=b/c"};
  EXPECT_EQ(read_app(app).value_or("?"), "a=b/c");
}

TEST(Osc7501Text, DecodeTable) {
  struct D {
    std::string value;
    std::optional<std::string> text;
    std::optional<Error> error;
  };
  // Padding may be left off, but when present it must complete the group of four, and the unused
  // bits must be zero. R is 17, binary 010001, so in QR== the low four bits are not zero and the
  // text is refused, while Q is 010000 and passes. 2732 characters decode to 2049 bytes without
  // padding and 2048 with one =, so the encoded length alone cannot settle the limit.
  const std::vector<D> table = {
      {"", std::string(), {}},
      {"QQ", std::string("A"), {}},
      {"QQ==", std::string("A"), {}},
      {"QUI", std::string("AB"), {}},
      {"QUI=", std::string("AB"), {}},
      {"QUJD", std::string("ABC"), {}},
      {"QQ=", {}, Error::InvalidText},
      {"QR==", {}, Error::InvalidText},
      {"QUJ=", {}, Error::InvalidText},       // leftover bits of J not zero
      {"Q===", {}, Error::InvalidText},
      {"====", {}, Error::InvalidText},
      {"Q", {}, Error::InvalidText},
      {"QQ-_", {}, Error::InvalidText},       // the URL alphabet is not accepted
      {"QUJD=", {}, Error::InvalidText},      // padding on a full group
      {"QUJDQQ===", {}, Error::InvalidText},
      {encode("\xe2\x82\xac"), std::string("\xe2\x82\xac"), {}},          // euro sign
      {encode("\xf0\x9f\x98\x80"), std::string("\xf0\x9f\x98\x80"), {}},  // an emoji
      {encode("\xc0\xaf"), {}, Error::InvalidText},                        // overlong
      {encode("\xed\xa0\x80"), {}, Error::InvalidText},                    // surrogate
      {encode("\xf4\x90\x80\x80"), {}, Error::InvalidText},                // above U+10FFFF
      {encode("\x80"), {}, Error::InvalidText},                            // stray continuation
      {encode("a\x1f"), {}, Error::InvalidText},
      {encode(" "), std::string(" "), {}},
      {encode("\xc2\x9f"), {}, Error::InvalidText},                        // C1
      {encode("\xc2\xa0"), std::string("\xc2\xa0"), {}},                  // first after C1
      {encode(rep('m', 2048)), rep('m', 2048), {}},
      {rep('Q', 2732), {}, Error::TooLong},
      {rep('!', 2740), {}, Error::TooLong},  // the size is judged before the alphabet
  };
  for (const auto& d : table) {
    SCOPED_TRACE(d.value.substr(0, 40));
    // Declared inside the loop so that no row can see text decoded for an earlier one.
    TextBuffer buf;
    auto r = decode_text_field(d.value, buf);
    // This asks whether a text is expected, not whether it is empty: the first row expects an
    // empty string, which is a set optional.
    if (d.text) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(std::string(*r), *d.text);
    } else {
      ASSERT_FALSE(r.has_value());
      // Dereferencing is fine only because each row without a text names an error; a new row must
      // set one of the two.
      EXPECT_EQ(r.error(), *d.error);
    }
  }
}

}  // namespace
}  // namespace zc::vt::osc7501
