// The output relay: what reaches the emulator and what reaches the viewers, chunk by chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "vt/osc7501.hpp"
#include "vt/relay.hpp"

namespace zc::vt {
namespace {

// Pushes chunks of terminal output through the relay and compares what the terminal was given,
// what the viewers get and which replies remain. FakeTerminal answers from a fixed list, which
// lets the table tests choose the queries that count as answered; the RelayEmulator tests let the
// real emulator decide. RelayState carries an unfinished sequence from one call to the next, so
// the chunks of one stream must share a state and arrive in order. Most comparisons go through
// hex, which keeps printable characters and shows other bytes as <1b>, to make failures readable.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "<%02x>", c);
      out += b;
    }
  }
  return out;
}

// Records every write and answers the sequences it is told to answer.
class FakeTerminal final : public relay::Terminal {
 public:
  std::map<std::string, std::string> answers;
  std::vector<std::string> writes;
  std::string reply;
  void write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    // The whole write is the key, so ESC [6 followed by a separate n finds nothing, while ESC [6n
    // in one write finds its answer. A reply therefore shows that the sequence arrived in one
    // piece.
    if (auto it = answers.find(std::string(bytes)); it != answers.end()) reply += it->second;
  }
  std::size_t replies_size() const override { return reply.size(); }
  // Keeps the first keep bytes, so replies given earlier survive. Without min, a keep beyond the
  // current size would make resize pad the reply with NUL bytes.
  void discard_replies(std::size_t keep) override { reply.resize(std::min(reply.size(), keep)); }
  std::string written() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

// chunks and viewers run in parallel: each chunk needs its viewers entry, even an empty one,
// because the loop indexes both with i.
struct FilterCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> viewers;  // per chunk
  std::string replies;               // what stays in out at the end
};

TEST(RelayFilter, Table) {
  // Keys must match a write byte for byte, so the OSC 11 query is listed twice, once ended by BEL
  // and once by ST.
  const std::map<std::string, std::string> answers = {
      {"\x1b[c", "DA"},
      {"\x1b[6n", "CPR"},
      {"\x1b]11;?\x07", "BG"},
      {"\x1b]11;?\x1b\\", "BG"},
      {"\x1bP$qm\x1b\\", "RQSS"},
      {"\x1bP+q544e\x1b\\", "TCAP"},
      {"\x1b[?9001$p", "MODE"},
      {"G;q=1", "GFX"},  // a stand-in reply to a payload inside an APC
  };
  // 2 + 68 = 70 bytes, five past the 65 at which an unfinished CSI is given up.
  const std::string csi70 = "\x1b[" + std::string(68, '1');
  // 4 + 596 = 600 bytes, 87 past the 513 at which an unfinished OSC is given up.
  const std::string osc600 = "\x1b]0;" + std::string(596, 't');
  // In the padded clipboard read, the first 513 bytes are the 5-byte introducer and 508 of the 600
  // c's. Those are withheld, and the other 92 c's with the ending pass as ordinary text. A
  // clipboard write of the same length passes whole.
  const std::vector<FilterCase> table = {
      {"plain text", {"hello world"}, {"hello world"}, ""},
      {"answered DA", {"a\x1b[cb"}, {"ab"}, "DA"},
      {"split query waits", {"x\x1b[6", "ny"}, {"x", "y"}, "CPR"},
      {"chunk ends on ESC", {"ab\x1b", "[cd"}, {"ab", "d"}, "DA"},
      {"unanswered query passes", {"\x1b[22;0t"}, {"\x1b[22;0t"}, ""},
      {"answered OSC query BEL", {"\x1b]11;?\x07"}, {""}, "BG"},
      {"answered OSC query ST", {"\x1b]11;?\x1b\\"}, {""}, "BG"},
      {"OSC title passes", {"\x1b]0;title\x07"}, {"\x1b]0;title\x07"}, ""},
      {"DECRQSS withheld", {"\x1bP$qm\x1b\\"}, {""}, "RQSS"},
      {"XTGETTCAP withheld", {"\x1bP+q544e\x1b\\"}, {""}, "TCAP"},
      {"other DCS passes", {"\x1bPq#0\x1b\\"}, {"\x1bPq#0\x1b\\"}, ""},
      {"BEL does not end a DCS", {"\x1bP$qm\x07\x1b\\"}, {"\x1bP$qm\x07\x1b\\"}, ""},
      {"mode query is a query", {"\x1b[?9001$p"}, {""}, "MODE"},
      {"ordinary CSI passes", {"\x1b[1;31mred\x1b[0m"}, {"\x1b[1;31mred\x1b[0m"}, ""},
      {"two-byte escapes pass", {"\x1b" "7x\x1b" "8\x1b(B"}, {"\x1b" "7x\x1b" "8\x1b(B"}, ""},
      {"ESC ESC is a two-byte escape", {"\x1b\x1b[c"}, {"\x1b\x1b[c"}, ""},
      {"APC replies are discarded", {"\x1b[c\x1b_G;q=1\x1b\\z"}, {"\x1b_G;q=1\x1b\\z"}, "DA"},
      {"APC across chunks", {"\x1b_", "G;q=1", "\x1b", "\\"}, {"\x1b_", "G;q=1", "", "\x1b\\"}, ""},
      {"CSI given up at 65 bytes", {csi70 + "m"}, {csi70 + "m"}, ""},
      {"OSC given up at 513 bytes", {osc600 + "\x07"}, {osc600 + "\x07"}, ""},
      {"split OSC query", {"\x1b]11", ";?", "\x1b", "\\!"}, {"", "", "", "!"}, "BG"},
      {"unfinished stays pending", {"a\x1b]0;ti"}, {"a"}, ""},
      // Clipboard reads never reach a viewer, answered or not; clipboard writes do.
      {"clipboard read withheld", {"a\x1b]52;c;?\x07" "b"}, {"ab"}, ""},
      {"clipboard read with ST withheld", {"\x1b]52;;?\x1b\\"}, {""}, ""},
      {"clipboard write passes", {"\x1b]52;c;aGk=\x07"}, {"\x1b]52;c;aGk=\x07"}, ""},
      {"padded clipboard read withheld", {"\x1b]52;" + std::string(600, 'c') + ";?\x07"},
       {std::string(600 - 508, 'c') + ";?\x07"}, ""},
      {"long clipboard write passes", {"\x1b]52;c;" + std::string(600, 'A') + "\x07"},
       {"\x1b]52;c;" + std::string(600, 'A') + "\x07"}, ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    FakeTerminal term;
    term.answers = answers;
    // Made once per case, outside the chunk loop, so that a sequence begun in one chunk can be
    // finished in a later one.
    RelayState st;
    std::string all_in;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      all_in += c.chunks[i];
      // Compared chunk by chunk, not as one joined string, so the moment of release is checked
      // too: for "x ESC [6" then "ny" the viewers get "x", then "y".
      EXPECT_EQ(hex(relay::feed_output(st, term, c.chunks[i])), hex(c.viewers[i])) << "chunk " << i;
    }
    // In the case with a DA query before an APC, only "DA" may remain: discarding the payload's
    // reply must not take the earlier answer with it.
    EXPECT_EQ(hex(term.reply), hex(c.replies));
    // Every byte reaches the terminal once, in order (minus what is still pending).
    EXPECT_EQ(hex(term.written() + st.pending), hex(all_in));
  }
}

TEST(RelayFilter, HeldBackSequenceIsWrittenNowhereUntilComplete) {
  FakeTerminal term;
  term.answers["\x1b[6n"] = "CPR";
  RelayState st;
  EXPECT_EQ(relay::feed_output(st, term, "ab\x1b[6"), "ab");
  EXPECT_EQ(term.writes, (std::vector<std::string>{"ab"}));
  EXPECT_EQ(st.pending, "\x1b[6");
  EXPECT_EQ(relay::feed_output(st, term, "n"), "");
  // The query reaches the terminal as one write, so it is answered.
  EXPECT_EQ(term.writes, (std::vector<std::string>{"ab", "\x1b[6n"}));
  EXPECT_EQ(term.reply, "CPR");
  EXPECT_TRUE(st.pending.empty());
}

TEST(RelayFilter, GivenUpSequencesSplitAtTheirLimit) {
  FakeTerminal term;
  RelayState st;
  const std::string csi = "\x1b[" + std::string(68, '1');  // 70 bytes, no final byte
  relay::feed_output(st, term, csi);
  // An assertion that ends the test, since writes[0] and writes[1] are read next.
  ASSERT_GE(term.writes.size(), 2u);
  EXPECT_EQ(term.writes[0], csi.substr(0, 65));
  EXPECT_EQ(term.writes[1], csi.substr(65));
  FakeTerminal t2;
  RelayState s2;
  const std::string osc = "\x1b]0;" + std::string(596, 't');
  relay::feed_output(s2, t2, osc);
  ASSERT_EQ(t2.writes.size(), 2u);
  // The cut falls after 513 bytes, and the 87 left over follow as a second write with nothing lost
  // between them.
  EXPECT_EQ(t2.writes[0], osc.substr(0, 513));
  EXPECT_EQ(t2.writes[1], osc.substr(513));
}

TEST(RelayFilter, Win32InputMode) {
  struct W {
    std::string seq;
    std::optional<bool> change;
  };
  // The mode number counts at any place in the parameter list, but only as a whole number, after
  // the ? and with a final h or l. So 19001 and 90011 leave the change unset, as does the $p
  // query.
  for (const auto& w : std::vector<W>{{"\x1b[?9001h", true},
                                      {"\x1b[?9001l", false},
                                      {"\x1b[?1049;9001h", true},
                                      {"\x1b[?9001;25l", false},
                                      {"\x1b[?1049;9001l", false},
                                      {"\x1b[?19001h", std::nullopt},
                                      {"\x1b[?90011h", std::nullopt},
                                      {"\x1b[9001h", std::nullopt},
                                      {"\x1b[?9001$p", std::nullopt},
                                      {"\x1b[?9001m", std::nullopt}}) {
    // A new state for each sequence, or a switch seen earlier would still be set when a case
    // expects none.
    FakeTerminal term;
    RelayState st;
    relay::feed_output(st, term, w.seq);
    EXPECT_EQ(st.win32_change, w.change) << hex(w.seq);
  }
  // The last switch counts until the caller takes it.
  FakeTerminal term;
  RelayState st;
  relay::feed_output(st, term, "\x1b[?9001h\x1b[?9001l\x1b[?9001h");
  // win32_change is an optional, and an empty one does not equal true, so this also fails if no
  // switch was noticed.
  EXPECT_EQ(st.win32_change, true);
}

TEST(RelayFilter, FlushWritesWhatIsPending) {
  FakeTerminal term;
  RelayState st;
  relay::feed_output(st, term, "x\x1b]0;half");
  EXPECT_EQ(relay::flush_pending(st, term), "\x1b]0;half");
  EXPECT_TRUE(st.pending.empty());
  EXPECT_EQ(term.written(), "x\x1b]0;half");
  // The first flush emptied pending, so a second one returns nothing and makes no write: the count
  // stays at 2, "x" and the half sequence.
  EXPECT_EQ(relay::flush_pending(st, term), "");
  EXPECT_EQ(term.writes.size(), 2u);
}

class Queue final : public relay::ViewerQueue {
 public:
  bool closed = false;
  std::vector<std::string> items;
  bool push(std::string bytes) override {
    if (closed) return false;
    items.push_back(std::move(bytes));
    return true;
  }
};

TEST(RelaySendCopy, QueuesACopyUntilClosed) {
  Queue q;
  std::string bytes = "abc";
  EXPECT_TRUE(relay::send_copy(bytes, q));
  // Changes the source after the push: the queued item must still read "abc", so it cannot share
  // the caller's buffer.
  bytes[0] = 'X';
  EXPECT_EQ(q.items, (std::vector<std::string>{"abc"}));
  q.closed = true;
  EXPECT_FALSE(relay::send_copy("def", q));
  EXPECT_EQ(q.items.size(), 1u);
}

// With the real emulator: its own answers decide what the viewers see.
class RelayEmulator : public ::testing::Test {
 protected:
  // Installs the real OSC 7501 handler before each test, so status queries and reports are handled
  // by osc7501::handle and not by a stub.
  void SetUp() override { emu.set_osc7501_handler(&osc7501::handle); }
  Emulator emu = Emulator::create(80, 24);
  RelayState st;
};

TEST_F(RelayEmulator, AnsweredQueriesAreWithheld) {
  struct Q {
    std::string seq;
    bool answered;
  };
  for (const auto& q : std::vector<Q>{{"\x1b[c", true},
                                      {"\x1b[6n", true},
                                      {"\x1b[18t", true},
                                      {"\x1b[22;0t", false},
                                      {"\x1b]11;?\x07", true},
                                      {"\x1b]7501;?\x07", true},
                                      {"\x1b]7501;?\x1b\\", true},
                                      {"\x1bP$qm\x1b\\", true}}) {
    SCOPED_TRACE(hex(q.seq));
    // Clears the replies of the previous round. Left in place, they would make an unanswered query
    // look answered in the last check of the loop.
    emu.take_effects();
    const std::string view = relay::feed_output(st, emu, "a" + q.seq + "b");
    EXPECT_EQ(hex(view), hex(q.answered ? "ab" : "a" + q.seq + "b"));
    EXPECT_EQ(!emu.effects().replies.empty(), q.answered);
  }
}

TEST_F(RelayEmulator, ClipboardReadNeverReachesViewers) {
  // Withheld although the emulator gives no reply, so here the rule for clipboard reads decides,
  // not the presence of an answer.
  EXPECT_EQ(relay::feed_output(st, emu, "x\x1b]52;c;?\x07" "y"), "xy");
  EXPECT_TRUE(emu.effects().replies.empty());
}

TEST_F(RelayEmulator, StatusQueryAnswerAndReportPass) {
  EXPECT_EQ(relay::feed_output(st, emu, "\x1b]7501;?\x07"), "");
  EXPECT_EQ(emu.effects().replies, osc7501::query_answer(osc7501::Terminator::Bel));
  // Empties the effects so that the last check shows that the report itself causes no reply.
  emu.take_effects();
  const std::string report = "\x1b]7501;state=idle\x07";
  EXPECT_EQ(relay::feed_output(st, emu, report), report);
  ASSERT_EQ(emu.effects().reports.size(), 1u);
  EXPECT_EQ(emu.effects().reports[0].state, "idle");
  EXPECT_TRUE(emu.effects().replies.empty());
}

// A report longer than the relay's OSC limit is given up by the relay but still reaches the
// emulator whole.
TEST_F(RelayEmulator, LongReportPassesWhole) {
  std::string msg;
  // 384 groups of 4 characters make 1536 of base64, which decode to 384 * 3 = 1152 bytes.
  for (int i = 0; i < 384; ++i) msg += "YWFh";  // "aaa" 384 times
  const std::string report = "\x1b]7501;state=done:msg=" + msg + "\x1b\\";
  std::string view;
  // The report is 1560 bytes long, so it goes in as 700, 700 and 160; substr shortens the last
  // piece.
  for (size_t at = 0; at < report.size(); at += 700) view += relay::feed_output(st, emu, report.substr(at, 700));
  EXPECT_EQ(view, report);
  ASSERT_EQ(emu.effects().reports.size(), 1u);
  EXPECT_EQ(emu.effects().reports[0].state, "done");
  EXPECT_EQ(emu.effects().reports[0].msg, std::string(1152, 'a'));
}

// One stream of reports and queries, cut at every possible point: the emulator sees the same
// reports, gives the same answers and the viewers get the same bytes.
TEST_F(RelayEmulator, ReportsSplitAnywhere) {
  const std::string stream =
      "x\x1b]7501;state=working:id=a/b:progress=5\x07y\x1b]7501;?\x1b\\"
      "\x1b]7501;state=blocked:kind=auth:title=QQ==\x1b\\z\x1b]7501;state=bad\x07";
  // The stream without its status query. The report with state=bad still passes to the viewers,
  // though the emulator records only the two valid ones.
  const std::string want_view =
      "x\x1b]7501;state=working:id=a/b:progress=5\x07y"
      "\x1b]7501;state=blocked:kind=auth:title=QQ==\x1b\\z\x1b]7501;state=bad\x07";
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    // cut1 visits each position, while cut2 moves in steps of 7 to limit the number of pairs.
    // Equal cuts make the middle chunk empty, which must change nothing.
    for (size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 7) {
      // Replies and reports accumulate in an emulator, so each pair of cuts needs its own for the
      // exact counts below.
      Emulator e = Emulator::create(80, 24);
      e.set_osc7501_handler(&osc7501::handle);
      RelayState s;
      std::string view = relay::feed_output(s, e, stream.substr(0, cut1));
      view += relay::feed_output(s, e, stream.substr(cut1, cut2 - cut1));
      view += relay::feed_output(s, e, stream.substr(cut2));
      ASSERT_EQ(hex(view), hex(want_view)) << cut1 << "," << cut2;
      ASSERT_EQ(e.effects().replies, osc7501::query_answer(osc7501::Terminator::St)) << cut1 << "," << cut2;
      ASSERT_EQ(e.effects().reports.size(), 2u) << cut1 << "," << cut2;
      // Whole reports are compared, so the fields not set here must hold their defaults in the
      // parsed report too.
      StatusReport first;
      first.id = "a/b";
      first.state = "working";
      first.progress = 5;
      StatusReport second;
      second.state = "blocked";
      second.kind = "auth";
      second.title = "A";
      EXPECT_EQ(e.effects().reports[0], first);
      EXPECT_EQ(e.effects().reports[1], second);
    }
  }
}

}  // namespace
}  // namespace zc::vt
