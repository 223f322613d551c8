// Frame bytes, the frame reader's ends and errors, and the JSON records of both directions.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "holder/proto.hpp"
#include "platform/socket.hpp"

namespace hp = zc::holder::proto;

namespace {

// Takes int values so that bytes above 127 can be listed without a narrowing error, and appends
// them one by one so that zero bytes are kept.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// A byte source that hands out at most `step` bytes per read and counts what was taken.
struct Source {
  std::string data;
  size_t step = SIZE_MAX;
  size_t pos = 0;
  zc::Result<size_t> operator()(void* buf, size_t len) {
    // The smallest of the buffer size, the step and what is left. At the end of the data this is
    // 0, which the frame reader takes as the end of the stream.
    size_t n = std::min({len, step, data.size() - pos});
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  }
};

hp::ReadResult read_all(Source& src) {
  return hp::read_frame_with([&](void* b, size_t l) { return src(b, l); });
}

}  // namespace

// A header is 9 bytes: the kind, then id and payload length as 32-bit numbers, low byte first. Id
// 0x01020304 becomes 4, 3, 2, 1, and a length of 300, which is 0x012C, becomes 0x2C, 1, 0, 0.
TEST(HolderFrames, EncodeLayout) {
  struct Case {
    uint8_t kind;
    uint32_t id;
    std::string payload;
    std::string expect;
  } cases[] = {
      {6, 7, "", bytes({6, 7, 0, 0, 0, 0, 0, 0, 0})},
      {103, 0x01020304, "ab", bytes({103, 4, 3, 2, 1, 2, 0, 0, 0}) + "ab"},
      {255, 0xFFFFFFFF, std::string(300, 'x'), bytes({255, 255, 255, 255, 255, 0x2C, 1, 0, 0}) + std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    std::string f = hp::encode_frame(c.kind, c.id, c.payload);
    EXPECT_EQ(f, c.expect) << int(c.kind);
    EXPECT_EQ(f.size(), 9 + c.payload.size());
  }
}

TEST(HolderFrames, RoundTripInAnyChunking) {
  std::string payload;
  // The cast keeps the low byte, so the payload runs through all 256 byte values, zero included.
  // Its length of 70000 does not fit in 16 bits.
  for (int i = 0; i < 70000; ++i) payload.push_back(static_cast<char>(i * 7));
  std::string stream = hp::encode_frame(103, 42, payload) + hp::encode_frame(6, 9, "") + hp::encode_hello();
  // Steps of 1 and 4 split the 9-byte header, 9 matches it exactly, and 4096 splits the payload,
  // so the reader has to go on after short reads.
  for (size_t step : {size_t{1}, size_t{4}, size_t{9}, size_t{4096}, SIZE_MAX}) {
    Source src{stream, step};
    auto a = read_all(src);
    // Two layers are checked: the outer result fails on an error, the inner one is empty when the
    // stream has ended.
    ASSERT_TRUE(a && *a) << step;
    EXPECT_EQ((*a)->kind, 103);
    EXPECT_EQ((*a)->id, 42u);
    EXPECT_EQ((*a)->payload, payload);
    auto b = read_all(src);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->kind, 6);
    EXPECT_EQ((*b)->id, 9u);
    EXPECT_TRUE((*b)->payload.empty());
    auto c = read_all(src);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->payload, "{\"version\":3}");
    auto end = read_all(src);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << "a clean end after the last frame";
  }
}

TEST(HolderFrames, EndsAndTruncations) {
  std::string full = hp::encode_frame(3, 1, "hello");
  // Cut after k bytes: inside the header it is a plain end, inside the payload an error.
  for (size_t k = 0; k < full.size(); ++k) {
    // The full frame has 14 bytes. For k from 0 to 8 the header is incomplete and the reader
    // reports an end. From 9 to 13 the header has promised 5 payload bytes that do not all come,
    // which is an error.
    Source src{full.substr(0, k), 3};
    auto r = read_all(src);
    if (k < hp::kHeaderSize) {
      ASSERT_TRUE(r) << k;
      EXPECT_FALSE(*r) << k;
    } else {
      ASSERT_FALSE(r) << k;
      EXPECT_EQ(r.error().message, "unexpected end of data");
    }
  }
}

TEST(HolderFrames, PayloadLimit) {
  // Exactly 16 MiB is read; one byte more is refused before the payload is touched.
  std::string max_payload(hp::kMaxPayload, 'z');
  Source ok{hp::encode_frame(103, 1, max_payload)};
  auto r = read_all(ok);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->payload.size(), size_t{16777216});

  // The length bytes 01 00 00 01, low byte first, are 0x01000001, which is 16777217 and one above
  // the limit.
  std::string header = bytes({103, 1, 0, 0, 0, 0x01, 0x00, 0x00, 0x01});
  Source big{header + "payload that must stay unread"};
  auto e = read_all(big);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "holder frame of 16777217 bytes");
  EXPECT_EQ(big.pos, hp::kHeaderSize);

  // The length has to be treated as unsigned: as a signed 32-bit number these bytes would be -1
  // and slip under an upper limit.
  Source huge{bytes({1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})};
  EXPECT_EQ(read_all(huge).error().message, "holder frame of 4294967295 bytes");
}

TEST(HolderFrames, ReadsFromASocket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  zc::platform::Socket a{zc::platform::Fd(sv[0])}, b{zc::platform::Fd(sv[1])};
  std::string big(200000, 'q');
  // The frame may be larger than the socket buffer, so writing it on the reading thread could
  // block for good. A second thread lets both sides move.
  std::thread w([&] {
    ASSERT_TRUE(zc::platform::pipe_write_all(a, hp::encode_frame(103, 5, big)));
    // The length is given because the text holds a zero byte, at which a string_view made from the
    // bare literal would stop.
    ASSERT_TRUE(zc::platform::pipe_write_all(a, std::string_view("\x06\x01\x00", 3)));
    // Without this the reader would wait for the other 6 header bytes instead of seeing an end.
    a.shutdown();
  });
  auto f = hp::read_frame(b);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->payload, big);
  auto end = hp::read_frame(b);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << "a peer that stops inside a header has ended, not failed";
  w.join();
}

TEST(HolderRecords, WrittenBytes) {
  hp::Spawn sp;
  sp.argv = {"sh", "-c", "echo \"hi\""};
  // The JSON expected below has these names sorted by byte value, so upper-case names come first
  // and `lower` is last, whatever the order here.
  sp.env = {{"TERM", "xterm-256color"}, {"PWD", "/w"}, {"COLORTERM", "truecolor"}, {"lower", "x"}, {"Z", "é"}};
  sp.cwd = "/w";
  sp.cols = 120;
  sp.rows = 40;
  hp::Welcome w;
  w.instance = "0123456789abcdef0123456789abcdef";
  w.pid = 77;
  w.build = "1:2:3";
  w.previous = "crash";
  w.terminals = {{1, 100, 80, 24, std::nullopt}, {3, 101, 10, 5, hp::Exit{-1, std::nullopt}}};
  // Two ways of writing an absent value are pinned: exit, code and signal are written as null,
  // while an empty tails_from and an absent input_held are left out. The shifts give the plain
  // numbers in the text: 1u << 20 is 1048576 and 8u << 20 is 8388608.
  struct Case {
    std::string got, expect;
  } cases[] = {
      {hp::payload_of(hp::Hello{1}), R"({"version":1})"},
      {hp::payload_of(hp::Hello{2, {{3, "h1", 77, 1u << 20}}}),
       R"({"version":2,"tails_from":[{"id":3,"holder":"h1","pid":77,"at":1048576}]})"},
      {hp::payload_of(sp),
       R"({"argv":["sh","-c","echo \"hi\""],"env":{"COLORTERM":"truecolor","PWD":"/w","TERM":"xterm-256color","Z":"é","lower":"x"},"cwd":"/w","cols":120,"rows":40})"},
      {hp::payload_of(hp::Spawn{{"x"}, {}, "/", 1, 2}), R"({"argv":["x"],"env":{},"cwd":"/","cols":1,"rows":2})"},
      {hp::payload_of(hp::Size{80, 24}), R"({"cols":80,"rows":24})"},
      {hp::payload_of(hp::Signal{-15}), R"({"signal":-15})"},
      {hp::payload_of(hp::StopKind::Handover), "\"handover\""},
      {hp::payload_of(hp::StopKind::Shutdown), "\"shutdown\""},
      {hp::payload_of(hp::Exit{3, std::nullopt}), R"({"code":3,"signal":null})"},
      {hp::payload_of(hp::Exit{std::nullopt, 9}), R"({"code":null,"signal":9})"},
      {hp::payload_of(hp::Exit{INT32_MIN, std::nullopt}), R"({"code":-2147483648,"signal":null})"},
      {hp::payload_of(w),
       R"({"version":1,"instance":"0123456789abcdef0123456789abcdef","pid":77,"build":"1:2:3","previous":"crash","terminals":[{"id":1,"pid":100,"cols":80,"rows":24,"exit":null},{"id":3,"pid":101,"cols":10,"rows":5,"exit":{"code":-1,"signal":null}}]})"},
      {hp::payload_of(hp::Spawned{4242}), R"({"pid":4242})"},
      {hp::payload_of(hp::SpawnFailed{"cannot start \"\": empty argv"}), R"({"error":"cannot start \"\": empty argv"})"},
      {hp::payload_of(hp::Foreground{-1}), R"({"pgid":-1})"},
      {hp::payload_of(hp::InputHeld{8u << 20, 0}), R"({"received":8388608,"held":0})"},
      {hp::payload_of(hp::Welcome{3, "i", 2, "", "none", {{5, 6, 7, 8, std::nullopt, std::nullopt, std::nullopt, 4096}}}),
       R"({"version":3,"instance":"i","pid":2,"build":"","previous":"none","terminals":[{"id":5,"pid":6,"cols":7,"rows":8,"exit":null,"input_held":4096}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expect);
  EXPECT_EQ(hp::encode_stop(true).size(), 9u + 10u);
  EXPECT_EQ(hp::encode_stop(false).substr(9), "\"handover\"");
}

TEST(HolderRecords, ReadersAcceptAndRefuse) {
  // Accepted.
  auto h = hp::read_payload<hp::Hello>(R"({"version":7,"x":1})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 7u);
  EXPECT_TRUE(h->tails_from.empty());
  auto asking = hp::read_payload<hp::Hello>(R"({"version":2,"tails_from":[{"at":9,"pid":4,"holder":"h","id":1}]})");
  ASSERT_TRUE(asking);
  ASSERT_EQ(asking->tails_from.size(), 1u);
  EXPECT_EQ(asking->tails_from[0].id, 1u);
  EXPECT_EQ(asking->tails_from[0].holder, "h");
  EXPECT_EQ(asking->tails_from[0].pid, 4u);
  EXPECT_EQ(asking->tails_from[0].at, 9u);
  // White space around the record, an unknown key and a changed key order are accepted. env is
  // sorted once read, so A comes first although B was sent first.
  auto sp = hp::read_payload<hp::Spawn>(R"( {"rows":2,"cols":1,"cwd":"/","env":{"B":"2","A":"1"},"argv":["a","b"],"extra":[1]} )");
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->argv, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sp->env.begin()->first, "A");
  EXPECT_EQ(sp->cols, 1);
  EXPECT_EQ(sp->rows, 2);
  // Like every record, a frame record also reads from its values by position.
  auto by_position = hp::read_payload<hp::Size>("[80,24]");
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->cols, 80);
  EXPECT_EQ(by_position->rows, 24);
  // Both fields of Exit may be missing and then read as nullopt, while Hello without its version
  // is refused below.
  auto ex = hp::read_payload<hp::Exit>("{}");
  ASSERT_TRUE(ex);
  EXPECT_EQ(*ex, (hp::Exit{std::nullopt, std::nullopt}));
  EXPECT_EQ(hp::read_payload<hp::StopKind>("\"shutdown\""), hp::StopKind::Shutdown);
  EXPECT_EQ(hp::read_payload<hp::StopKind>(" \"handover\" "), hp::StopKind::Handover);
  auto wel = hp::read_payload<hp::Welcome>(hp::payload_of(hp::Welcome{1, "i", 2, "", "none", {{5, 6, 7, 8, hp::Exit{std::nullopt, 15}}}}));
  ASSERT_TRUE(wel);
  ASSERT_EQ(wel->terminals.size(), 1u);
  EXPECT_EQ(wel->terminals[0].exit, (hp::Exit{std::nullopt, 15}));
  EXPECT_EQ(wel->terminals[0].input_held, std::nullopt);
  // The reader does not compare the two numbers, so held may exceed received.
  EXPECT_EQ(hp::read_payload<hp::InputHeld>(R"({"held":2,"received":1})"), (hp::InputHeld{1, 2}));

  // Refused: each with the reason the link ends with.
  struct Bad {
    std::string what;
    std::expected<void, std::string> r;
    // Looked for as a part of the message. Where it is empty, any message matches and the row
    // checks the refusal alone.
    std::string error_has;
  };
  // The records have different types, so their results cannot share one table. This keeps the
  // message and drops the value.
  auto v = [](auto r) -> std::expected<void, std::string> {
    if (!r) return std::unexpected(r.error().message);
    return {};
  };
  // Two cases sit just outside the limits: 65536 for u16 and 2147483648 for i32. 80.0 is refused
  // although its value is whole, because it is written as a floating point number. A stop word has
  // to be a JSON string, not a key of an object.
  Bad bad[] = {
      {"hello without version", v(hp::read_payload<hp::Hello>("{}")), "missing field `version`"},
      {"hello version text", v(hp::read_payload<hp::Hello>(R"({"version":"1"})")), "invalid type: string \"1\""},
      {"hello not an object", v(hp::read_payload<hp::Hello>("true")), "invalid type: boolean `true`, expected struct Hello"},
      {"spawn without argv", v(hp::read_payload<hp::Spawn>(R"({"env":{},"cwd":"/","cols":1,"rows":1})")), "missing field `argv`"},
      {"spawn env value number", v(hp::read_payload<hp::Spawn>(R"({"argv":[],"env":{"A":1},"cwd":"/","cols":1,"rows":1})")), "invalid type: integer `1`"},
      {"size trailing bytes", v(hp::read_payload<hp::Size>(R"({"cols":80,"rows":24}x)")), "trailing characters"},
      {"size out of u16", v(hp::read_payload<hp::Size>(R"({"cols":65536,"rows":24})")), "invalid value: integer `65536`, expected u16"},
      {"size negative", v(hp::read_payload<hp::Size>(R"({"cols":-1,"rows":24})")), "expected u16"},
      {"size float", v(hp::read_payload<hp::Size>(R"({"cols":80.0,"rows":24})")), "invalid type: floating point `80.0`"},
      {"signal beyond i32", v(hp::read_payload<hp::Signal>(R"({"signal":2147483648})")), "expected i32"},
      {"stop without quotes", v(hp::read_payload<hp::StopKind>("handover")), ""},
      {"stop other word", v(hp::read_payload<hp::StopKind>("\"restart\"")), "unknown variant `restart`"},
      {"stop object", v(hp::read_payload<hp::StopKind>(R"({"kind":"shutdown"})")), "invalid type: map, expected `handover` or `shutdown`"},
      {"stop word as a key", v(hp::read_payload<hp::StopKind>(R"({"shutdown":null})")), "invalid type: map, expected `handover` or `shutdown`"},
      {"stop number", v(hp::read_payload<hp::StopKind>("1")), "invalid type: integer `1`, expected `handover` or `shutdown`"},
      {"empty payload", v(hp::read_payload<hp::Size>("")), ""},
      {"input held without received", v(hp::read_payload<hp::InputHeld>(R"({"held":1})")), "missing field `received`"},
      {"input held negative", v(hp::read_payload<hp::InputHeld>(R"({"received":1,"held":-1})")), "expected u64"},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.r) << b.what;
    EXPECT_NE(b.r.error().find(b.error_has), std::string::npos) << b.what << ": " << b.r.error();
  }
}

TEST(HolderBuildText, ThreeNumbersFixedAtFirstUse) {
  const std::string& t = hp::build_text();
  ASSERT_FALSE(t.empty());
  auto c1 = t.find(':');
  // If there is no first colon, c1 is npos and c1 + 1 wraps to 0, so this search finds nothing
  // either and the ASSERT below catches it.
  auto c2 = t.find(':', c1 + 1);
  ASSERT_NE(c2, std::string::npos);
  EXPECT_EQ(t.find(':', c2 + 1), std::string::npos);
  EXPECT_EQ(t.find_first_not_of("0123456789:-"), std::string::npos) << t;
  // Comparing addresses shows that a later call returns the same stored string instead of building
  // a new one.
  EXPECT_EQ(&hp::build_text(), &t);
  EXPECT_EQ(hp::build_text_of("/no/such/file"), "");
  // Two files of the same size but different times differ; the size is the last number.
  EXPECT_TRUE(hp::build_text_of("/bin/sh").ends_with(":" + std::to_string(std::filesystem::file_size("/bin/sh"))));
}
