// The emulator's insides, shared by the files that implement it: emulator.cpp (the public
// operations), print.cpp (text), csi.cpp (escape and control sequences), osc.cpp (strings) and
// sgr.cpp (the pen). Nothing outside src/vt/ includes this.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vterm.h>

#include "vt/emulator.hpp"
#include "vt/front_parser.hpp"
#include "vt/screen_store.hpp"
#include "vt/shadow.hpp"
#include "vt/vterm_args.hpp"

namespace zc::vt {

inline constexpr std::string_view kDefaultIdentity = "zorvan-core 0.1.18";

// Top-level parameters of a CSI ("1;2:3;;4" gives 1, 2, 0, 4; sub-parameters are skipped).
struct Params {
  std::array<int, 32> v{};
  int n = 0;
  int get(int i, int def = 0) const { return i < n && v[static_cast<std::size_t>(i)] > 0 ? v[static_cast<std::size_t>(i)] : def; }
  int raw(int i) const { return i < n ? v[static_cast<std::size_t>(i)] : 0; }
};
Params parse_params(std::string_view s);

// A decimal of at most 9 digits; `def` for anything else.
int parse_int(std::string_view s, int def = -1);

// libvterm's width of a character as a glyph of its own: 1 or 2, or 0 when libvterm combines it
// with the glyph before (or treats it otherwise). `utf8` is the character's encoding.
int glyph_width(char32_t cp, std::string_view utf8);
// The same for any character, outside the Basic Multilingual Plane too (not remembered there).
int glyph_columns(char32_t cp, std::string_view utf8);
// Whether libvterm attaches the character to the glyph before it.
bool glyph_combines(char32_t cp, std::string_view utf8);
// Whether a character always stands apart in grapheme clusters from its neighbours when they
// are such characters too (letters, ideographs, symbols, pictographs: not marks, joiners,
// selectors, regional indicators, Hangul jamo or prepended characters).
bool cluster_plain(char32_t cp);

struct Emulator::Impl final : FrontParser::Handler {
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  ScreenStore store;
  Shadow shadow;
  FrontParser parser;
  Effects effects;
  std::string identity;
  CellPixels cell;
  bool dark = true;
  Rgb fg{0xff, 0xff, 0xff}, bg{0x28, 0x2c, 0x34}, cursor_color{0xff, 0xff, 0xff};
  Osc7501Handler osc7501;  // OSC 7501's own handler unless the owner installs another
  std::string scratch;

  // Printing state.
  bool rep_ok = false;        // the last unit was a printed graphic character, which REP may repeat
  // A character was printed and the cursor has not moved since: a combining mark joins it.
  bool glyph_open = false;
  bool rep_before = false;     // rep_ok as it was before the CSI being handled
  bool single_shift = false;  // SS2 or SS3 waits for its character
  // With left and right margins on, the last glyph reached the margin it wraps at (libvterm knows
  // only the screen's edge): the next one goes to the left margin of the next line first.
  bool margin_wrap = false;
  std::size_t single_shift_slot = 2;  // which: G2 or G3

  Impl(int cols, int rows, std::uint64_t history);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void on_output(const char* s, std::size_t len, void* user);
  void forward(std::string_view bytes) {
    const std::optional<std::string> fitted = fit_csi_arguments(bytes);
    if (fitted) bytes = *fitted;
    vterm_input_write(vt, bytes.data(), bytes.size());
  }
  // Bytes with no control sequence of more than a few arguments: text, controls, our own moves.
  void forward_plain(std::string_view bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }
  // A move to column `col` (0-based), then `text`, in one write.
  void forward_at_column(int col, std::string_view text);
  int screen_index() const { return store.alternate_active() ? 1 : 0; }

  // ---- FrontParser::Handler ----
  void print(std::string_view run) override;
  void control(char c) override;
  void escape(std::string_view raw, std::string_view inter, char final) override;
  void csi(const CsiSeq& seq) override;
  void osc(std::string_view body, std::string_view term) override;
  void dcs(std::string_view raw) override;

  // ---- print.cpp ----
  void note_controls(std::string_view piece);
  std::string_view place_lone_marks(std::string_view run);
  void repeat(int n);
  void print_mapped(std::string_view run);
  void print_piece(std::string_view run);
  bool put_utf8(std::string_view run);
  bool fast_path_ok() const;
  void print_clusters(std::string_view run);
  bool extends_last_glyph(char32_t cp) const;
  void print_in_margins(std::string_view run);
  void margin_glyph(std::string_view ch, int width, bool ascii);
  void margin_newline();
  void margin_control(char c);
  bool outside_margins_at(int edge_row) const;
  void set_column(int col);

  // ---- csi.cpp ----
  // Each CSI handler returns whether libvterm still gets the sequence as it came.
  using CsiHandler = bool (Impl::*)(const CsiSeq&, const Params&);
  bool csi_sgr(const CsiSeq& seq, const Params& p);
  bool csi_da1(const CsiSeq& seq, const Params& p);
  bool csi_da2(const CsiSeq& seq, const Params& p);
  bool csi_da3(const CsiSeq& seq, const Params& p);
  bool csi_xtversion(const CsiSeq& seq, const Params& p);
  bool csi_window(const CsiSeq& seq, const Params& p);
  bool csi_ansi_modes(const CsiSeq& seq, const Params& p);
  bool csi_dec_modes(const CsiSeq& seq, const Params& p);
  bool csi_erase_display(const CsiSeq& seq, const Params& p);
  bool csi_tab_clear(const CsiSeq& seq, const Params& p);
  bool csi_top_bottom_margins(const CsiSeq& seq, const Params& p);
  bool csi_left_right_margins_or_save(const CsiSeq& seq, const Params& p);
  bool csi_restore_cursor(const CsiSeq& seq, const Params& p);
  bool csi_repeat(const CsiSeq& seq, const Params& p);
  bool csi_cursor_motion(const CsiSeq& seq, const Params& p);
  bool csi_vertical_motion(const CsiSeq& seq, const Params& p);
  bool csi_line_edit(const CsiSeq& seq, const Params& p);
  bool csi_dsr(const CsiSeq& seq, const Params& p);
  bool csi_dec_dsr(const CsiSeq& seq, const Params& p);
  bool csi_kitty(const CsiSeq& seq, const Params& p);
  bool csi_swallow(const CsiSeq& seq, const Params& p);
  bool csi_xtsave(const CsiSeq& seq, const Params& p);
  bool csi_xtrestore(const CsiSeq& seq, const Params& p);
  bool csi_tab_reset(const CsiSeq& seq, const Params& p);
  bool csi_modify_other_keys(const CsiSeq& seq, const Params& p);
  bool csi_modify_other_keys_reset(const CsiSeq& seq, const Params& p);
  bool csi_decrqm(const CsiSeq& seq, const Params& p);
  bool csi_soft_reset(const CsiSeq& seq, const Params& p);
  bool csi_protection(const CsiSeq& seq, const Params& p);

  void clamp_cursor();
  void full_reset(std::string_view raw);
  void soft_reset(std::string_view raw);
  void alignment_test();
  void save_cursor();
  void restore_cursor();
  void place_cursor(int row, int col, bool pending_wrap);
  void switch_screen(bool alternate, bool clear);
  void reply_size(int which);
  void reply_cursor_position(bool dec);
  void reply_mode(std::uint16_t n, bool dec);
  void dec_mode(std::uint16_t n, bool on);
  void dec_mode(Mode m, bool on) { dec_mode(mode_info(m).number, on); }
  void kitty(const CsiSeq& seq, const Params& p);

  // ---- sgr.cpp ----
  void sgr(const CsiSeq& seq);

  // ---- emulator.cpp ----
  void append_screen_text(std::string& text) const;
};

}  // namespace zc::vt
