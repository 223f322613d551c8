// Answers the emulator gives to a program's queries, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/emulator.hpp"

namespace zc::vt {
namespace {

// Sends queries and state-changing sequences to Emulator and checks the answers and other effects
// they leave behind, byte for byte where replies are concerned. The table runs each ReplyCase on a
// fresh 80 by 24 terminal; several later tests keep one emulator through a number of steps.
// Replies, reports and the title flag gather in effects(), which only looks, until take_effects()
// hands them out and empties the store, so a step that must be judged alone needs a take before
// it. Modes are checked both through mode() and through the reply a program would get.
struct ReplyCase {
  const char* name;
  std::string input;
  std::string reply;
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

// The whole reply string is compared, so an extra or misplaced answer fails as well as a missing
// one; an empty expected reply means that the emulator must stay silent.
TEST_P(Replies, ExactBytes) {
  const auto& c = GetParam();
  auto emu = Emulator::create(80, 24);
  emu.write(c.input);
  EXPECT_EQ(emu.effects().replies, c.reply) << c.name;
}

// A hex escape takes in every hex digit that follows, so \x1b8 in one literal would not mean ESC
// then 8. Adding a separate string keeps the two apart.
const std::string E = "\x1b";

// Sizes are reported height first: 24 rows of 20 pixels and 80 columns of 10 give 480;800.
// Eight-bit colour parts are doubled to sixteen, so #102030 reads back as 1010/2020/3030. In mode
// reports 1 means set, 2 reset and 0 not recognised. The kitty cases show a stack of flags for
// each screen, and a set with mode 2 adds bits: 1 then 4 gives 5.
INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    ::testing::Values(
        ReplyCase{"da1", E + "[c", E + "[?62;22c"},
        ReplyCase{"da1 zero", E + "[0c", E + "[?62;22c"},
        ReplyCase{"decid", E + "Z", E + "[?62;22c"},
        ReplyCase{"da2", E + "[>c", E + "[>1;10;0c"},
        ReplyCase{"da3", E + "[=c", E + "P!|00000000" + E + "\\"},
        ReplyCase{"xtversion default", E + "[>q", E + "P>|zorvan-core 0.1.18" + E + "\\"},
        ReplyCase{"size chars", E + "[18t", E + "[8;24;80t"},
        ReplyCase{"size pixels", E + "[14t", E + "[4;480;800t"},
        ReplyCase{"cell pixels", E + "[16t", E + "[6;20;10t"},
        ReplyCase{"colour scheme dark", E + "[?996n", E + "[?997;1n"},
        ReplyCase{"osc 10 bel", E + "]10;?\x07", E + "]10;rgb:ffff/ffff/ffff\x07"},
        ReplyCase{"osc 11 st", E + "]11;?" + E + "\\", E + "]11;rgb:2828/2c2c/3434" + E + "\\"},
        ReplyCase{"osc 12", E + "]12;?\x07", E + "]12;rgb:ffff/ffff/ffff\x07"},
        ReplyCase{"osc 10 then 11", E + "]10;?;?\x07",
                  E + "]10;rgb:ffff/ffff/ffff\x07" + E + "]11;rgb:2828/2c2c/3434\x07"},
        ReplyCase{"osc 4 two indexes", E + "]4;1;?;196;?\x07",
                  E + "]4;1;rgb:cdcd/0000/0000\x07" + E + "]4;196;rgb:ffff/0000/0000\x07"},
        ReplyCase{"osc 4 after set", E + "]4;3;#102030\x07" + E + "]4;3;?" + E + "\\",
                  E + "]4;3;rgb:1010/2020/3030" + E + "\\"},
        ReplyCase{"osc 11 after set", E + "]11;rgb:ff/00/80\x07" + E + "]11;?\x07", E + "]11;rgb:ffff/0000/8080\x07"},
        ReplyCase{"osc 52 read swallowed", E + "]52;c;?\x07", ""},
        ReplyCase{"osc 52 read st swallowed", E + "]52;c;?" + E + "\\", ""},
        ReplyCase{"dsr status (libvterm)", E + "[5n", E + "[0n"},
        ReplyCase{"cursor position (libvterm)", "ab\r\n" + E + "[6n", E + "[2;1R"},
        // In origin mode xterm counts the reported position from the top margin, and from the left
        // margin when left-right margins are on; outside origin mode from the screen's corner.
        ReplyCase{"cpr origin mode", E + "[5;10r" + E + "[?6h" + E + "[3;4H" + E + "[6n", E + "[3;4R"},
        ReplyCase{"decxcpr origin mode", E + "[5;10r" + E + "[?6h" + E + "[3;4H" + E + "[?6n", E + "[?3;4R"},
        ReplyCase{"cpr region without origin", E + "[5;10r" + E + "[7;4H" + E + "[6n", E + "[7;4R"},
        ReplyCase{"cpr origin and left margin", E + "[?69h" + E + "[10;40s" + E + "[5;10r" + E + "[?6h" + E + "[3;4H" + E + "[6n",
                  E + "[3;4R"},
        ReplyCase{"decxcpr origin and left margin",
                  E + "[?69h" + E + "[10;40s" + E + "[5;10r" + E + "[?6h" + E + "[3;4H" + E + "[?6n", E + "[?3;4R"},
        ReplyCase{"cpr left margin without origin", E + "[?69h" + E + "[10;40s" + E + "[3;14H" + E + "[6n", E + "[3;14R"},
        ReplyCase{"cpr origin after margins off", E + "[?69h" + E + "[10;40s" + E + "[?69l" + E + "[?6h" + E + "[2;5H" + E + "[6n",
                  E + "[2;5R"},
        ReplyCase{"decrqm 1049 set", E + "[?1049h" + E + "[?1049$p", E + "[?1049;1$y"},
        ReplyCase{"decrqm 1049 reset", E + "[?1049$p", E + "[?1049;2$y"},
        ReplyCase{"decrqm 2026", E + "[?2026h" + E + "[?2026$p", E + "[?2026;1$y"},
        ReplyCase{"decrqm 2027 default on", E + "[?2027$p", E + "[?2027;1$y"},
        ReplyCase{"decrqm 9001", E + "[?9001h" + E + "[?9001$p", E + "[?9001;1$y"},
        ReplyCase{"decrqm autowrap off", E + "[?7l" + E + "[?7$p", E + "[?7;2$y"},
        ReplyCase{"decrqm unknown", E + "[?4242$p", E + "[?4242;0$y"},
        ReplyCase{"decrqm ansi insert", E + "[4h" + E + "[4$p", E + "[4;1$y"},
        ReplyCase{"decrqm ansi 20", E + "[20$p", E + "[20;2$y"},
        ReplyCase{"kitty flags none", E + "[?u", E + "[?0u"},
        ReplyCase{"kitty push", E + "[>5u" + E + "[?u", E + "[?5u"},
        ReplyCase{"kitty push pop", E + "[>5u" + E + "[>1u" + E + "[<u" + E + "[?u", E + "[?5u"},
        ReplyCase{"kitty set or", E + "[=1;1u" + E + "[=4;2u" + E + "[?u", E + "[?5u"},
        ReplyCase{"kitty per screen", E + "[>3u" + E + "[?1049h" + E + "[?u" + E + "[?1049l" + E + "[?u",
                  E + "[?0u" + E + "[?3u"},
        ReplyCase{"in-band size on enable", E + "[?2048h", E + "[48;24;80;480;800t"},
        ReplyCase{"replies in stream order", E + "[c" + E + "[5n" + E + "[>c",
                  E + "[?62;22c" + E + "[0n" + E + "[>1;10;0c"},
        ReplyCase{"split-free da in text", "hello" + E + "[c" + "world", E + "[?62;22c"},
        ReplyCase{"da with parameter ignored", E + "[1c", ""},
        // A cursor restore brings origin mode back (libvterm and the mode report alike) and leaves
        // the cursor's visibility alone, as xterm does.
        ReplyCase{"decrqm origin after restore",
                  E + "[5;10r" + E + "[?6h" + E + "[2;3H" + E + "7" + E + "[?6l" + E + "[H" + E + "8" + E + "[?6$p",
                  E + "[?6;1$y"},
        ReplyCase{"decrqm origin after csi u", E + "[5;10r" + E + "[?6h" + E + "[s" + E + "[?6l" + E + "[u" + E + "[?6$p",
                  E + "[?6;1$y"},
        ReplyCase{"origin off after restore", E + "[5;10r" + E + "7" + E + "[?6h" + E + "8" + E + "[?6$p" + E + "[1;1H" + E + "[6n",
                  E + "[?6;2$y" + E + "[1;1R"},
        ReplyCase{"restore without save resets origin", E + "[5;10r" + E + "[?6h" + E + "8" + E + "[?6$p" + E + "[1;1H" + E + "[6n",
                  E + "[?6;2$y" + E + "[1;1R"},
        ReplyCase{"decrqm 25 shown stays shown", E + "[?25l" + E + "7" + E + "[?25h" + E + "8" + E + "[?25$p", E + "[?25;1$y"},
        ReplyCase{"decrqm 25 hidden stays hidden", E + "7" + E + "[?25l" + E + "8" + E + "[?25$p", E + "[?25;2$y"},
        ReplyCase{"leaving 1049 restores origin",
                  E + "[5;10r" + E + "[?6h" + E + "[?1049h" + E + "[?6l" + E + "[?1049l" + E + "[?6$p",
                  E + "[?6;1$y"},
        ReplyCase{"apc swallowed", E + "_Gi=1;AAAA" + E + "\\" + E + "[c", E + "[?62;22c"}),
    [](const ::testing::TestParamInfo<ReplyCase>& i) {
      // gtest allows only letters, digits and underscores in these names and wants them unique, so
      // two case names must not differ in punctuation alone. "osc 10 bel" becomes osc_10_bel.
      std::string n = i.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Emulator, SizesBelowTwoBecomeOne) {
  struct Case { std::uint16_t c, r; int ec, er; };
  // Each side is raised on its own: 0 by 5 becomes 1 by 5. The size report puts rows first, so
  // that case answers 8;5;1t.
  for (auto [c, r, ec, er] : std::vector<Case>{{0, 0, 1, 1}, {1, 1, 1, 1}, {2, 2, 2, 2}, {0, 5, 1, 5}}) {
    auto emu = Emulator::create(c, r);
    EXPECT_EQ(emu.cols(), ec);
    EXPECT_EQ(emu.rows(), er);
    emu.write("\x1b[18t");
    EXPECT_EQ(emu.effects().replies, "\x1b[8;" + std::to_string(er) + ";" + std::to_string(ec) + "t");
  }
}

TEST(Emulator, IdentityAnswersXtversionPrintableOnly) {
  auto emu = Emulator::create(80, 24);
  // The ESC and the line feed are dropped and the rest, [31m included, is kept as plain text. An
  // ESC left in the name could end the DCS reply early.
  emu.set_identity("myterm 1.2\x1b[31m\n");
  emu.write("\x1b[>0q");
  EXPECT_EQ(emu.effects().replies, "\x1bP>|myterm 1.2[31m\x1b\\");
  emu.take_effects();
  emu.set_identity(std::string(100, 'x'));
  emu.write("\x1b[>q");
  EXPECT_EQ(emu.effects().replies, "\x1bP>|" + std::string(64, 'x') + "\x1b\\");
}

TEST(Emulator, DarkThreshold) {
  struct Case { Rgb bg; bool dark; };
  // The line runs between grey 0x7f, which counts as dark, and 0x80, which does not. The second
  // row is the background that the osc 11 case of the table gets from a new terminal.
  for (auto [bg, dark] : std::vector<Case>{{{0xff, 0xff, 0xff}, false},
                                          {{0x28, 0x2c, 0x34}, true},
                                          {{0x80, 0x80, 0x80}, false},
                                          {{0x7f, 0x7f, 0x7f}, true}}) {
    auto emu = Emulator::create(80, 24);
    emu.set_colors(std::nullopt, bg, std::nullopt, std::nullopt);
    EXPECT_EQ(emu.dark(), dark);
    emu.write("\x1b[?996n");
    EXPECT_EQ(emu.effects().replies, dark ? "\x1b[?997;1n" : "\x1b[?997;2n");
  }
}

TEST(Emulator, ColourSchemeReportOnlyWhenAskedAndChanged) {
  auto emu = Emulator::create(80, 24);
  emu.set_colors(std::nullopt, Rgb{0xff, 0xff, 0xff}, std::nullopt, std::nullopt);
  EXPECT_EQ(emu.effects().replies, "");  // mode 2031 off
  emu.write("\x1b[?2031h");
  // Mode 2031 is now on and the background goes from white to near black, so a report comes
  // unasked. The colour change made before the mode was set gave none.
  emu.set_colors(std::nullopt, Rgb{0x10, 0x10, 0x10}, std::nullopt, std::nullopt);
  EXPECT_EQ(emu.effects().replies, "\x1b[?997;1n");
  emu.take_effects();
  emu.set_colors(std::nullopt, Rgb{0x10, 0x10, 0x10}, std::nullopt, std::nullopt);
  EXPECT_EQ(emu.effects().replies, "");  // same colours
  // Absent colours leave the stored ones alone, so this is no colour change and brings no report.
  // The new cell size shows in the next query, height first: 7 by 14 gives 14;7.
  emu.set_colors(std::nullopt, std::nullopt, std::nullopt, CellPixels{7, 14});
  EXPECT_EQ(emu.effects().replies, "");  // cell size alone
  emu.write("\x1b[16t");
  EXPECT_EQ(emu.effects().replies, "\x1b[6;14;7t");
  emu.take_effects();
  // A change of colour is enough: the background stays dark and the report still comes, repeating
  // 1.
  emu.set_colors(Rgb{1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(emu.effects().replies, "\x1b[?997;1n");
  emu.take_effects();
  emu.write("\x1b[?2031l");
  emu.set_colors(std::nullopt, Rgb{0xee, 0xee, 0xee}, std::nullopt, std::nullopt);
  EXPECT_EQ(emu.effects().replies, "");
}

TEST(Emulator, Osc7501GoesWholeToTheHandler) {
  auto emu = Emulator::create(80, 24);
  std::vector<std::pair<std::string, std::string>> seen;
  // What the handler puts into the sink ends up in the emulator's effects, reports to reports and
  // out to replies. The payload and terminator are copied into strings here because they arrive as
  // views.
  emu.set_osc7501_handler([&](std::string_view payload, std::string_view term, OscSink& sink) {
    seen.emplace_back(payload, term);
    sink.reports.push_back(StatusReport{.state = "idle"});
    sink.out += "R";
  });
  emu.write("\x1b]7501;state=idle\x07x\x1b]75");
  // The cuts fall inside the number, inside the payload and between ESC and the backslash, so the
  // emulator has to carry an unfinished string from one write to the next.
  emu.write("01;sta");
  emu.write("te=working\x1b");
  // Neither 7501 without a payload nor the longer number 75010 may reach the handler, so seen
  // stays at two.
  emu.write("\\\x1b]7501\x07\x1b]75010;a\x07");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"state=idle", "\x07"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"state=working", "\x1b\\"}));
  EXPECT_EQ(emu.effects().reports.size(), 2u);
  EXPECT_EQ(emu.effects().replies, "RR");
  EXPECT_EQ(emu.screen_lines()[0].substr(0, 2), "x ");
}

TEST(Emulator, Osc7501ReportsByDefault) {
  auto emu = Emulator::create(80, 24);
  // The second sequence names a state that is not accepted and leaves no report, so the count is
  // one. Neither the good nor the bad report is answered.
  emu.write("\x1b]7501;state=blocked:kind=question:progress=40\x1b\\\x1b]7501;state=bogus\x07");
  ASSERT_EQ(emu.effects().reports.size(), 1u);
  EXPECT_EQ(emu.effects().reports[0].state, "blocked");
  EXPECT_EQ(emu.effects().reports[0].kind, std::optional<std::string>("question"));
  EXPECT_EQ(emu.effects().reports[0].progress, std::optional<std::uint8_t>(40));
  EXPECT_EQ(emu.effects().replies, "");
  emu.write("\x1b]7501;?\x07");
  EXPECT_FALSE(emu.effects().replies.empty());
  EXPECT_EQ(emu.effects().replies.back(), '\x07');  // answered with the query's own terminator
}

// Effects leave the emulator whole and in stream order, and the next take starts from nothing,
// also after the emulator was moved.
TEST(Emulator, TakeEffectsHandsOutWhatWritesMade) {
  auto emu = Emulator::create(80, 24);
  emu.write("\x1b[c\x1b]2;t\x07\x1b]7501;state=idle\x07\x1b[5n");
  // Two replies, a title and a report come from one write; the replies are joined in the order of
  // their queries although other sequences stand between them.
  const Effects first = emu.take_effects();
  EXPECT_EQ(first.replies, "\x1b[?62;22c\x1b[0n");
  EXPECT_TRUE(first.title_changed);
  ASSERT_EQ(first.reports.size(), 1u);
  EXPECT_EQ(first.reports[0].state, "idle");
  EXPECT_TRUE(emu.effects().empty());
  EXPECT_TRUE(emu.take_effects().empty());

  // A write after the move must add to the effects of the new object; anything inside still tied
  // to the old address would lose the reply.
  Emulator moved = std::move(emu);
  moved.write("\x1b[>q");
  const Effects second = moved.take_effects();
  EXPECT_EQ(second.replies, "\x1bP>|zorvan-core 0.1.18\x1b\\");
  EXPECT_FALSE(second.title_changed);
  EXPECT_TRUE(second.reports.empty());
}

TEST(Emulator, TitleAndTitleStack) {
  auto emu = Emulator::create(80, 24);
  EXPECT_EQ(emu.title(), "");
  emu.write("\x1b]2;first\x07");
  EXPECT_TRUE(emu.take_effects().title_changed);
  EXPECT_EQ(emu.title(), "first");
  // 0xff can never be part of UTF-8 and is replaced by U+FFFD (ef bf bd), while the valid two-byte
  // letter before it is kept.
  emu.write("\x1b]0;s\xc3\xa9\xff\x1b\\");
  EXPECT_TRUE(emu.effects().title_changed);
  EXPECT_EQ(emu.title(), "s\xc3\xa9\xef\xbf\xbd");
  emu.write("\x1b[22;0t\x1b]2;pushed\x07\x1b[23;0t");
  EXPECT_EQ(emu.title(), "s\xc3\xa9\xef\xbf\xbd");
  emu.take_effects();
  emu.write("\x1b]1;icon only\x07");
  EXPECT_FALSE(emu.take_effects().title_changed);
}

// Every named mode is the one a program sets by its number: set, read back by name, reported
// by DECRQM; and a new terminal has exactly the initial ones on.
TEST(Emulator, ModeNamesMatchTheirNumbers) {
  // The loop covers every Mode below kModeCount, so a mode added to the table is tested without a
  // new case. A fresh emulator each time keeps one mode's effects out of the next.
  for (std::size_t i = 0; i < kModeCount; ++i) {
    const auto m = static_cast<Mode>(i);
    const ModeInfo& info = mode_info(m);
    EXPECT_EQ(find_mode(info.number, info.dec), m) << info.number;
    auto emu = Emulator::create(20, 5);
    EXPECT_EQ(emu.mode(m), info.initial) << info.number;
    const std::string n = std::to_string(info.number), lead = info.dec ? "\x1b[?" : "\x1b[";
    emu.write(lead + n + (info.initial ? "l" : "h"));
    EXPECT_EQ(emu.mode(m), !info.initial) << info.number;
    EXPECT_EQ(emu.mode(info.number, info.dec), !info.initial) << info.number;
    // Setting a mode can itself answer, as 2048 does with the size, so those effects are removed
    // before the mode query.
    emu.take_effects();
    emu.write(lead + n + "$p");
    EXPECT_EQ(emu.take_effects().replies, lead + n + (info.initial ? ";2$y" : ";1$y")) << info.number;
  }
}

// A mode we do not keep is still remembered as the program set it and repeated in a repaint, in
// number order with the others.
TEST(Emulator, UnknownModesAreRepaintedInOrder) {
  auto emu = Emulator::create(20, 5);
  emu.write("\x1b[?1034h\x1b[?2004h\x1b[?7l\x1b[?3000h\x1b[?3001h\x1b[?3001l\x1b[30h");
  EXPECT_TRUE(emu.mode(1034));
  EXPECT_TRUE(emu.mode(30, false));
  EXPECT_FALSE(emu.mode(3001));
  const std::string r = emu.repaint_bytes(0);
  // The ANSI mode comes first, then the private ones by rising number. 7 appears because it was
  // turned off, while 3001 was set and reset again and leaves no trace.
  const std::string want = "\x1b[30h\x1b[?7l\x1b[?1034h\x1b[?2004h\x1b[?3000h";
  EXPECT_NE(r.find(want), std::string::npos) << r;
  EXPECT_EQ(r.find("3001"), std::string::npos);
  emu.write("\x1b[?3000$p");
  EXPECT_EQ(emu.take_effects().replies, "\x1b[?3000;0$y");
}

TEST(Emulator, TracksModesLibvtermDrops) {
  auto emu = Emulator::create(80, 24);
  emu.write("\x1b[?2026h\x1b[?9001h\x1b[?1002h\x1b[?1006h\x1b[>4;2m\x1b]7;file://h/tmp\x07");
  EXPECT_TRUE(emu.mode(2026));
  EXPECT_TRUE(emu.mode(9001));
  EXPECT_EQ(emu.mouse_event(), MouseEvent::button);
  EXPECT_EQ(emu.mouse_format(), MouseFormat::sgr);
  EXPECT_TRUE(emu.modify_other_keys_2());
  EXPECT_EQ(emu.pwd(), "file://h/tmp");
  emu.write("\x1b[?1002l\x1b[>4m\x1b[?2026l");
  EXPECT_EQ(emu.mouse_event(), MouseEvent::none);
  EXPECT_FALSE(emu.modify_other_keys_2());
  EXPECT_FALSE(emu.mode(2026));
  // The literal is split because c is a hex digit and would be read into the escape. ESC c resets
  // everything: 1006 and 9001 from the first write are gone, and modes 7 and 25 are on again as at
  // the start.
  emu.write("\x1b[?1000h\x1b" "c");
  EXPECT_EQ(emu.mouse_event(), MouseEvent::none);
  EXPECT_EQ(emu.mouse_format(), MouseFormat::x10);
  EXPECT_FALSE(emu.mode(9001));
  EXPECT_TRUE(emu.mode(7));
  EXPECT_TRUE(emu.mode(25));
}

// After a save, changes and a restore, the cursor libvterm moves, the screen model's cursor
// and the recorded modes must tell the same story.
TEST(Emulator, CursorRestoreKeepsModesAndCursorInStep) {
  struct Case {
    const char* name;
    std::string input;
    bool origin, visible;
  };
  const std::string esc = "\x1b";
  // Two rules run through the cases: origin mode comes back as it was at the save, and visibility
  // stays as last set, whatever it was at the save.
  for (const auto& c : std::vector<Case>{
           {"origin saved, reset, restored", esc + "[?6h" + esc + "7" + esc + "[?6l" + esc + "8", true, true},
           {"origin saved off, set, restored", esc + "7" + esc + "[?6h" + esc + "8", false, true},
           {"hidden at save, shown at restore", esc + "[?25l" + esc + "7" + esc + "[?25h" + esc + "8", false, true},
           {"shown at save, hidden at restore", esc + "7" + esc + "[?25l" + esc + "8", false, false},
           {"csi s and u", esc + "[?6h" + esc + "[s" + esc + "[?6l" + esc + "[?25l" + esc + "[u", true, false},
           {"leaving 1049", esc + "[?6h" + esc + "[?1049h" + esc + "[?6l" + esc + "[?25l" + esc + "[?1049l", true, false},
           {"leaving 1049 shown again", esc + "[?25l" + esc + "[?1049h" + esc + "[?25h" + esc + "[?1049l", false, true},
       }) {
    for (bool split : {false, true}) {
      auto emu = Emulator::create(20, 12);
      // Rows 4 to 9 as the scroll region make origin mode visible: home is row index 3 with it and
      // 0 without.
      const std::string in = esc + "[4;9r" + c.input;
      if (split) {
        for (char ch : in) emu.write(std::string_view(&ch, 1));
      } else {
        emu.write(in);
      }
      EXPECT_EQ(emu.mode(6), c.origin) << c.name;
      EXPECT_EQ(emu.mode(25), c.visible) << c.name;
      EXPECT_EQ(emu.cursor().visible, c.visible) << c.name;
      // Where libvterm puts "home" shows which origin mode it really has.
      emu.write(esc + "[1;1Hx");
      EXPECT_EQ(emu.cursor().row, c.origin ? 3 : 0) << c.name;
      EXPECT_EQ(emu.screen_lines()[c.origin ? 3 : 0].substr(0, 1), "x") << c.name;
      emu.take_effects();
      emu.write(esc + "[?6$p" + esc + "[?25$p");
      EXPECT_EQ(emu.effects().replies, esc + (c.origin ? "[?6;1$y" : "[?6;2$y") + esc + (c.visible ? "[?25;1$y" : "[?25;2$y")) << c.name;
    }
  }
}

TEST(Emulator, CursorRestoreKeepsTheCursorShape) {
  // Shape and blink are no part of a saved cursor either.
  auto emu = Emulator::create(20, 5);
  emu.write("\x1b[2 q\x1b" "7\x1b[5 q\x1b" "8");
  EXPECT_EQ(emu.cursor().shape, CursorShape::bar);
  EXPECT_TRUE(emu.cursor().blink);
  // Leaving 1049 also restores the cursor, so the steady underline set on the alternate screen
  // must come through that as well.
  emu.write("\x1b[?1049h\x1b[4 q\x1b[?1049l");
  EXPECT_EQ(emu.cursor().shape, CursorShape::underline);
  EXPECT_FALSE(emu.cursor().blink);
}

}  // namespace
}  // namespace zc::vt
