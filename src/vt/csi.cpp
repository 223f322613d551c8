// Controls, escape sequences and control sequences (CSI). A CSI is looked up in one flat table by
// its leader, intermediate and final byte; what has no entry, and what a handler lets through,
// goes to libvterm as it came.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "base/split.hpp"
#include "base/utf8.hpp"
#include "vt/emulator_impl.hpp"
#include "vt/seq.hpp"
#include "vt/text.hpp"

namespace zc::vt {

Params parse_params(std::string_view s) {
  Params p;
  if (s.empty()) return p;
  for (const std::string_view field : base::Split(s, ';')) {
    if (p.n == 32) break;
    // The number before any ':' (sub-parameters are read by the handlers that have them).
    int v = 0;
    for (const char c : field) {
      if (c == ':') break;
      if (c >= '0' && c <= '9') v = std::min(v * 10 + (c - '0'), 1 << 20);
    }
    p.v[static_cast<std::size_t>(p.n++)] = v;
  }
  return p;
}

int parse_int(std::string_view s, int def) {
  int v = 0;
  if (s.empty() || s.size() > 9) return def;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    v = v * 10 + (c - '0');
  }
  return v;
}

namespace {

using Impl = Emulator::Impl;

struct CsiRoute {
  char leader;        // 0 or one of < = > ?
  char intermediate;  // 0 or one byte 0x20..0x2F
  char final;
  Impl::CsiHandler handler;
};

// Every CSI the emulator does more with than pass to libvterm.
constexpr CsiRoute kCsiRoutes[] = {
    {0, 0, 'm', &Impl::csi_sgr},
    {0, 0, 'c', &Impl::csi_da1},
    {0, 0, 't', &Impl::csi_window},
    {0, 0, 'h', &Impl::csi_ansi_modes},
    {0, 0, 'l', &Impl::csi_ansi_modes},
    {0, 0, 'J', &Impl::csi_erase_display},
    {0, 0, 'g', &Impl::csi_tab_clear},
    {0, 0, 'r', &Impl::csi_top_bottom_margins},
    {0, 0, 's', &Impl::csi_left_right_margins_or_save},
    {0, 0, 'u', &Impl::csi_restore_cursor},
    {0, 0, 'b', &Impl::csi_repeat},
    {0, 0, 'A', &Impl::csi_vertical_motion},
    {0, 0, 'B', &Impl::csi_vertical_motion},
    {0, 0, 'C', &Impl::csi_cursor_motion},
    {0, 0, 'D', &Impl::csi_cursor_motion},
    {0, 0, 'E', &Impl::csi_vertical_motion},
    {0, 0, 'F', &Impl::csi_vertical_motion},
    {0, 0, 'L', &Impl::csi_line_edit},
    {0, 0, 'M', &Impl::csi_line_edit},
    {0, 0, 'G', &Impl::csi_cursor_motion},
    {0, 0, 'H', &Impl::csi_cursor_motion},
    {0, 0, 'I', &Impl::csi_cursor_motion},
    {0, 0, 'Z', &Impl::csi_cursor_motion},
    {0, 0, 'a', &Impl::csi_cursor_motion},
    {0, 0, 'd', &Impl::csi_cursor_motion},
    {0, 0, 'e', &Impl::csi_cursor_motion},
    {0, 0, 'f', &Impl::csi_cursor_motion},
    {0, 0, '`', &Impl::csi_cursor_motion},
    {0, 0, '@', &Impl::csi_cursor_motion},
    {0, 0, 'P', &Impl::csi_cursor_motion},
    {0, 0, 'X', &Impl::csi_cursor_motion},
    {0, 0, 'K', &Impl::csi_cursor_motion},
    {0, 0, 'n', &Impl::csi_dsr},
    {'?', 0, 'h', &Impl::csi_dec_modes},
    {'?', 0, 'l', &Impl::csi_dec_modes},
    {'?', 0, 'n', &Impl::csi_dec_dsr},
    {'?', 0, 'u', &Impl::csi_kitty},
    {'?', 0, 'm', &Impl::csi_swallow},
    {'?', 0, 's', &Impl::csi_xtsave},
    {'?', 0, 'r', &Impl::csi_xtrestore},
    {'?', 0, 'W', &Impl::csi_tab_reset},
    {'>', 0, 'c', &Impl::csi_da2},
    {'>', 0, 'q', &Impl::csi_xtversion},
    {'>', 0, 'm', &Impl::csi_modify_other_keys},
    {'>', 0, 'n', &Impl::csi_modify_other_keys_reset},
    {'>', 0, 'u', &Impl::csi_kitty},
    {'=', 0, 'c', &Impl::csi_da3},
    {'=', 0, 'u', &Impl::csi_kitty},
    {'<', 0, 'u', &Impl::csi_kitty},
    {0, '$', 'p', &Impl::csi_decrqm},
    {'?', '$', 'p', &Impl::csi_decrqm},
    {'>', '$', 'p', &Impl::csi_decrqm},
    {'=', '$', 'p', &Impl::csi_decrqm},
    {'<', '$', 'p', &Impl::csi_decrqm},
    {0, '!', 'p', &Impl::csi_soft_reset},
    {0, '"', 'q', &Impl::csi_protection},
};
static_assert(std::size(kCsiRoutes) < 255);

constexpr std::size_t kLeaders = 5, kIntermediates = 17, kFinals = 64;

constexpr std::size_t leader_slot(char c) {
  switch (c) {
    case 0: return 0;
    case '<': return 1;
    case '=': return 2;
    case '>': return 3;
    case '?': return 4;
    default: return kLeaders;
  }
}

// The table's index of a sequence, or none (more than one intermediate, a final outside CSI's).
constexpr std::size_t route_key(char leader, std::string_view inter, char final) {
  const std::size_t l = leader_slot(leader);
  const auto f = static_cast<unsigned char>(final);
  if (l == kLeaders || inter.size() > 1 || f < 0x40 || f >= 0x40 + kFinals) return kLeaders * kIntermediates * kFinals;
  std::size_t i = 0;
  if (!inter.empty()) {
    const auto c = static_cast<unsigned char>(inter[0]);
    if (c < 0x20 || c > 0x2F) return kLeaders * kIntermediates * kFinals;
    i = 1 + (c - 0x20u);
  }
  return (l * kIntermediates + i) * kFinals + (f - 0x40u);
}

// Position in kCsiRoutes + 1 for every key; 0 = no entry.
constexpr auto kRouteIndex = [] {
  std::array<std::uint8_t, kLeaders * kIntermediates * kFinals> index{};
  for (std::size_t r = 0; r < std::size(kCsiRoutes); ++r) {
    const CsiRoute& route = kCsiRoutes[r];
    const char inter[1] = {route.intermediate};
    index[route_key(route.leader, std::string_view(inter, route.intermediate ? 1 : 0), route.final)] =
        static_cast<std::uint8_t>(r + 1);
  }
  return index;
}();

}  // namespace

void Emulator::Impl::csi(const CsiSeq& seq) {
  rep_before = rep_ok;
  rep_ok = false;
  if (seq.leader == 0 && seq.intermediates.empty() &&
      std::string_view("ABCDEFGHILMZ`adefrsu").find(seq.final) != std::string_view::npos)
    glyph_open = false;
  if (seq.leader == 0 && seq.intermediates.empty() &&
      std::string_view("@ABCDEFGHIJKLMPSTXZ`abdefrsu").find(seq.final) != std::string_view::npos)
    margin_wrap = false;
  const Params p = parse_params(seq.params);
  const std::size_t key = route_key(seq.leader, seq.intermediates, seq.final);
  if (key < kRouteIndex.size()) {
    if (const std::uint8_t r = kRouteIndex[key]) {
      if (!(this->*kCsiRoutes[r - 1].handler)(seq, p)) return;
    }
  }
  forward(seq.raw);
}

// ---- controls and escape sequences ----

void Emulator::Impl::control(char c) {
  rep_ok = false;
  if (c >= 0x08 && c <= 0x0D) {
    glyph_open = false;
    if (shadow.mode(Mode::left_right_margins)) {
      margin_control(c);
      return;
    }
  }
  if (c == 0x0E) shadow.gl = 1;
  if (c == 0x0F) shadow.gl = 0;
  forward(std::string_view(&c, 1));
}

void Emulator::Impl::escape(std::string_view raw, std::string_view inter, char final) {
  rep_ok = false;
  margin_wrap = margin_wrap && !inter.empty() && inter[0] >= '(' && inter[0] <= '+';
  if (inter.empty() ? (final == '8' || final == 'D' || final == 'E' || final == 'M' || final == 'c') : inter == "#")
    glyph_open = false;
  if (inter.empty()) {
    switch (final) {
      case 'c': full_reset(raw); return;
      case '7': save_cursor(); return;
      case '8': restore_cursor(); return;
      case 'H': {
        const int col = store.cursor().col;
        if (col >= 0 && col < static_cast<int>(shadow.tabs.size())) shadow.tabs[static_cast<std::size_t>(col)] = true;
        break;
      }
      case 'Z': effects.replies += "\x1b[?62;22c"; return;
      case 'D': case 'E': case 'M':
        // Outside the left and right margins an index at the margin only moves within the screen.
        if (shadow.mode(Mode::left_right_margins)) {
          if (outside_margins_at(final == 'M' ? shadow.scroll_top : shadow.scroll_bottom)) {
            store.cancel_pending_wrap();
            VTermPos pos;
            vterm_state_get_cursorpos(state, &pos);
            set_column(pos.col);
            if (final == 'E') margin_control('\r');
            return;
          }
          if (final == 'E') {
            forward("\x1b" "D");
            margin_control('\r');
            return;
          }
        }
        break;
      case 'n': shadow.gl = 2; break;
      case 'o': shadow.gl = 3; break;
      case '~': shadow.gr = 1; break;
      case '}': shadow.gr = 2; break;
      case '|': shadow.gr = 3; break;
      case '=': shadow.set_mode(Mode::application_keypad, true); break;
      case '>': shadow.set_mode(Mode::application_keypad, false); break;
      case '\\': return;
      case 'N': case 'O':
        single_shift = true;
        single_shift_slot = final == 'N' ? 2 : 3;
        return;
      default: break;
    }
  } else if (inter == "#" && final == '8') {
    alignment_test();
    return;
  } else if (final == '[' || final == ']' || final == 'P' || final == 'X' || final == '^' || final == '_') {
    return;  // libvterm would open a sequence or string here that we do not know about
  } else if (inter.size() == 1 && inter[0] >= '(' && inter[0] <= '+') {
    const std::size_t slot = static_cast<std::size_t>(inter[0] - '(');
    shadow.g[slot] = final == '0' ? 1 : final == 'A' ? 2 : 0;
  }
  forward(raw);
}

// ---- CSI handlers ----

bool Emulator::Impl::csi_sgr(const CsiSeq& seq, const Params&) {
  sgr(seq);
  return false;
}

bool Emulator::Impl::csi_da1(const CsiSeq&, const Params& p) {
  if (p.raw(0) == 0) effects.replies += "\x1b[?62;22c";
  return false;
}

bool Emulator::Impl::csi_da2(const CsiSeq&, const Params& p) {
  if (p.raw(0) == 0) effects.replies += "\x1b[>1;10;0c";
  return false;
}

bool Emulator::Impl::csi_da3(const CsiSeq&, const Params& p) {
  if (p.raw(0) == 0) effects.replies += "\x1bP!|00000000\x1b\\";
  return false;
}

bool Emulator::Impl::csi_xtversion(const CsiSeq&, const Params& p) {
  if (p.raw(0) == 0) {
    effects.replies += "\x1bP>|";
    effects.replies += identity.empty() ? std::string(kDefaultIdentity) : identity;
    effects.replies += "\x1b\\";
  }
  return false;
}

// XTWINOPS: size reports and the title stack.
bool Emulator::Impl::csi_window(const CsiSeq&, const Params& p) {
  switch (p.raw(0)) {
    case 14: case 16: case 18: reply_size(p.raw(0)); break;
    case 22:
      if (p.raw(1) == 0 || p.raw(1) == 2) {
        if (shadow.title_stack.size() >= 10) shadow.title_stack.erase(shadow.title_stack.begin());
        shadow.title_stack.push_back(shadow.title);
      }
      break;
    case 23:
      if ((p.raw(1) == 0 || p.raw(1) == 2) && !shadow.title_stack.empty()) {
        shadow.title = std::move(shadow.title_stack.back());
        shadow.title_stack.pop_back();
        effects.title_changed = true;
      }
      break;
    default: break;
  }
  return false;
}

bool Emulator::Impl::csi_ansi_modes(const CsiSeq& seq, const Params& p) {
  const bool on = seq.final == 'h';
  for (int i = 0; i < p.n; ++i) shadow.set_mode(static_cast<std::uint16_t>(p.raw(i)), false, on);
  return true;
}

bool Emulator::Impl::csi_dec_modes(const CsiSeq& seq, const Params& p) {
  const bool on = seq.final == 'h';
  for (int i = 0; i < p.n; ++i) dec_mode(static_cast<std::uint16_t>(p.raw(i)), on);
  return false;
}

bool Emulator::Impl::csi_erase_display(const CsiSeq&, const Params& p) {
  if (p.raw(0) != 3) return true;
  store.clear_history();
  return false;
}

bool Emulator::Impl::csi_tab_clear(const CsiSeq&, const Params& p) {
  if (p.raw(0) == 3) {
    std::fill(shadow.tabs.begin(), shadow.tabs.end(), false);
  } else if (p.raw(0) == 0) {
    const int col = store.cursor().col;
    if (col >= 0 && col < static_cast<int>(shadow.tabs.size())) shadow.tabs[static_cast<std::size_t>(col)] = false;
  }
  return true;
}

// DECSTBM. A region of less than two rows is no region: xterm ignores the request.
bool Emulator::Impl::csi_top_bottom_margins(const CsiSeq&, const Params& p) {
  const int top = std::clamp(p.get(0, 1) - 1, 0, store.rows() - 1);
  const int bottom = std::clamp(p.get(1, store.rows()) - 1, 0, store.rows() - 1);
  if (bottom <= top) return false;
  shadow.scroll_top = top;
  shadow.scroll_bottom = bottom;
  store.cancel_pending_wrap();
  return true;
}

// DECSLRM while left-right margin mode is on, a cursor save (SCOSC) otherwise.
bool Emulator::Impl::csi_left_right_margins_or_save(const CsiSeq&, const Params& p) {
  if (!shadow.mode(Mode::left_right_margins)) {
    save_cursor();
    return false;
  }
  shadow.scroll_left = std::clamp(p.get(0, 1) - 1, 0, store.cols() - 1);
  shadow.scroll_right = std::clamp(p.get(1, store.cols()) - 1, 0, store.cols() - 1);
  return true;
}

// SCORC.
bool Emulator::Impl::csi_restore_cursor(const CsiSeq& seq, const Params&) {
  if (!seq.params.empty()) return true;
  restore_cursor();
  return false;
}

// REP: only right after a graphic character.
bool Emulator::Impl::csi_repeat(const CsiSeq&, const Params& p) {
  if (rep_before) repeat(p.get(0, 1));
  return false;
}

// With left and right margins on, CUF and CUB stop at the margin when the cursor starts on its
// side of it, else at the screen's edge (xterm); libvterm stops only at the screen's edges.
bool Emulator::Impl::csi_cursor_motion(const CsiSeq& seq, const Params& p) {
  store.cancel_pending_wrap();
  if ((seq.final == 'C' || seq.final == 'D') && shadow.mode(Mode::left_right_margins)) {
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    const int n = p.get(0, 1), left = shadow.scroll_left, right = shadow.scroll_right;
    if (seq.final == 'C') set_column(std::min(pos.col + n, pos.col <= right ? right : store.cols() - 1));
    else set_column(std::max(pos.col - n, pos.col >= left ? left : 0));
    return false;
  }
  return true;
}

// CUU, CUD, CPL and CNL stop at the scrolling margin when the cursor starts on its side of it
// (libvterm stops only at the screen's edge); CNL and CPL end where a carriage return would.
bool Emulator::Impl::csi_vertical_motion(const CsiSeq& seq, const Params& p) {
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  const int top = shadow.scroll_top, bottom = shadow.scroll_bottom, n = p.get(0, 1);
  const char f = seq.final;
  int row = pos.row;
  if (f == 'A' || f == 'F') row = std::max(row - n, row >= top ? top : 0);
  else row = std::min(row + n, row <= bottom ? bottom : store.rows() - 1);
  store.cancel_pending_wrap();
  const int base = shadow.mode(Mode::origin) ? top : 0;
  std::string fix = "\x1b[" + std::to_string(row - base + 1) + "d";
  if (f == 'E' || f == 'F') {
    const bool lr = shadow.mode(Mode::left_right_margins) && pos.col >= shadow.scroll_left;
    fix += "\x1b[" + std::to_string((lr ? shadow.scroll_left : 0) + 1) + "G";
  }
  forward(fix);
  return false;
}

// IL and DL inside the margins leave the cursor at the left margin (libvterm leaves it alone).
bool Emulator::Impl::csi_line_edit(const CsiSeq& seq, const Params&) {
  forward(seq.raw);
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  const bool lr = shadow.mode(Mode::left_right_margins);
  if (pos.row < shadow.scroll_top || pos.row > shadow.scroll_bottom) return false;
  if (lr && (pos.col < shadow.scroll_left || pos.col > shadow.scroll_right)) return false;
  store.cancel_pending_wrap();
  forward("\x1b[" + std::to_string((lr ? shadow.scroll_left : 0) + 1) + "G");
  return false;
}

// CPR and DECXCPR: in origin mode the position counts from the margins, as xterm reports it
// (libvterm counts from the screen's corner).
void Emulator::Impl::reply_cursor_position(bool dec) {
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  int row = pos.row, col = pos.col;
  if (shadow.mode(Mode::origin)) {
    row -= shadow.scroll_top;
    if (shadow.mode(Mode::left_right_margins)) col -= shadow.scroll_left;
  }
  effects.replies += dec ? "\x1b[?" : "\x1b[";
  effects.replies += std::to_string(std::max(row, 0) + 1) + ";" + std::to_string(std::max(col, 0) + 1) + "R";
}

bool Emulator::Impl::csi_dsr(const CsiSeq&, const Params& p) {
  if (p.raw(0) != 6) return true;
  reply_cursor_position(false);
  return false;
}

bool Emulator::Impl::csi_dec_dsr(const CsiSeq&, const Params& p) {
  if (p.raw(0) == 6) {
    reply_cursor_position(true);
    return false;
  }
  if (p.raw(0) != 996) return true;
  effects.replies += dark ? "\x1b[?997;1n" : "\x1b[?997;2n";
  return false;
}

bool Emulator::Impl::csi_kitty(const CsiSeq& seq, const Params& p) {
  kitty(seq, p);
  return false;
}

bool Emulator::Impl::csi_swallow(const CsiSeq&, const Params&) { return false; }

bool Emulator::Impl::csi_xtsave(const CsiSeq&, const Params& p) {
  for (int i = 0; i < p.n; ++i) {
    const auto n = static_cast<std::uint16_t>(p.raw(i));
    shadow.save_mode(n, shadow.mode(n, true));
  }
  return false;
}

bool Emulator::Impl::csi_xtrestore(const CsiSeq&, const Params& p) {
  for (int i = 0; i < p.n; ++i) {
    const auto n = static_cast<std::uint16_t>(p.raw(i));
    if (const auto saved = shadow.saved_mode(n)) dec_mode(n, *saved);
  }
  return false;
}

bool Emulator::Impl::csi_tab_reset(const CsiSeq&, const Params& p) {
  if (p.raw(0) == 5) shadow.reset_tabs(store.cols());
  return true;
}

bool Emulator::Impl::csi_modify_other_keys(const CsiSeq&, const Params& p) {
  if (p.raw(0) == 4) shadow.modify_other_keys_2 = p.n >= 2 && p.raw(1) == 2;
  return false;
}

bool Emulator::Impl::csi_modify_other_keys_reset(const CsiSeq&, const Params& p) {
  if (p.raw(0) == 4) shadow.modify_other_keys_2 = false;
  return false;
}

bool Emulator::Impl::csi_decrqm(const CsiSeq& seq, const Params& p) {
  reply_mode(static_cast<std::uint16_t>(p.raw(0)), seq.leader == '?');
  return false;
}

bool Emulator::Impl::csi_soft_reset(const CsiSeq& seq, const Params&) {
  soft_reset(seq.raw);
  return false;
}

// DECSCA.
bool Emulator::Impl::csi_protection(const CsiSeq&, const Params& p) {
  shadow.protected_pen = p.raw(0) == 1;
  return true;
}

// ---- what the handlers share ----

namespace {
// The pen as libvterm takes it: faint, conceal, overline and the underline colour are kept by
// the store alone (libvterm ignores the first three and misreads the last).
std::string libvterm_sgr(Style st) {
  st.flags &= static_cast<std::uint16_t>(~(style_flag::faint | style_flag::invisible | style_flag::overline));
  st.underline_color = {};
  std::string o = "\x1b[0m";
  if (!st.is_default()) VtWriter::append_sgr(o, st);
  return o;
}
}  // namespace


// libvterm restores a saved cursor as it was, even when the screen has shrunk since.
void Emulator::Impl::clamp_cursor() {
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  const int rows = store.rows(), cols = store.cols();
  if (pos.row >= rows || pos.col >= cols || pos.row < 0 || pos.col < 0) {
    const int row = std::clamp(pos.row, 0, rows - 1), col = std::clamp(pos.col, 0, cols - 1);
    const int top = shadow.mode(Mode::origin) ? shadow.scroll_top : 0;
    std::string fix;
    seq::cursor_to(fix, std::max(row - top, 0), col);
    forward(fix);
    vterm_state_get_cursorpos(state, &pos);
  }
  // libvterm does not always report the position it ends up with.
  store.sync_cursor(std::clamp(pos.row, 0, rows - 1), std::clamp(pos.col, 0, cols - 1));
}

void Emulator::Impl::full_reset(std::string_view raw) {
  // A reset shows the normal screen, cleared; the alternate buffer keeps its text (xterm). libvterm
  // would clear whichever screen is shown and stay there.
  if (store.alternate_active()) forward("\x1b[?1047l");
  forward(raw);
  rep_ok = false;
  glyph_open = false;
  // libvterm leaves some mouse modes on across a reset.
  forward("\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b" "7");
  const int cols = store.cols(), rows = store.rows();
  shadow.reset_modes();
  shadow.clear_saved_modes();
  shadow.g = {0, 0, 0, 0};
  shadow.gl = 0;
  shadow.gr = 2;
  shadow.reset_tabs(cols);
  shadow.saved = {};
  shadow.kitty_stack = {};
  shadow.kitty_index = {0, 0};
  shadow.modify_other_keys_2 = false;
  shadow.mouse_event = MouseEvent::none;
  shadow.mouse_format = MouseFormat::x10;
  shadow.protected_pen = false;
  shadow.scroll_top = 0;
  shadow.scroll_bottom = rows - 1;
  shadow.scroll_left = 0;
  shadow.scroll_right = cols - 1;
  shadow.palette_override = {};
  shadow.fg_override.reset();
  shadow.bg_override.reset();
  shadow.cursor_override.reset();
  store.set_extra({});
  store.set_link("", "");
  store.set_semantic(Semantic::output);
  store.set_autowrap(true);
  store.cancel_pending_wrap();
}

void Emulator::Impl::soft_reset(std::string_view raw) {
  // The cursor stays where it is, a pending wrap included (xterm).
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  const bool pending = store.pending_wrap();
  forward(raw);
  // libvterm's soft reset resets no mode: spell out what a soft reset means in xterm.
  dec_mode(Mode::origin, false);
  dec_mode(Mode::cursor_visible, true);
  dec_mode(Mode::cursor_keys, false);
  dec_mode(Mode::autowrap, true);
  dec_mode(Mode::cursor_blink, false);
  dec_mode(Mode::reverse_wrap, false);
  dec_mode(Mode::left_right_margins, false);
  shadow.set_mode(Mode::insert, false);
  shadow.set_mode(Mode::application_keypad, false);
  forward("\x1b[4l\x1b>\x1b[r\x1b[m\x1b[0\"q\x1b(B\x1b)B\x1b*B\x1b+B\x0f");
  shadow.g = {0, 0, 0, 0};
  shadow.gl = 0;
  shadow.gr = 2;
  shadow.protected_pen = false;
  shadow.scroll_top = 0;
  shadow.scroll_bottom = store.rows() - 1;
  shadow.scroll_left = 0;
  shadow.scroll_right = store.cols() - 1;
  shadow.saved[static_cast<std::size_t>(screen_index())] = {};
  store.set_extra({});
  place_cursor(pos.row, pos.col, pending);
}

// DECALN: the screen filled with E in the default pen, margins reset, origin mode off, the
// cursor home; the pen stays (xterm). libvterm only writes the E's, in the current pen.
void Emulator::Impl::alignment_test() {
  const Style pen = store.full_pen();
  const ExtraPen extra = store.extra();
  const bool prot = shadow.protected_pen;
  store.set_extra({});
  shadow.set_mode(Mode::origin, false);
  shadow.scroll_top = 0;
  shadow.scroll_bottom = store.rows() - 1;
  std::string fix = "\x1b[?6l\x1b[r\x1b[0m\x1b[0\"q";
  if (shadow.mode(Mode::left_right_margins)) {
    fix += "\x1b[s";
    shadow.scroll_left = 0;
    shadow.scroll_right = store.cols() - 1;
  }
  fix += "\x1b#8\x1b[H";
  forward(fix);
  forward(libvterm_sgr(pen) + (prot ? "\x1b[1\"q" : ""));
  store.set_extra(extra);
  store.cancel_pending_wrap();
}

void Emulator::Impl::save_cursor() {
  SavedCursor& s = shadow.saved[static_cast<std::size_t>(screen_index())];
  s.present = true;
  s.col = store.cursor().col;
  s.row = store.cursor().row;
  s.extra = store.extra();
  s.pen = store.full_pen();
  s.pending_wrap = store.pending_wrap();
  s.charsets = shadow.charset_word();
  s.origin = shadow.mode(Mode::origin);
  s.protected_pen = shadow.protected_pen;
}


// A cursor restore as xterm does it, from the slot of the screen shown: position, pending wrap,
// pen, character sets, protection and origin mode come back; with nothing saved, home and
// defaults. Cursor visibility, blink and shape stay as they are. libvterm's own single slot is
// not used: it is shared by both screens and keeps no pending wrap.
void Emulator::Impl::restore_cursor() {
  const SavedCursor s = shadow.saved[static_cast<std::size_t>(screen_index())];
  shadow.set_charset_word(s.present ? s.charsets : 0x0800);
  shadow.set_mode(Mode::origin, s.present && s.origin);
  shadow.protected_pen = s.present && s.protected_pen;
  std::string fix;
  seq::mode(fix, mode_info(Mode::origin).number, true, shadow.mode(Mode::origin));
  fix += libvterm_sgr(s.present ? s.pen : Style{});
  fix += shadow.protected_pen ? "\x1b[1\"q" : "\x1b[0\"q";
  seq::charsets(fix, shadow.g, shadow.gl, shadow.gr, seq::Charsets::every);
  forward(fix);
  store.set_extra(s.present ? s.extra : ExtraPen{});
  place_cursor(s.present ? s.row : 0, s.present ? s.col : 0, s.present && s.pending_wrap);
}

// Puts libvterm's cursor at a screen position (clamped to the screen), honouring origin mode;
// a pending wrap is rebuilt by printing the glyph under the cursor again, unseen.
void Emulator::Impl::place_cursor(int row, int col, bool pending_wrap) {
  glyph_open = false;
  const int rows = store.rows(), cols = store.cols();
  row = std::clamp(row, 0, rows - 1);
  col = std::clamp(col, 0, cols - 1);
  const bool origin = shadow.mode(Mode::origin), lr = origin && shadow.mode(Mode::left_right_margins);
  auto cup = [&](std::string& o, int x) {
    seq::cursor_to(o, std::max(origin ? row - shadow.scroll_top : row, 0), std::max(lr ? x - shadow.scroll_left : x, 0));
  };
  std::string fix;
  if (pending_wrap && col == cols - 1 && shadow.mode(Mode::autowrap)) {
    const Row& r = store.active().at(row);
    int x = col;
    if (x > 0 && r.cells[static_cast<std::size_t>(x)].wide() == Wide::spacer_tail) --x;
    {
      cup(fix, x);
      // A stand-in of the cell's width, printed through UTF-8 so no character set maps it (the
      // cell may hold a cluster wider than its first character).
      base::append_utf8(fix, r.cells[static_cast<std::size_t>(x)].wide() == Wide::wide ? U'\u3000' : U'\u00A0');
      store.muted = true;
      forward(fix);
      store.muted = false;
      clamp_cursor();
      return;
    }
  }
  cup(fix, col);
  forward(fix);
  clamp_cursor();
}

// libvterm's own switch (1047) clears the alternate screen on the way in; unless a clear is
// wanted, the store does not hear that erase.
void Emulator::Impl::switch_screen(bool alternate, bool clear) {
  store.muted = alternate && !clear;
  forward(alternate ? "\x1b[?1047h" : "\x1b[?1047l");
  store.muted = false;
  store.touch();
}

void Emulator::Impl::reply_size(int which) {
  const int rows = store.rows(), cols = store.cols();
  char buf[96];
  switch (which) {
    case 14:
      std::snprintf(buf, sizeof buf, "\x1b[4;%llu;%llut",
                    static_cast<unsigned long long>(rows) * cell.height, static_cast<unsigned long long>(cols) * cell.width);
      break;
    case 16: std::snprintf(buf, sizeof buf, "\x1b[6;%u;%ut", cell.height, cell.width); break;
    case 18: std::snprintf(buf, sizeof buf, "\x1b[8;%d;%dt", rows, cols); break;
    case 48:
      std::snprintf(buf, sizeof buf, "\x1b[48;%d;%d;%llu;%llut", rows, cols,
                    static_cast<unsigned long long>(rows) * cell.height, static_cast<unsigned long long>(cols) * cell.width);
      break;
    default: return;
  }
  effects.replies += buf;
}

void Emulator::Impl::reply_mode(std::uint16_t n, bool dec) {
  int value = 0;
  if (Shadow::known_mode(n, dec)) value = shadow.mode(n, dec) ? 1 : 2;
  char buf[48];
  std::snprintf(buf, sizeof buf, dec ? "\x1b[?%u;%d$y" : "\x1b[%u;%d$y", static_cast<unsigned>(n), value);
  effects.replies += buf;
}

void Emulator::Impl::kitty(const CsiSeq& seq, const Params& p) {
  const auto s = static_cast<std::size_t>(screen_index());
  auto& stack = shadow.kitty_stack[s];
  auto& idx = shadow.kitty_index[s];
  switch (seq.leader) {
    case '?': effects.replies += "\x1b[?" + std::to_string(stack[idx]) + "u"; break;
    case '>':
      idx = static_cast<std::uint8_t>((idx + 1) % 8);
      stack[idx] = static_cast<std::uint8_t>(p.raw(0) & 31);
      break;
    case '<': {
      const int n = p.get(0, 1);
      if (n >= 8) {
        stack = {};
        idx = 0;
      } else {
        for (int i = 0; i < n; ++i) {
          stack[idx] = 0;
          idx = static_cast<std::uint8_t>((idx + 7) % 8);
        }
      }
      break;
    }
    case '=': {
      const auto flags = static_cast<std::uint8_t>(p.raw(0) & 31);
      auto& top = stack[idx];
      switch (p.get(1, 1)) {
        case 1: top = flags; break;
        case 2: top = static_cast<std::uint8_t>(top | flags); break;
        case 3: top = static_cast<std::uint8_t>(top & ~flags); break;
        default: break;
      }
      break;
    }
    default: break;
  }
}

namespace {

MouseEvent mouse_event_of(Mode m) {
  switch (m) {
    case Mode::mouse_x10: return MouseEvent::x10;
    case Mode::mouse_normal: return MouseEvent::normal;
    case Mode::mouse_button: return MouseEvent::button;
    default: return MouseEvent::any;
  }
}

MouseFormat mouse_format_of(Mode m) {
  switch (m) {
    case Mode::mouse_utf8: return MouseFormat::utf8;
    case Mode::mouse_sgr: return MouseFormat::sgr;
    case Mode::mouse_urxvt: return MouseFormat::urxvt;
    default: return MouseFormat::sgr_pixels;
  }
}

// Of several modes that each pick one value, the last set wins; resetting it falls back to `none`
// unless another one has been set since.
template <class T>
void switch_one_of(T& current, T value, bool on, T none) {
  if (on) current = value;
  else if (current == value) current = none;
}

}  // namespace

// One DEC private mode set or reset, translated for libvterm where it needs help.
void Emulator::Impl::dec_mode(std::uint16_t n, bool on) {
  char buf[32];
  auto send = [&](std::uint16_t number) {
    std::snprintf(buf, sizeof buf, "\x1b[?%u%c", static_cast<unsigned>(number), on ? 'h' : 'l');
    forward(buf);
  };
  const std::optional<Mode> m = find_mode(n, true);
  if (!m) {
    shadow.set_mode(n, true, on);
    send(n);
    return;
  }
  const bool was = shadow.mode(*m);
  switch (*m) {
    case Mode::alt_screen:
    case Mode::alt_screen_clear:
    case Mode::alt_screen_save_cursor: {
      // 47 and 1047 switch without clearing; leaving 1047 clears the alternate screen first;
      // 1049 saves the cursor and shows a cleared alternate screen (even when it is shown
      // already), and leaving it restores the cursor (even when the normal screen is shown).
      shadow.set_mode(*m, on);
      const bool alt = store.alternate_active(), with_cursor = *m == Mode::alt_screen_save_cursor;
      if (with_cursor && on) save_cursor();
      if (on && !alt) switch_screen(true, with_cursor);
      else if (on && with_cursor) forward("\x1b[2J");
      if (!on && alt) {
        if (*m == Mode::alt_screen_clear) forward("\x1b[2J");
        switch_screen(false, false);
      }
      if (with_cursor && !on) restore_cursor();
      return;
    }
    case Mode::save_cursor:
      shadow.set_mode(*m, on);
      if (on) save_cursor();
      else restore_cursor();
      return;
    case Mode::autowrap: store.set_autowrap(on); break;
    case Mode::mouse_x10: case Mode::mouse_normal: case Mode::mouse_button: case Mode::mouse_any:
      switch_one_of(shadow.mouse_event, mouse_event_of(*m), on, MouseEvent::none);
      break;
    case Mode::mouse_utf8: case Mode::mouse_sgr: case Mode::mouse_urxvt: case Mode::mouse_sgr_pixels:
      switch_one_of(shadow.mouse_format, mouse_format_of(*m), on, MouseFormat::x10);
      break;
    case Mode::reverse_video: case Mode::column_132: case Mode::origin: store.cancel_pending_wrap(); break;
    default: break;
  }
  shadow.set_mode(*m, on);
  if (*m == Mode::in_band_resize && on && !was) reply_size(48);
  if (*m == Mode::column_132) {
    // A column-mode switch clears the screen and resets the margins, even though the width stays.
    shadow.scroll_top = 0;
    shadow.scroll_bottom = store.rows() - 1;
  }
  send(n);
}

}  // namespace zc::vt
