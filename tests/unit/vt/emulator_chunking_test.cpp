// Any split of the same output into writes gives the same screen, replies, reports and state.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "emu_testutil.hpp"
#include "vt/emulator.hpp"
#include "vt/front_parser.hpp"

namespace zc::vt {
namespace {

using testutil::picture;

struct Result {
  testutil::Picture pic;
  std::string out;
  std::vector<std::string> osc7501;
  std::string continuation;
  std::string repaint;
  std::uint64_t history_bytes = 0;
};

Result run(const std::string& stream, const std::vector<std::size_t>& cuts) {
  auto emu = Emulator::create(24, 6, 4096);
  std::vector<std::string> seen;
  emu.set_osc7501_handler([&](std::string_view payload, std::string_view term, OscSink& sink) {
    seen.push_back(std::string(payload) + "|" + std::string(term));
    if (payload == "?") sink.out += "<answer>";
  });
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    emu.write(std::string_view(stream).substr(at, cut - at));
    at = cut;
  }
  emu.write(std::string_view(stream).substr(at));
  Result r;
  r.pic = picture(emu);
  r.out = emu.effects().replies;
  r.osc7501 = seen;
  r.continuation = emu.continuation();
  r.repaint = emu.repaint_bytes(1000);
  r.history_bytes = emu.screen().history_bytes();
  return r;
}

void expect_same(const Result& a, const Result& b, const std::string& where) {
  EXPECT_EQ(a.pic.lines, b.pic.lines) << where;
  EXPECT_EQ(a.pic, b.pic) << where << "\n" << testutil::describe(a.pic) << testutil::describe(b.pic);
  EXPECT_EQ(a.out, b.out) << where;
  EXPECT_EQ(a.osc7501, b.osc7501) << where;
  EXPECT_EQ(a.continuation, b.continuation) << where;
  EXPECT_EQ(a.repaint, b.repaint) << where;
  EXPECT_EQ(a.history_bytes, b.history_bytes) << where;
}

// A stream with something of everything a split can break.
std::string mixed_stream() {
  std::string s;
  s += "plain \xe4\xb8\xad\xe6\x96\x87 wide \xf0\x9f\x98\x80 and e\xcc\x81\r\n";
  s += "\x1b[1;31mred\x1b[0m \x1b[38;2;10;20;30mrgb\x1b[58;5;3;4:3mcurly\x1b[m\r\n";
  s += "\x1b]2;a title\x07\x1b]0;second title\x1b\\";
  s += "\x1b]7501;state=working:progress=5\x07\x1b]7501;?\x1b\\";
  s += "\x1b]10;?\x07\x1b]4;5;?\x1b\\\x1b[c\x1b[>c\x1b[>q\x1b[18t\x1b[?2026$p\x1b[?996n";
  s += "\x1b_Gi=31,f=100;QUJDRA==\x1b\\\x1bPtmux;junk\x1b\\\x1b^pm text\x1b\\\x1bXsos\x1b\\";
  s += "\x1b]52;c;?\x07\x1b]8;id=l;http://example/\x07link\x1b]8;;\x07\r\n";
  s += "\x1b[?2026h\x1b[2J\x1b[H\x1b[?2026l";
  for (int i = 0; i < 12; ++i) s += "line " + std::to_string(i) + " of output that wraps past the edge\r\n";
  s += "progress 10%\r\x1b[Kprogress 50%\r\x1b[Kprogress 100%\r\n";
  s += "\x1b[?1049h\x1b[Halt screen\x1b[5;5Hxy\x1b[?1049l";
  s += "\x1b[?1002h\x1b[?1006h\x1b[>1u\x1b[?u\x1b[6n\x1b" "7\x1b[3;3H\x1b" "8tail";
  s += "\x1b[";  // ends inside a CSI: the continuation
  return s;
}

TEST(Chunking, EverySplitPointGivesTheSameResult) {
  const std::string s = mixed_stream();
  const Result whole = run(s, {});
  EXPECT_EQ(whole.continuation, "\x1b[");
  EXPECT_EQ(whole.osc7501, (std::vector<std::string>{"state=working:progress=5|\x07", "?|\x1b\\"}));
  EXPECT_NE(whole.out.find("<answer>"), std::string::npos);
  EXPECT_EQ(whole.pic.title, "second title");
  for (std::size_t cut = 1; cut < s.size(); ++cut) {
    expect_same(whole, run(s, {cut}), "cut at " + std::to_string(cut));
    if (HasFailure()) return;
  }
}

TEST(Chunking, RandomChunkingsAndBytewise) {
  const std::string s = mixed_stream();
  const Result whole = run(s, {});
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < s.size(); ++i) every.push_back(i);
  expect_same(whole, run(s, every), "byte by byte");
  std::mt19937 rng(12345);
  for (int round = 0; round < 200 && !HasFailure(); ++round) {
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    while (true) {
      at += 1 + rng() % 17;
      if (at >= s.size()) break;
      cuts.push_back(at);
    }
    expect_same(whole, run(s, cuts), "round " + std::to_string(round));
  }
}

struct SplitCase {
  const char* name;
  std::string stream;
  std::string continuation_at_cut;  // what the emulator holds after the first part
  std::size_t cut;
};

class Splits : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Splits, HeldBytesAreTheUnfinishedSequence) {
  const auto& c = GetParam();
  auto emu = Emulator::create(20, 3);
  emu.write(c.stream.substr(0, c.cut));
  EXPECT_EQ(emu.continuation(), c.continuation_at_cut);
  emu.write(c.stream.substr(c.cut));
  EXPECT_EQ(emu.continuation(), "");
  auto whole = Emulator::create(20, 3);
  whole.write(c.stream);
  EXPECT_EQ(emu.screen_lines(), whole.screen_lines());
  EXPECT_EQ(emu.effects().replies, whole.effects().replies);
  EXPECT_EQ(emu.title(), whole.title());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Splits,
    ::testing::Values(SplitCase{"utf8 two of three", "a\xe4\xb8\xad" "b", "\xe4\xb8", 3},
                      SplitCase{"utf8 one of four", "a\xf0\x9f\x98\x80", "\xf0", 2},
                      SplitCase{"lone esc", "ab\x1b[31mc", "\x1b", 3},
                      SplitCase{"csi params", "\x1b[38;5;12mx\x1b[c", "\x1b[38;5", 6},
                      SplitCase{"osc body", "\x1b]2;hello world\x07", "\x1b]2;hel", 7},
                      SplitCase{"osc before st backslash", "\x1b]2;t\x1b\\x", "\x1b]2;t\x1b", 6},
                      SplitCase{"dcs", "\x1bP$qm\x1b\\", "\x1bP$", 3},
                      SplitCase{"apc", "\x1b_Gabc\x1b\\z", "\x1b_Ga", 4},
                      SplitCase{"charset designation", "\x1b(0qqq\x1b(B", "\x1b(", 2}),
    [](const ::testing::TestParamInfo<SplitCase>& i) {
      std::string n = i.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Chunking, ContinuationReplayedIntoAFreshEmulatorCompletesTheSequence) {
  const std::string first = "text\x1b]2;split ti", second = "tle\x07 more\x1b[1;";
  auto a = Emulator::create(20, 3);
  a.write(first);
  auto b = Emulator::create(20, 3);
  b.write(a.continuation());
  a.write(second);
  b.write(second);
  EXPECT_EQ(b.title(), "split title");
  EXPECT_EQ(a.continuation(), b.continuation());
  EXPECT_EQ(b.continuation(), "\x1b[1;");
}

TEST(Chunking, AContinuationIsUnknownOnlyWhileAUnitOutgrowsTheHold) {
  struct Case {
    const char* name;
    std::string stream;
    bool known;
  };
  const std::string big(FrontParser::kMaxHeld + 10, 'a');
  const std::string digits(FrontParser::kMaxHeld + 10, '1'), spaces(FrontParser::kMaxHeld + 10, ' ');
  const Case cases[] = {
      {"ground", "text", true},
      {"short osc in progress", "\x1b]2;ti", true},
      {"osc past the hold", "\x1b]2;" + big, false},
      {"dcs past the hold", "\x1bP" + big, false},
      {"overlong osc ended", "\x1b]2;" + big + "\x07", true},
      {"overlong osc ended, next one begun", "\x1b]2;" + big + "\x07\x1b[3", true},
      {"overlong csi cut by ESC, next one begun", "\x1b[" + digits + "\x1b[3", true},
      {"overlong escape cut by ESC, next one begun", "\x1b" + spaces + "\x1b[3", true},
  };
  for (const Case& c : cases) {
    auto emu = Emulator::create(20, 3);
    emu.write(c.stream);
    EXPECT_EQ(emu.continuation_known(), c.known) << c.name;
  }
}

// A sequence too long to hold is dropped; an ESC inside it starts the next sequence afresh,
// which is carried out as if nothing had come before.
TEST(Chunking, TheSequenceAfterAnOverlongOneIsCarriedOut) {
  const std::string digits(FrontParser::kMaxHeld + 10, '1');
  const std::string text(FrontParser::kMaxHeld + 10, 'a');
  struct Case {
    const char* name;
    std::string overlong;
  };
  const Case cases[] = {
      {"csi", "\x1b[" + digits},
      {"csi with an intermediate", "\x1b[1 " + digits},
      {"osc", "\x1b]2;" + text},
      {"dcs", "\x1bP" + text},
  };
  for (const Case& c : cases) {
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      auto emu = Emulator::create(20, 3);
      const std::string_view after = "\x1b[2J\x1b[2;3Hnew";
      const std::string stream = "old text" + c.overlong + std::string(after);
      const std::size_t at = stream.size() - after.size() + cut;
      emu.write(stream.substr(0, at));
      emu.write(stream.substr(at));
      EXPECT_EQ(emu.screen_lines(), (std::vector<std::string>{std::string(20, ' '), "  new" + std::string(15, ' '),
                                                                std::string(20, ' ')}))
          << c.name << " cut " << cut;
      EXPECT_TRUE(emu.continuation_known()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zc::vt

namespace zc::vt {
namespace {

// Printable text reaches the right edge in every way a program can bring it there. Fed whole,
// the text goes into the store in long stretches with libvterm wrapping at the edge; fed a byte
// at a time, libvterm prints every character itself. Both must leave the same screen, history,
// wrap flags, cursor and pending wrap.
TEST(Chunking, TextAtTheRightEdgeAsLibvtermPrintsIt) {
  struct Case {
    const char* name;
    std::string stream;
  };
  const std::string para =
      "the quick brown fox jumps over the lazy dog while 0123456789 counts along and a long line goes on";
  std::vector<Case> cases;
  for (const int col : {1, 2, 5, 7, 8, 9, 10}) {
    cases.push_back({"from a column", "\x1b[3;" + std::to_string(col) + "H" + para});
    cases.push_back({"styled pieces", "\x1b[3;" + std::to_string(col) + "H\x1b[1mbold run\x1b[0m" + para + "\x1b[4m" + para});
  }
  cases.push_back({"exactly to the edge, then more", "\x1b[2;3H12345678\x1b[31mnext words here"});
  cases.push_back({"exactly to the edge, then a line end", "\x1b[2;3H12345678\r\nnext"});
  cases.push_back({"one character past the edge", "\x1b[2;3H123456789"});
  cases.push_back({"scrolling at the bottom", "\x1b[6;1H" + para + para});
  cases.push_back({"inside a scrolling region", "\x1b[2;4r\x1b[4;6H" + para});
  cases.push_back({"autowrap off", "\x1b[?7l\x1b[2;3H" + para + "\r\nnext"});
  cases.push_back({"double-width row", "\x1b[2;1H\x1b#6" + para});
  cases.push_back({"protected pen", "\x1b[1\"q\x1b[2;5H" + para + "\x1b[0\"q\x1b[1;1H\x1b[?2J"});
  cases.push_back({"wide characters met at the edge", "\x1b[2;8H\xe4\xb8\xad" + para + "\x1b[3;9Hab\xe4\xb8\xad" + para});
  cases.push_back({"controls inside", "\x1b[2;6Habcdef\tgh\x08ij\x07kl" + para});
  for (const Case& c : cases) {
    auto whole = Emulator::create(10, 6, 4096);
    auto bytes = Emulator::create(10, 6, 4096);
    whole.write(c.stream);
    for (const char ch : c.stream) bytes.write(std::string_view(&ch, 1));
    EXPECT_EQ(picture(whole), picture(bytes))
        << c.name << ": " << testutil::describe(picture(whole)) << testutil::describe(picture(bytes));
    EXPECT_EQ(whole.screen().history_bytes(), bytes.screen().history_bytes()) << c.name;
    EXPECT_EQ(whole.repaint_bytes(1000), bytes.repaint_bytes(1000)) << c.name;
  }
}

}  // namespace
}  // namespace zc::vt

namespace zc::vt {
namespace {

// Runs of wide and other non-ASCII characters go into the store fast while no character in
// them joins a grapheme cluster; one that does (a mark, a joiner, a selector, a modifier, a
// regional indicator, a spacing vowel sign, Hangul jamo, a prepended mark) must end up in the
// same cell as when every character comes on its own.
TEST(Chunking, ClusterCharactersInsideFastRuns) {
  const std::string ideo = "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad";  // three ideographs
  const std::string block = "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88";  // three full blocks
  const std::string joiners[] = {
      "\xcc\x81",                      // combining acute
      "\xe2\x80\x8d\xe4\xb8\xad",      // zero-width joiner, then an ideograph
      "\xef\xb8\x8f",                  // emoji presentation selector
      "\xf0\x9f\x8f\xbb",              // skin tone modifier
      "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa",  // a flag's two regional indicators
      "\xe1\x84\x80\xe1\x85\xa1",      // Hangul leading and vowel jamo
      "\xe2\x9c\x85\xe2\x80\x8d\xe2\x9c\x85",  // pictograph, joiner, pictograph
      "\xe0\xa4\x95\xe0\xa4\xbe\xe0\xa4\xbe",  // a letter and spacing vowel signs, each a column wide
      "\xe1\x84\x80\xe1\x84\x80",      // two Hangul leading jamo, each two columns wide
      "\xd8\x80\xe4\xb8\xad",          // a prepended mark before an ideograph
  };
  for (const std::string& base : {ideo, block}) {
    for (const std::string& j : joiners) {
      const std::string stream = "\x1b[2;2H" + base + j + base + "\x1b[4;1H" + j + base + j;
      auto whole = Emulator::create(20, 5, 4096);
      auto bytes = Emulator::create(20, 5, 4096);
      whole.write(stream);
      for (const char ch : stream) bytes.write(std::string_view(&ch, 1));
      EXPECT_EQ(picture(whole), picture(bytes)) << testutil::describe(picture(whole)) << testutil::describe(picture(bytes));
      EXPECT_EQ(whole.repaint_bytes(0), bytes.repaint_bytes(0));
    }
  }
}

}  // namespace
}  // namespace zc::vt
