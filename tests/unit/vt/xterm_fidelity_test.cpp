// How the emulator draws escape-sequence workloads, checked case by case against xterm (patch
// 379, the reference for the sequences programs use; its "XTerm Control Sequences" document and
// what a real xterm shows). Each case gives the bytes, the screen rows xterm shows (rows not
// listed are blank) and where xterm leaves the cursor (row, column, from 0) on an 80x24 screen.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "emu_testutil.hpp"
#include "vt/emulator.hpp"

namespace zc::vt {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::pair<int, std::string>> rows;  // non-blank rows, trailing blanks trimmed
  int row, col;
  const char* why;
};

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string at(int col, std::string_view text) { return std::string(static_cast<std::size_t>(col), ' ') + std::string(text); }

// The whole case at once, then byte by byte: the answer must not depend on how output is cut.
void check(const Case& c) {
  for (int split = 0; split < 2; ++split) {
    SCOPED_TRACE(std::string(c.name) + (split ? " (byte by byte)" : "") + ": " + c.why);
    auto e = Emulator::create(80, 24);
    if (split) {
      for (char ch : c.bytes) e.write(std::string_view(&ch, 1));
    } else {
      e.write(c.bytes);
    }
    const auto lines = e.screen_lines();
    std::vector<std::string> want(24);
    for (const auto& [y, text] : c.rows) want[static_cast<std::size_t>(y)] = text;
    for (int y = 0; y < 24; ++y)
      EXPECT_EQ(trimmed(lines[static_cast<std::size_t>(y)]), want[static_cast<std::size_t>(y)]) << "row " << y;
    EXPECT_EQ(e.cursor().row, c.row);
    EXPECT_EQ(e.cursor().col, c.col);
  }
}

// ---- Cursor motion and the scrolling margins ----
// CUU/CUD/CNL/CPL (VT100): the cursor stops at the top or bottom margin when it starts on the
// margin's side of it, else at the screen's edge; CNL/CPL then go to the left margin like CR.
// VPA is absolute and not held by the margins. IL/DL (VT102) work only inside the margins and
// leave the cursor at the left margin; outside them they do nothing.
TEST(XtermFidelity, CursorMotionAndMargins) {
  const Case cases[] = {
      {"cuu_stops_at_top_margin", "\x1b[5;10r\x1b[7;3H\x1b[10AX", {{4, "  X"}}, 4, 3,
       "CUU inside the region stops at the top margin"},
      {"cuu_above_region", "\x1b[5;10r\x1b[3;3H\x1b[10AX", {{0, "  X"}}, 0, 3,
       "CUU above the region stops only at the screen's top"},
      {"cuu_below_region", "\x1b[5;10r\x1b[15;3H\x1b[20AX", {{4, "  X"}}, 4, 3,
       "CUU from below the region still stops at the top margin"},
      {"cud_stops_at_bottom_margin", "\x1b[5;10r\x1b[7;3H\x1b[20BX", {{9, "  X"}}, 9, 3,
       "CUD inside the region stops at the bottom margin"},
      {"cud_above_region", "\x1b[5;10r\x1b[2;3H\x1b[30BX", {{9, "  X"}}, 9, 3,
       "CUD from above the region stops at the bottom margin"},
      {"cud_below_region", "\x1b[5;10r\x1b[12;3H\x1b[30BX", {{23, "  X"}}, 23, 3,
       "CUD below the region stops only at the screen's bottom"},
      {"cnl_stops_at_bottom_margin", "\x1b[5;10r\x1b[7;3H\x1b[20EX", {{9, "X"}}, 9, 1,
       "CNL is CUD, then column 0"},
      {"cpl_stops_at_top_margin", "\x1b[5;10r\x1b[7;3H\x1b[20FX", {{4, "X"}}, 4, 1,
       "CPL is CUU, then column 0"},
      {"cpl_below_region", "\x1b[5;10r\x1b[15;3H\x1b[20FX", {{4, "X"}}, 4, 1,
       "CPL from below the region stops at the top margin"},
      {"cuu_origin_mode", "\x1b[5;10r\x1b[?6h\x1b[3;3H\x1b[10AX", {{4, "  X"}}, 4, 3,
       "in origin mode the region is the screen"},
      {"cuu_cancels_pending_wrap", "\x1b[5;10r\x1b[7;80Ha\x1b[AX", {{5, at(79, "X")}, {6, at(79, "a")}}, 5, 79,
       "a cursor movement cancels the pending wrap"},
      {"cuu_at_margin_cancels_pending_wrap", "\x1b[5;10r\x1b[5;80Ha\x1b[AX", {{4, at(79, "X")}}, 4, 79,
       "a CUU that cannot move still cancels the pending wrap"},
      {"cnl_left_margin", "\x1b[?69h\x1b[10;40s\x1b[5;50H\x1b[EX", {{5, at(9, "X")}}, 5, 10,
       "with DECLRMM, CNL ends at the left margin"},
      {"vpa_ignores_margins", "\x1b[5;10r\x1b[7;3H\x1b[20dX", {{19, "  X"}}, 19, 3,
       "VPA is absolute"},
      {"il_moves_to_column_0", "abc\x1b[LX", {{0, "X"}, {1, "abc"}}, 0, 1, "IL ends at the left margin"},
      {"dl_moves_to_column_0", "abc\x1b[MX", {{0, "X"}}, 0, 1, "DL ends at the left margin"},
      {"il_in_region", "\x1b[5;10r\x1b[6;4Hab\x1b[2LY", {{5, "Y"}, {7, "   ab"}}, 5, 1, "IL inside the region"},
      {"il_outside_region", "\x1b[5;10r\x1b[2;4HabX\x1b[LY", {{1, "   abXY"}}, 1, 7,
       "IL outside the region does nothing, the cursor stays"},
      {"dl_outside_region", "\x1b[5;10r\x1b[12;4Hab\x1b[MY", {{11, "   abY"}}, 11, 6,
       "DL outside the region does nothing, the cursor stays"},
      {"il_cancels_pending_wrap", "\x1b[1;80Ha\x1b[LY", {{0, "Y"}, {1, at(79, "a")}}, 0, 1,
       "IL cancels a pending wrap"},
      {"il_left_margin", "\x1b[?69h\x1b[10;40s\x1b[3;20Hab\x1b[LY", {{2, at(9, "Y")}, {3, at(19, "ab")}}, 2, 10,
       "with DECLRMM, IL ends at the left margin"},
  };
  for (const Case& c : cases) check(c);
}

// ---- Left and right margins (DECLRMM, DECSLRM; VT420) ----
// With margins 10..40 (columns 9..39 from 0): CR goes to the left margin, or to column 0 when
// the cursor is left of it (origin mode: always the margin); CUB and BS stop at the left margin
// and CUF at the right one when the cursor starts on their side of it, else at the screen's
// edge; text wraps at the right margin (at the screen's edge when the cursor is right of the
// margin) to the left margin of the next line, scrolling only inside the margins; a wide
// character that does not fit wraps whole; insert mode, ICH and DCH push text up to the right
// margin and do nothing outside the margins; IND, NEL and LF at the bottom margin (RI at the top)
// scroll only when the cursor is inside the margins, else they only move within the screen.
TEST(XtermFidelity, LeftRightMargins) {
  const std::string m = "\x1b[?69h\x1b[10;40s";
  const std::string fill = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string zh = "\xe4\xb8\xad";
  const Case cases[] = {
      {"cr_to_left_margin", m + "\x1b[3;20HabX\rY", {{2, at(9, "Y         abX")}}, 2, 10, "CR inside the margins"},
      {"cr_left_of_margin", m + "\x1b[3;5Hab\rY", {{2, "Y   ab"}}, 2, 1, "CR from left of the margin: column 0"},
      {"cr_origin_mode", m + "\x1b[?6h\x1b[1;5Hab\rY", {{0, at(9, "Y   ab")}}, 0, 10, "in origin mode CR goes to the margin"},
      {"cr_inside_a_sequence", m + "\x1b[3;20Hab\x1b[\r1mY", {{2, at(9, "Y         ab")}}, 2, 10,
       "a CR inside a control sequence is a CR too"},
      {"cub_stops_at_left_margin", m + "\x1b[3;12H\x1b[10DY", {{2, at(9, "Y")}}, 2, 10, "CUB stops at the margin"},
      {"cub_left_of_margin", m + "\x1b[3;6H\x1b[10DY", {{2, "Y"}}, 2, 1, "CUB from left of the margin: column 0"},
      {"cuf_stops_at_right_margin", m + "\x1b[3;30H\x1b[20CY", {{2, at(39, "Y")}}, 2, 39,
       "CUF stops at the margin; Y waits there to wrap"},
      {"cuf_right_of_margin", m + "\x1b[3;50H\x1b[50CY", {{2, at(79, "Y")}}, 2, 79, "CUF from right of the margin: the edge"},
      {"bs_at_left_margin", m + "\x1b[3;10H\bY", {{2, at(9, "Y")}}, 2, 10, "BS stops at the margin"},
      {"wraps_at_right_margin", m + "\x1b[3;38Habcd", {{2, at(37, "abc")}, {3, at(9, "d")}}, 3, 10,
       "text wraps at the right margin to the left one"},
      {"wraps_from_right_of_margin", m + "\x1b[3;78Habcd", {{2, at(77, "abc")}, {3, at(9, "d")}}, 3, 10,
       "right of the margin text wraps at the edge, to the left margin"},
      {"wrap_scrolls_inside_margins", std::string(50, 'A') + m + "\x1b[24;38Habcd",
       {{0, std::string(9, 'A') + std::string(31, ' ') + std::string(10, 'A')}, {22, at(37, "abc")}, {23, at(9, "d")}}, 23, 10,
       "a wrap at the bottom scrolls the margins' columns only"},
      {"wide_wraps_whole", m + "\x1b[3;40H" + zh, {{3, at(9, zh)}}, 3, 11, "one column left: the wide character wraps"},
      {"combining_at_margin", m + "\x1b[3;40Ha\xcc\x81" "b", {{2, at(39, "a\xcc\x81")}, {3, at(9, "b")}}, 3, 10,
       "a mark joins the character waiting at the margin"},
      {"no_autowrap", m + "\x1b[?7l\x1b[3;38Habcd", {{2, at(37, "abd")}}, 2, 39, "without autowrap the margin holds the cursor"},
      {"insert_mode", fill + m + "\x1b[4h\x1b[1;20HZZ",
       {{0, "0123456789abcdefghiZZjklmnopqrstuvwxyzABEFGHIJKLMNOPQRSTUVWXYZ"}}, 0, 21, "insert mode pushes up to the margin"},
      {"ich_inside", fill + m + "\x1b[1;20H\x1b[2@", {{0, "0123456789abcdefghi  jklmnopqrstuvwxyzABEFGHIJKLMNOPQRSTUVWXYZ"}}, 0, 19,
       "ICH inside the margins"},
      {"dch_inside", fill + m + "\x1b[1;20H\x1b[2P", {{0, "0123456789abcdefghilmnopqrstuvwxyzABCD  EFGHIJKLMNOPQRSTUVWXYZ"}}, 0, 19,
       "DCH inside the margins"},
      {"ich_outside", fill + m + "\x1b[1;5H\x1b[2@", {{0, fill}}, 0, 4, "ICH outside the margins does nothing"},
      {"lf_outside_margins", "\x1b[1;10Htop" + m + "\x1b[24;60H\nX", {{0, at(9, "top")}, {23, at(59, "X")}}, 23, 60,
       "LF at the bottom outside the margins does not scroll"},
      {"lf_inside_margins", "\x1b[1;10Htop\x1b[2;10Hnext" + m + "\x1b[24;20H\nX", {{0, at(9, "next")}, {23, at(19, "X")}}, 23, 20,
       "LF at the bottom inside the margins scrolls them"},
      {"ri_outside_margins", "\x1b[2;10Hsecond" + m + "\x1b[1;60H\x1bMX", {{0, at(59, "X")}, {1, at(9, "second")}}, 0, 60,
       "RI at the top outside the margins does not scroll"},
      {"nel_to_left_margin", m + "\x1b[3;20H\x1b" "EX", {{3, at(9, "X")}}, 3, 10, "NEL is an index and a CR"},
      {"margins_off", m + "\x1b[?69l\x1b[3;78Habcd", {{2, at(77, "abc")}, {3, "d"}}, 3, 1, "without DECLRMM the margins are gone"},
  };
  for (const Case& c : cases) check(c);
}

// ---- DECSTBM (VT100) ----
// A valid region homes the cursor (to the region's top in origin mode); top >= bottom is no
// region and xterm ignores the request, keeping the old region and the cursor.
TEST(XtermFidelity, ScrollingRegion) {
  const Case cases[] = {
      {"top_not_above_bottom_ignored", "abc\x1b[22;6rX", {{0, "abcX"}}, 0, 4,
       "the request is ignored: no home, no new region"},
      {"equal_keeps_old_region", "abc\x1b[5;10r\x1b[6;6r\x1b[20;1H\x1b[30AX", {{0, "abc"}, {4, "X"}}, 4, 1,
       "an ignored request keeps the region set before"},
      {"valid_region_homes", "\x1b[12;3H\x1b[5;10rX", {{0, "X"}}, 0, 1, "a new region homes the cursor"},
      {"origin_mode_homes_to_region", "\x1b[?6h\x1b[12;3H\x1b[5;10rX", {{4, "X"}}, 4, 1,
       "in origin mode home is the region's top"},
      {"bottom_past_screen", "\x1b[5;100r\x1b[12;3H\x1b[30BX", {{23, "  X"}}, 23, 3,
       "a bottom past the screen is the last row"},
  };
  for (const Case& c : cases) check(c);
}

// ---- What DECALN, DECSTR and RIS reset ----
// DECALN (VT100): E everywhere in the default pen, margins reset, origin mode off, cursor home.
// DECSTR (VT220, xterm's soft reset): margins, origin, autowrap back on, insert mode, character
// sets, protection, the saved cursor; the cursor itself and a pending wrap stay. RIS: everything,
// and the normal screen is shown, cleared; xterm's alternate buffer keeps its text.
TEST(XtermFidelity, Resets) {
  std::vector<std::pair<int, std::string>> es;
  for (int y = 0; y < 24; ++y) es.emplace_back(y, std::string(80, 'E'));
  auto with = [&](int y, std::string row) {
    auto r = es;
    r[static_cast<std::size_t>(y)].second = std::move(row);
    return r;
  };
  const Case cases[] = {
      {"decaln_homes_and_resets_margins", "\x1b[5;10r\x1b[12;3H\x1b#8\x1b[30BX", with(23, "X" + std::string(79, 'E')), 23, 1,
       "DECALN resets the margins and homes the cursor"},
      {"decaln_resets_origin_mode", "\x1b[?6h\x1b#8\x1b[5;10rX", with(0, "X" + std::string(79, 'E')), 0, 1,
       "after DECALN origin mode is off: a new region homes to row 0"},
      {"decstr_keeps_cursor", "\x1b[5;10r\x1b[12;3H\x1b[!pX", {{11, "  X"}}, 11, 3, "DECSTR does not move the cursor"},
      {"decstr_resets_margins", "\x1b[5;10r\x1b[12;3H\x1b[!p\x1b[30BX", {{23, "  X"}}, 23, 3,
       "DECSTR: the region is the whole screen"},
      {"decstr_keeps_pending_wrap", "\x1b[1;80Ha\x1b[!pX", {{0, at(79, "a")}, {1, "X"}}, 1, 1,
       "DECSTR keeps a pending wrap"},
      {"decstr_sets_autowrap", "\x1b[?7l\x1b[!p\x1b[1;79Habc", {{0, at(78, "ab")}, {1, "c"}}, 1, 1,
       "DECSTR sets autowrap again, xterm's default"},
      {"decstr_resets_origin_mode", "\x1b[5;10r\x1b[?6h\x1b[!p\x1b[HX", {{0, "X"}}, 0, 1,
       "DECSTR resets origin mode"},
      {"decstr_clears_saved_cursor", "\x1b[5;5H\x1b" "7\x1b[12;3H\x1b[!p\x1b" "8X", {{0, "X"}}, 0, 1,
       "DECSTR resets the saved cursor to home"},
      {"decstr_resets_charsets", "\x1b(0\x1b[!pqqq", {{0, "qqq"}}, 0, 3, "DECSTR designates ASCII again"},
      {"decstr_keeps_the_other_screens_slot", "\x1b[5;5H\x1b" "7\x1b[?1047h\x1b[!p\x1b[?1047l\x1b[10;10H\x1b" "8X",
       {{4, "    X"}}, 4, 5, "DECSTR resets the saved cursor of the screen shown only"},
      {"ris_shows_normal_screen", "main\x1b[?1049halt\x1b[5;5H\x1b" "cX\x1b[?1049l", {{0, "X"}}, 0, 0,
       "RIS shows the normal screen, cleared; leaving 1049 then restores an unsaved cursor: home"},
      {"ris_keeps_alternate_buffer", "main\x1b[?47halt\x1b" "c\x1b[?47h", {{0, "    alt"}}, 0, 0,
       "the alternate buffer keeps its text through RIS"},
      {"ris_clears_saved_cursor", "\x1b[5;5H\x1b" "7\x1b" "c\x1b[10;10H\x1b" "8X", {{0, "X"}}, 0, 1,
       "after RIS nothing is saved"},
  };
  for (const Case& c : cases) check(c);
}

// DECALN's E's take the default pen while the pen itself stays; a DECRC with nothing saved
// resets the pen.
TEST(XtermFidelity, AlignmentAndRestorePens) {
  auto e = Emulator::create(80, 24);
  e.write("\x1b[7;31m\x1b#8X");
  const auto& g = e.screen().active();
  EXPECT_TRUE(e.screen().style(g.at(1).cells[0].style).is_default());
  EXPECT_FALSE(e.screen().style(g.at(0).cells[0].style).is_default());
  e.write("\x1b[2;1H\x1b[1m\x1b[?1047h\x1b" "8Y");
  EXPECT_TRUE(e.screen().style(e.screen().active().at(0).cells[0].style).is_default());
  EXPECT_TRUE(e.screen().full_pen().is_default());
}

// ---- The saved cursor ----
// DECSC/DECRC (VT100) and SCOSC/SCORC (CSI s / CSI u; CSI s only while DECLRMM is off) share one
// slot per screen, which keeps the pending wrap; 1048 saves and restores as DECSC/DECRC; 1049
// saves the normal screen's cursor before switching and restores it after, whether or not the
// alternate screen was shown. A restore with nothing saved homes the cursor.
TEST(XtermFidelity, SavedCursor) {
  const Case cases[] = {
      {"scosc_saves", "abc\x1b[8;20H\x1b[s\x1b[H\x1b[uX", {{0, "abc"}, {7, at(19, "X")}}, 7, 20,
       "CSI s saves the cursor when DECLRMM is off"},
      {"scosc_keeps_pending_wrap", "\x1b[1;80Ha\x1b[s\x1b[5;5H\x1b[uX", {{0, at(79, "a")}, {1, "X"}}, 1, 1,
       "the pending wrap comes back with CSI u"},
      {"decsc_keeps_pending_wrap", "\x1b[1;80Ha\x1b" "7\x1b[5;5H\x1b" "8X", {{0, at(79, "a")}, {1, "X"}}, 1, 1,
       "the pending wrap comes back with DECRC"},
      {"decrc_nothing_saved", "\x1b[5;5H\x1b" "8X", {{0, "X"}}, 0, 1, "DECRC with nothing saved homes"},
      {"slot_per_screen_alternate", "\x1b[5;5H\x1b" "7\x1b[?1047h\x1b[10;10H\x1b" "8X", {{0, "X"}}, 0, 1,
       "the alternate screen has its own slot, empty"},
      {"slot_per_screen_normal", "\x1b[?1047h\x1b[3;3H\x1b" "7\x1b[?1047l\x1b[10;10H\x1b" "8X", {{0, "X"}}, 0, 1,
       "the normal screen has its own slot, empty"},
      {"decsc_on_alternate_keeps_1049", "\x1b[12;5H\x1b[?1049h\x1b[2;2H\x1b" "7\x1b[?1049lR", {{11, "    R"}}, 11, 5,
       "a DECSC on the alternate screen does not overwrite what 1049 saved"},
      {"leave_1049_nothing_saved", "\x1b[5;5H\x1b[?1047h\x1b[10;10H\x1b[?1049lX", {{0, "X"}}, 0, 1,
       "leaving 1049 with nothing saved homes the cursor"},
      {"reset_1049_on_normal_screen", "\x1b[5;5H\x1b" "7\x1b[10;10H\x1b[?1049lX", {{4, "    X"}}, 4, 5,
       "resetting 1049 on the normal screen still restores the cursor"},
      {"mode_1048_saves", "\x1b[5;5H\x1b[?1048h\x1b[10;10H\x1b" "8X", {{4, "    X"}}, 4, 5, "1048 set is DECSC"},
      {"mode_1048_restores", "\x1b[5;5H\x1b" "7\x1b[10;10H\x1b[?1048lX", {{4, "    X"}}, 4, 5, "1048 reset is DECRC"},
      {"restore_keeps_origin_mode", "\x1b[5;10r\x1b[?6h\x1b[2;3H\x1b" "7\x1b[?6l\x1b[20;1H\x1b" "8\x1b[HX",
       {{4, "X"}}, 4, 1, "DECRC brings origin mode back"},
      {"declrmm_csi_s_sets_margins", "\x1b[?69h\x1b[10;40s\x1b[5;50H\x1b[s\x1b[EX", {{1, "X"}}, 1, 1,
       "with DECLRMM on, a bare CSI s is DECSLRM: margins reset, cursor home, nothing saved"},
  };
  for (const Case& c : cases) check(c);
}

// ---- The alternate screen modes ----
// 47 and 1047 switch without clearing; resetting 1047 clears the alternate screen first; 1049
// clears the alternate screen on the way in, even when it is shown already, not on the way out.
// The cursor is shared by both screens.
TEST(XtermFidelity, AlternateScreenModes) {
  const Case cases[] = {
      {"mode_47_keeps_text", "\x1b[?47habc\x1b[?47l\x1b[?47h", {{0, "abc"}}, 0, 3, "47 does not clear"},
      {"mode_1047_clears_on_leaving", "\x1b[?1047habc\x1b[?1047l\x1b[?1047h", {}, 0, 3,
       "1047 reset clears the alternate screen before switching back"},
      {"mode_1047_no_clear_on_entering", "\x1b[?47habc\x1b[?47l\x1b[?1047h", {{0, "abc"}}, 0, 3, "1047 set does not clear"},
      {"mode_1049_no_clear_on_leaving", "\x1b[?1049habc\x1b[?1049l\x1b[?47h", {{0, "abc"}}, 0, 0,
       "1049 reset leaves the alternate text"},
      {"mode_1049_clears_when_shown", "\x1b[3;3H\x1b[?1047habc\x1b[?1049h", {}, 2, 5,
       "1049 set clears even when the alternate screen is shown"},
      {"mode_47_shares_cursor", "main\x1b[?47h\x1b[5;5Hx\x1b[?47lY", {{0, "main"}, {4, "     Y"}}, 4, 6,
       "47 keeps the cursor where it is"},
      {"mode_1049_normal_text_back", "one\x1b[?1049habc\x1b[?1049l", {{0, "one"}}, 0, 3,
       "the normal screen comes back as it was"},
  };
  for (const Case& c : cases) check(c);
}

// ---- REP ----
// REP (ECMA-48, "Repeat the preceding graphic character"): the character printed again, so it
// wraps and scrolls like printed text; only right after a graphic character (after a control or
// another sequence, a REP included, it does nothing); a combined character repeats its base;
// xterm caps parameters at 65535.
TEST(XtermFidelity, Repeat) {
  std::vector<std::pair<int, std::string>> many;
  for (int y = 0; y < 23; ++y) many.emplace_back(y, std::string(80, 'a'));
  many.emplace_back(23, std::string(16, 'a') + "X");
  const std::string zh = "\xe4\xb8\xad";
  const Case cases[] = {
      {"wraps_at_right_margin", "\x1b[1;78Ha\x1b[5bX", {{0, at(77, "aaa")}, {1, "aaaX"}}, 1, 4, "REP wraps like text"},
      {"no_autowrap", "\x1b[?7l\x1b[1;78Ha\x1b[5bX", {{0, at(77, "aaX")}}, 0, 79,
       "without autowrap REP stays in the last column"},
      {"from_pending_wrap", "\x1b[1;80Ha\x1b[2bX", {{0, at(79, "a")}, {1, "aaX"}}, 1, 3, "at a pending wrap REP wraps first"},
      {"wide_wraps_whole", "\x1b[1;75H" + zh + "\x1b[3bX", {{0, at(74, zh + zh + zh)}, {1, zh + "X"}}, 1, 3,
       "a wide character that does not fit wraps whole"},
      {"many_rows", "a\x1b[200bX", {{0, std::string(80, 'a')}, {1, std::string(80, 'a')}, {2, std::string(41, 'a') + "X"}}, 2, 42,
       "REP continues on the next rows"},
      {"after_control", "ab\r\x1b[3bX", {{0, "Xb"}}, 0, 1, "nothing after a control"},
      {"after_sgr", "a\x1b[31m\x1b[3bX", {{0, "aX"}}, 0, 2, "nothing after another sequence"},
      {"twice", "a\x1b[2b\x1b[2bX", {{0, "aaaX"}}, 0, 4, "a REP is no graphic character: the second does nothing"},
      {"base_of_combined", "e\xcc\x81\x1b[2bX", {{0, "e\xcc\x81" "eeX"}}, 0, 4,
       "the base character is repeated without its mark (xterm shows the first as U+00E9)"},
      {"outside_bmp", "\xf0\x9f\x98\x80\x1b[2bX", {{0, "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80X"}}, 0, 7,
       "a character outside the BMP repeats too"},
      {"dec_graphics", "\x1b(0q\x1b[3bX", {{0, "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80X"}}, 0, 5,
       "the graphic is repeated as shown"},
      {"lone_mark", "\xcc\x81\x1b[3bX", {{0, "X"}}, 0, 1, "a mark with nothing under it is no character to repeat"},
      {"count_capped", "a\x1b[70000bX", many, 23, 17, "65536 a's in all"},
  };
  for (const Case& c : cases) check(c);
}

// ---- Combining marks ----
// A mark joins the character printed last while the cursor has not moved since (SGR and other
// sequences that move nothing keep it open); after a cursor movement xterm puts the mark on the
// character under the cursor. A mark with no base character there never takes a cell of its
// own: xterm keeps it on the blank cell (an accent over nothing, read back as " \u0301"), and
// the cursor stays.
TEST(XtermFidelity, CombiningMarkWithoutBase) {
  const Case cases[] = {
      {"at_start_then_text", "\xcc\x81" "abc", {{0, "abc"}}, 0, 3, "the text takes the first cell"},
      {"on_empty_cell", "\xcc\x81\x1b[5CX", {{0, " \xcc\x81    X"}}, 0, 6, "the blank cell keeps it"},
      {"after_cr_joins_cursor_cell", "ab\r\xcc\x81\x1b[5CX", {{0, "a\xcc\x81" "b   X"}}, 0, 6,
       "the mark joins the a under the cursor (xterm shows U+00E1)"},
      {"after_cup_to_end_of_text", "ab\x1b[1;3H\xcc\x81Q", {{0, "abQ"}}, 0, 3,
       "a movement ends the character, even back to where it was"},
      {"after_restore", "ab\x1b" "7\x1b" "8\xcc\x81Q", {{0, "abQ"}}, 0, 3, "DECRC is a movement"},
      {"after_sgr_joins", "x\x1b[31m\xcc\x81Q", {{0, "x\xcc\x81Q"}}, 0, 2, "SGR moves nothing"},
      {"after_sgr_at_pending_wrap", "\x1b[1;80Ha\x1b[31m\xcc\x81Q", {{0, at(79, "a\xcc\x81")}, {1, "Q"}}, 1, 1,
       "the character waiting to wrap is still open"},
      {"after_title_joins", "x\x1b]2;t\x07\xcc\x81Q", {{0, "x\xcc\x81Q"}}, 0, 2, "an OSC moves nothing"},
      {"after_lf_then_newline", "ab\n\xcc\x81\r\nZ", {{0, "ab"}, {1, "   \xcc\x81"}, {2, "Z"}}, 2, 1,
       "a lone mark never takes a cell of its own: the blank cell under the cursor keeps it"},
      {"before_wide", "\xcc\x81\xe4\xb8\xad", {{0, "\xe4\xb8\xad"}}, 0, 2, "whatever follows takes the cell"},
      {"before_fast_text", "ab\r\n\xcc\x81\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", {{0, "ab"}, {1, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}}, 1, 4,
       "whatever follows takes the cell"},
  };
  for (const Case& c : cases) check(c);
}

// ---- Grapheme clusters ----
// Not xterm's rule (xterm gives each code point its own width): what modern terminals draw with
// grapheme clustering on (mode 2027, on by default). A cluster (UAX #29: ZWJ sequences, flags,
// emoji modifiers, combining marks, variation selectors) takes one cell group, as wide as its
// first character, or two columns for a flag (a pair of regional indicators) and for an emoji
// presentation selector (U+FE0F); a cluster that does not fit before the edge wraps whole. Every
// case is also written byte by byte, so clusters are cut between writes everywhere.
TEST(GraphemeClusters, OneCellGroupEach) {
  const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  const std::string de = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", ri = "\xf0\x9f\x87\xa9";
  const std::string thumb = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", heart = "\xe2\x9d\xa4", vs16 = "\xef\xb8\x8f";
  const Case cases[] = {
      {"zwj_family", "a" + family + "b", {{0, "a" + family + "b"}}, 0, 4, "a ZWJ family is one wide cell group"},
      {"flag", "a" + de + "b", {{0, "a" + de + "b"}}, 0, 4, "a flag is two columns"},
      {"two_flags", de + de + "x", {{0, de + de + "x"}}, 0, 5, "regional indicators pair up in order"},
      {"odd_indicator", de + ri + "x", {{0, de + ri + "x"}}, 0, 4, "a third indicator stands alone"},
      {"skin_tone", thumb + "x", {{0, thumb + "x"}}, 0, 3, "a modifier joins the emoji"},
      {"emoji_presentation", heart + vs16 + "x", {{0, heart + vs16 + "x"}}, 0, 3, "U+FE0F makes a narrow symbol two columns"},
      {"text_heart", heart + "x", {{0, heart + "x"}}, 0, 2, "without the selector it stays narrow"},
      {"combining", "e\xcc\x81\xcc\xa3x", {{0, "e\xcc\x81\xcc\xa3x"}}, 0, 2, "marks join their character"},
      {"after_sgr", heart + "\x1b[31m" + vs16 + "x", {{0, heart + vs16 + "x"}}, 0, 3, "SGR between keeps the cluster open"},
      {"wraps_whole", "\x1b[1;80H" + heart + vs16, {{1, heart + vs16}}, 1, 2, "grown to two columns at the edge, it wraps"},
      {"wide_first_wraps", "\x1b[1;80H" + family + "z", {{1, family + "z"}}, 1, 3, "the family wraps as its first emoji does"},
      {"overwrites", "abcdef\r" + family, {{0, family + "cdef"}}, 0, 2, "a cluster overwrites two cells"},
      {"insert_mode", "abc\r\x1b[4h" + heart + vs16, {{0, heart + vs16 + "abc"}}, 0, 2, "insert mode makes room for its width once"},
      {"mode_off", "\x1b[?2027l" + heart + vs16 + "x", {{0, heart + vs16 + "x"}}, 0, 2, "without mode 2027 the selector takes no column"},
  };
  for (const Case& c : cases) check(c);
}

// The cells behind a cluster: the first character and the rest of the cluster in one cell, a
// spacer after it; reads, repaints and snapshots give the same cells back.
TEST(GraphemeClusters, CellsAndSnapshot) {
  auto e = Emulator::create(20, 3);
  e.write("a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9" "b\xe2\x9d\xa4\xef\xb8\x8f" "c");
  const Row& r = e.screen().active().at(0);
  EXPECT_EQ(r.cells[1].codepoint(), U'\U0001F468');
  EXPECT_EQ(r.cells[1].wide(), Wide::wide);
  EXPECT_EQ(r.cells[2].wide(), Wide::spacer_tail);
  ASSERT_NE(r.grapheme_at(1), nullptr);
  EXPECT_EQ(*r.grapheme_at(1), std::u32string(U"\u200D\U0001F469"));
  EXPECT_EQ(r.cells[3].codepoint(), U'b');
  EXPECT_EQ(r.cells[4].codepoint(), U'\u2764');
  EXPECT_EQ(r.cells[4].wide(), Wide::wide);
  EXPECT_EQ(r.cells[6].codepoint(), U'c');
  const auto snap = e.snapshot();
  ASSERT_TRUE(snap);
  auto back = Emulator::from_snapshot(*snap);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->screen_lines(), e.screen_lines());
  EXPECT_EQ(back->screen().active().at(0), r);
  for (Emulator* x : {&e, &*back}) x->write("d\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa" "e");
  EXPECT_EQ(back->screen_lines(), e.screen_lines());
  EXPECT_EQ(e.cursor().col, 11);
}

// ---- DEC special graphics ----
// "ESC ( 0": DEC Special Character and Line Drawing Set, VT100; 0x5F..0x7E are the graphics,
// y and z less-than-or-equal and greater-than-or-equal, _ a blank.
TEST(XtermFidelity, DecSpecialGraphics) {
  const Case cases[] = {
      {"y_z", "\x1b(0yz", {{0, "\xe2\x89\xa4\xe2\x89\xa5"}}, 0, 2, "U+2264 and U+2265"},
      {"table",
       "\x1b(0`abcdefghijklmnopqrstuvwxyz{|}~",
       {{0, "\xe2\x97\x86\xe2\x96\x92\xe2\x90\x89\xe2\x90\x8c\xe2\x90\x8d\xe2\x90\x8a\xc2\xb0\xc2\xb1\xe2\x90\xa4\xe2\x90\x8b"
            "\xe2\x94\x98\xe2\x94\x90\xe2\x94\x8c\xe2\x94\x94\xe2\x94\xbc\xe2\x8e\xba\xe2\x8e\xbb\xe2\x94\x80\xe2\x8e\xbc\xe2\x8e\xbd"
            "\xe2\x94\x9c\xe2\x94\xa4\xe2\x94\xb4\xe2\x94\xac\xe2\x94\x82\xe2\x89\xa4\xe2\x89\xa5\xcf\x80\xe2\x89\xa0\xc2\xa3\xc2\xb7"}},
       0, 31, "the whole table"},
      {"blank", "\x1b(0a_b", {{0, "\xe2\x96\x92 \xe2\x90\x89"}}, 0, 3, "_ is a blank"},
      {"ascii_part_unchanged", "\x1b(0AZ^ ", {{0, "AZ^"}}, 0, 4, "below 0x5F the set is ASCII"},
      {"g1_shift_out", "\x1b)0\x0eyz\x0fyz", {{0, "\xe2\x89\xa4\xe2\x89\xa5yz"}}, 0, 4, "G1 invoked by SO, back by SI"},
      {"single_shift", "\x1b*0\x1bNy\x1bOz", {{0, "\xe2\x89\xa4z"}}, 0, 2, "SS2 maps one character through G2"},
      {"uk_single_shift", "\x1b+A\x1bO##", {{0, "\xc2\xa3#"}}, 0, 2, "SS3 through a British G3: one pound sign"},
  };
  for (const Case& c : cases) check(c);
}

// ---- A real program: dialog --checklist ----
// The output of `dialog --checklist "Pick fruit" 12 40 4 a Apple on b Banana off c Cherry on`
// (dialog 1.3, TERM=xterm) recorded under an 80x24 pty and answered with Enter. dialog enters
// 1049 at start, leaves it, draws on the normal screen and, on the way out, resets 1049 again
// while the normal screen is shown: xterm restores the cursor saved when dialog started, so the
// shell's next prompt comes back where dialog was started. Expected screen and cursor: a real
// xterm 379 given the same bytes.
TEST(XtermFidelity, DialogChecklistEndsWhereXtermPutsTheCursor) {
  std::ifstream f(std::string(ZC_SOURCE_DIR) + "/tests/fixtures/dialog_checklist_80x24.vt", std::ios::binary);
  ASSERT_TRUE(f) << "fixture missing";
  std::stringstream recorded;
  recorded << f.rdbuf();
  auto times = [](std::string_view s, int n) {
    std::string o;
    for (int i = 0; i < n; ++i) o += s;
    return o;
  };
  const std::string h = "\xe2\x94\x80", v = "\xe2\x94\x82";
  const std::string inner = v + " " + v;
  const Case c{"dialog_checklist",
               "user@host:~$ ls\r\nfile1  file2\r\nuser@host:~$ dialog --checklist\r\n" + recorded.str(),
               {{5, at(19, "\xe2\x94\x8c" + times(h, 38) + "\xe2\x94\x90")},
                {6, at(19, v + " Pick fruit" + std::string(27, ' ') + v)},
                {7, at(19, v + " \xe2\x94\x8c" + times(h, 34) + "\xe2\x94\x90 " + v)},
                {8, at(19, inner + "          [*] a  Apple            " + inner)},
                {9, at(19, inner + "          [ ] b  Banana           " + inner)},
                {10, at(19, inner + "          [*] c  Cherry           " + inner)},
                {11, at(19, inner + std::string(34, ' ') + inner)},
                {12, at(19, inner + std::string(34, ' ') + inner)},
                {13, at(19, v + " \xe2\x94\x94" + times(h, 34) + "\xe2\x94\x98 " + v)},
                {14, at(19, "\xe2\x94\x9c" + times(h, 38) + "\xe2\x94\xa4")},
                {15, at(19, v + "       <  a c >    <Cancel>           " + v)},
                {16, at(19, "\xe2\x94\x94" + times(h, 38) + "\xe2\x94\x98")}},
               3, 0,
               "leaving 1049 on the normal screen restores the cursor saved on entering it"};
  check(c);
}

}  // namespace
}  // namespace zc::vt
