// A new emulator from snapshot data. Cells, history, styles and links go straight into the new
// screen store; libvterm's own hidden state (tab stops, modes, margins, charsets, saved cursor,
// pen, origin mode, cursor and pending wrap) is then aligned by a generated script that libvterm
// reads with the store's cells muted and its replies dropped. The shadow is set from the records,
// and the continuation is fed last, as output.
#include <algorithm>
#include <functional>

#include "vt/screen_store.hpp"
#include "vt/seq.hpp"
#include "vt/shadow.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"
#include "vt/text.hpp"

namespace zc::vt::snapshot {

namespace {

constexpr std::uint64_t kMaxCells = 4194304;

bool mode_on(const Header& h, Mode m) {
  const int b = mode_bit(m);
  return b >= 0 && ((h.modes >> b) & 1);
}

// The pen as libvterm takes it: faint, conceal, overline and the underline colour are ours alone
// (libvterm ignores the first three and misreads the last).
std::string sgr(const Style& st) {
  Style base = st;
  base.flags &= static_cast<std::uint16_t>(~(style_flag::faint | style_flag::invisible | style_flag::overline));
  base.underline_color = {};
  std::string o = "\x1b[0m";
  if (!base.is_default()) VtWriter::append_sgr(o, base);
  return o;
}

ExtraPen extra_of(const Style& st) {
  ExtraPen x;
  x.faint = st.flags & style_flag::faint;
  x.invisible = st.flags & style_flag::invisible;
  x.overline = st.flags & style_flag::overline;
  x.underline_color = st.underline_color;
  return x;
}

// Copies page rows into store rows, interning the page's styles and links in the store.
class RowWriter {
 public:
  explicit RowWriter(ScreenStore& st) : st_(st) {}

  // The page's styles and links in the store, looked up by page id for every cell.
  void begin(const Page& p) {
    page_ = &p;
    styles_.assign(p.styles.size(), 0);
    for (std::size_t i = 1; i < p.styles.size(); ++i)
      if (!p.styles[i].is_default()) styles_[i] = st_.intern_style(p.styles[i]);
    links_.assign(p.links.size(), 0);
    for (std::size_t i = 1; i < p.links.size(); ++i)
      if (!p.links[i].uri.empty()) links_[i] = st_.intern_link(p.links[i]);
  }

  // The store's ids of a page's styles and links, by page-local id.
  void page_ids(const Page& p, std::vector<std::uint16_t>& styles, std::vector<std::uint16_t>& links) {
    for (std::size_t i = 1; i < p.styles.size() && i < styles.size(); ++i)
      if (!p.styles[i].is_default()) styles[i] = st_.intern_style(p.styles[i]);
    for (std::size_t i = 1; i < p.links.size() && i < links.size(); ++i)
      if (!p.links[i].uri.empty()) links[i] = st_.intern_link(p.links[i]);
  }
  std::uint16_t background(std::uint64_t w, std::uint16_t style) { return bg_style(w, style); }

  // `width` is the row's cell count in the store: the terminal's columns for a screen row, the
  // stored cells for a history row.
  Row convert(const PageRow& pr, std::size_t width) {
    Row r;
    r.cells.resize(width);
    r.wrap = pr.wrap;
    r.wrap_continuation = pr.wrap_continuation;
    r.semantic_prompt = pr.semantic_prompt;
    const std::size_t n = std::min(width, pr.cells.size());
    const std::uint16_t* styles = styles_.data();
    const std::size_t nstyles = styles_.size();
    Cell* out = r.cells.data();
    constexpr std::uint64_t kPlain = cell::codepoint_mask | cell::style_mask;  // code point and style only
    for (std::size_t x = 0; x < n; ++x) {
      const std::uint64_t w = pr.cells[x];
      if (w == 0) continue;
      if ((w & ~kPlain) == 0) {
        const std::uint16_t sid = cell::style(w);
        std::uint32_t cp = cell::codepoint(w);
        if (cp == cell::placeholder) cp = 0xFFFD;
        out[x].bits = cp;
        out[x].style = sid < nstyles ? styles[sid] : 0;
        continue;
      }
      const std::uint64_t tag = cell::tag(w);
      const std::uint16_t sid = cell::style(w);
      Cell& c = out[x];
      c.style = sid < nstyles ? styles[sid] : 0;
      c.link = (w & cell::hyperlink_bit) ? link_id(cell::link_field(w)) : 0;
      // The word's code point, wide, protected and semantic bits land in the cell's own order.
      std::uint32_t cp = 0;
      if (tag <= cell::tag_grapheme) {
        cp = cell::codepoint(w);
        if (cp == cell::placeholder) cp = 0xFFFD;
      } else {
        c.style = bg_style(w, c.style);
      }
      c.bits = cell::store_bits(w, cp);
      if (tag == cell::tag_grapheme)
        for (const auto& g : pr.graphemes)
          if (g.first == x && !g.second.empty()) {
            c.bits |= Cell::grapheme_bit;
            r.graphemes.push_back(Grapheme{static_cast<std::uint16_t>(x), g.second});
          }
    }
    return r;
  }

 private:
  std::uint16_t link_id(std::uint16_t id) const { return id < links_.size() ? links_[id] : 0; }
  // A background-only cell is a blank in a style with that background.
  std::uint16_t bg_style(std::uint64_t w, std::uint16_t style) {
    Style s = style ? st_.style(style) : Style{};
    if (cell::tag(w) == cell::tag_bg_palette) {
      s.bg = {StyleColor::Tag::palette, static_cast<std::uint8_t>(w >> cell::bg_red_shift), {}};
    } else {
      s.bg = {StyleColor::Tag::rgb, 0,
              {static_cast<std::uint8_t>(w >> cell::bg_red_shift), static_cast<std::uint8_t>(w >> cell::bg_green_shift),
               static_cast<std::uint8_t>(w >> cell::bg_blue_shift)}};
    }
    return st_.intern_style(s);
  }

  ScreenStore& st_;
  const Page* page_ = nullptr;
  std::vector<std::uint16_t> styles_, links_;
};

// Puts older rows above the history while they fit under the limit, newest first; the store
// recounts its bytes once at the end.
struct HistoryFill {
  ScreenStore& st;
  std::uint64_t limit;
  std::uint64_t bytes = 0;
  bool room = true;
  bool add(const Row& row) {
    if (!room) return false;
    PackedRow packed = PackedRow::pack(row);
    const std::uint64_t b = packed.bytes();
    if (bytes + b > limit) return room = false;
    bytes += b;
    st.history_mut().push_front(std::move(packed));
    return true;
  }
};

// Fills a grid with the screen's active area; for the primary screen the rows above it become the
// newest history rows.
void place_screen(HistoryFill* fill, RowWriter& rw, Grid& grid, const Screen& sc, int cols, int rows) {
  std::size_t total = 0;
  for (const auto& p : sc.pages) total += p.rows.size();
  const std::size_t first_active = total - static_cast<std::size_t>(rows);
  std::size_t i = 0;
  for (const auto& p : sc.pages) {
    rw.begin(p);
    for (const auto& pr : p.rows) {
      if (i >= first_active) grid.at(static_cast<int>(i - first_active)) = rw.convert(pr, static_cast<std::size_t>(cols));
      ++i;
    }
  }
  if (!fill || first_active == 0) return;
  // Newest first, upwards.
  std::vector<std::pair<const Page*, std::size_t>> above;
  i = 0;
  for (const auto& p : sc.pages)
    for (std::size_t y = 0; y < p.rows.size(); ++y, ++i)
      if (i < first_active) above.emplace_back(&p, y);
  for (auto it = above.rbegin(); it != above.rend() && fill->room; ++it) {
    rw.begin(*it->first);
    const PageRow& pr = it->first->rows[it->second];
    fill->add(rw.convert(pr, pr.cells.size()));
  }
}

// A history page (rows top to bottom) above what the history holds, bottom row first.
bool prepend_page(HistoryFill& fill, RowWriter& rw, const Page& p) {
  rw.begin(p);
  for (auto it = p.rows.rbegin(); it != p.rows.rend(); ++it)
    if (!fill.add(rw.convert(*it, it->cells.size()))) return false;
  return true;
}

// History pages decoded straight into store rows: the page's styles and links are interned once,
// then its rows go above the history bottom row first while they fit.
class StoreTarget final : public Decoder::RowTarget {
 public:
  StoreTarget(HistoryFill& fill, RowWriter& rw) : fill_(fill), rw_(rw) {}

  void tables(std::uint16_t key, const Page& p, std::vector<std::uint16_t>& styles,
              std::vector<std::uint16_t>& links) override {
    // The alternate screen keeps no history: its pages are still read, nothing of them interned.
    key_ = key;
    if (key != 0) return;
    rw_.page_ids(p, styles, links);
  }
  std::uint16_t background(std::uint64_t word, std::uint16_t style) override {
    return key_ == 0 ? rw_.background(word, style) : 0;
  }
  bool take(std::uint16_t key, std::vector<Row>& rows) override {
    if (key != 0) return false;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      if (!fill_.add(std::move(*it))) return false;
    return true;
  }

 private:
  HistoryFill& fill_;
  RowWriter& rw_;
  std::uint16_t key_ = 0;
};

// The page row that holds the cursor's row on a screen of `rows` rows; none when the pages hold
// fewer rows than the screen.
const PageRow* cursor_page_row(const Screen& sc, int rows) {
  std::size_t total = 0;
  for (const auto& p : sc.pages) total += p.rows.size();
  std::size_t want = total - static_cast<std::size_t>(rows) + sc.cursor_row;
  for (const auto& p : sc.pages) {
    if (want < p.rows.size()) return &p.rows[want];
    want -= p.rows.size();
  }
  return nullptr;
}

// The cell of the cursor's row at `col`, as the bytes that print it again.
std::string glyph_at(const Screen& sc, int rows, int col) {
  const PageRow* r = cursor_page_row(sc, rows);
  if (!r) return " ";
  std::string o;
  const std::uint64_t w = static_cast<std::size_t>(col) < r->cells.size() ? r->cells[static_cast<std::size_t>(col)] : 0;
  const std::uint32_t cp = cell::tag(w) <= cell::tag_grapheme ? cell::codepoint(w) : 0;
  base::append_utf8(o, cp ? static_cast<char32_t>(cp) : U' ');
  for (const auto& g : r->graphemes)
    if (g.first == col)
      for (char32_t c : g.second) base::append_utf8(o, c);
  return o;
}

// The bytes that put libvterm (and the shadow, which is overwritten afterwards anyway) where
// the snapshot's terminal was.
std::string alignment_script(const Snapshot& s) {
  const Header& h = s.header;
  const int cols = h.cols, rows = h.rows;
  const Screen& prim = s.screens[0];
  const Screen* alt = s.screens.size() > 1 ? &s.screens[1] : nullptr;
  const bool alt_active = h.active_screen == 1 && alt;
  const Screen& cur = alt_active ? *alt : prim;
  std::string o;
  // Tab stops.
  seq::tab_stops(o, h.tabstops);
  // Modes that differ from a fresh terminal's; screen switches, origin and cursor looks come later.
  const auto& order = mode_order();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Mode m = order[i];
    if (m == Mode::column_132 || m == Mode::alt_screen || m == Mode::alt_screen_clear ||
        m == Mode::alt_screen_save_cursor || m == Mode::save_cursor || m == Mode::origin || m == Mode::cursor_visible)
      continue;
    const bool on = (h.modes >> i) & 1;
    if (on != mode_info(m).initial) seq::mode(o, mode_info(m).number, mode_info(m).dec, on);
  }
  // libvterm keeps one saved cursor, with the cursor's looks: leave it holding what leaving the
  // alternate screen (or the next restore) brings back. Entering the alternate screen through
  // 1049 saved the primary cursor as it was then, most likely still with its usual looks; any
  // other save is taken with the looks the cursor has now.
  std::string looks;
  seq::cursor_style(looks, static_cast<CursorShape>(cur.cursor_visual), h.flag_bits != 1);
  if (!mode_on(h, Mode::cursor_visible)) seq::mode(looks, mode_info(Mode::cursor_visible).number, true, false);
  auto save_at = [&](const SavedCursor& sv) {
    o += sgr(sv.pen);
    seq::cursor_to(o, sv.row, sv.col);
    o += "\x1b" "7" "\x1b[0m";
  };
  const bool via_1049 = alt_active && mode_on(h, Mode::alt_screen_save_cursor);
  if (!via_1049) o += looks;
  if (prim.saved) save_at(*prim.saved);
  if (alt_active) {
    // libvterm knows no 47.
    seq::mode(o, mode_info(via_1049 ? Mode::alt_screen_save_cursor : Mode::alt_screen_clear).number, true, true);
    if (via_1049) o += looks;
    if (alt->saved) save_at(*alt->saved);
  }
  // Margins.
  seq::top_bottom_margins(o, h.scroll_top, h.scroll_bottom);
  if (mode_on(h, Mode::left_right_margins)) seq::left_right_margins(o, h.scroll_left, h.scroll_right);
  // Charsets.
  seq::charsets(o, cur.charsets.g, cur.charsets.gl, cur.charsets.gr, seq::Charsets::every);
  // Pen and protection.
  o += sgr(cur.pen);
  if (cur.cursor_flags & cursor_flag::protected_) o += "\x1b[1\"q";
  // Cursor: origin mode first (it homes the cursor), then the position; a pending wrap is
  // rebuilt by printing the last cell again.
  const bool origin = mode_on(h, Mode::origin);
  if (origin) seq::mode(o, mode_info(Mode::origin).number, true, true);
  const bool lr = origin && mode_on(h, Mode::left_right_margins);
  const int row = origin ? cur.cursor_row - h.scroll_top : cur.cursor_row;
  if ((cur.cursor_flags & cursor_flag::pending_wrap) && cur.cursor_col == cols - 1 && mode_on(h, Mode::autowrap)) {
    int x = cols - 1;
    // A wide character ends in its spacer: print the character from its own column.
    if (const PageRow* r = cursor_page_row(cur, rows))
      if (static_cast<std::size_t>(x) < r->cells.size() && cell::wide(r->cells[static_cast<std::size_t>(x)]) == cell::spacer_tail && x > 0) --x;
    seq::cursor_to(o, row, lr ? x - h.scroll_left : x);
    o += glyph_at(cur, rows, x);
  } else {
    seq::cursor_to(o, row, lr ? cur.cursor_col - h.scroll_left : cur.cursor_col);
  }
  return o;
}


// The emulator of the snapshot's terminal, its history not yet added beyond the active pages.
using MoreHistory = std::function<void(HistoryFill&, RowWriter&)>;

std::optional<Emulator> build(const Snapshot& s, std::uint64_t history_limit, const MoreHistory& more_history) {
  const Header& h = s.header;
  if (s.screens.empty() || h.cols == 0 || h.rows == 0) return std::nullopt;
  if (std::uint64_t{h.cols} * h.rows > kMaxCells) return std::nullopt;
  if (h.tabstops.size() != h.cols) return std::nullopt;
  for (const auto& sc : s.screens) {
    std::size_t total = 0;
    for (const auto& p : sc.pages) total += p.rows.size();
    if (total < h.rows) return std::nullopt;
  }
  Emulator e = Emulator::create(h.cols, h.rows, history_limit);
  if (e.cols() != h.cols || e.rows() != h.rows) return std::nullopt;
  const int cols = h.cols, rows = h.rows;
  const Screen& prim = s.screens[0];
  const Screen* alt = s.screens.size() > 1 ? &s.screens[1] : nullptr;
  const bool alt_active = h.active_screen == 1 && alt;
  const Screen& cur = alt_active ? *alt : prim;
  ScreenStore& st = e.screen_mut();
  Shadow& sh = e.shadow_mut();
  st.clear_history();
  {
    RowWriter rw(st);
    // The cursor's hyperlink first, so cells that carry the same link share its entry.
    st.set_current_link(cur.link ? st.intern_link(*cur.link) : 0);
    HistoryFill fill{st, history_limit};
    place_screen(&fill, rw, st.grid_mut(false), prim, cols, rows);
    if (alt) place_screen(nullptr, rw, st.grid_mut(true), *alt, cols, rows);
    if (more_history) more_history(fill, rw);
    st.recount_history();
  }
  // libvterm's turn, the cells muted; then what only the store keeps.
  e.replay_muted(alignment_script(s));
  st.set_autowrap(mode_on(h, Mode::autowrap));
  st.set_extra(extra_of(cur.pen));
  st.set_semantic(static_cast<Semantic>(((cur.cursor_flags >> cursor_flag::semantic_shift) & 3) % 3));
  st.set_next_implicit_link(prim.next_implicit_link);
  st.touch();

  // The shadow from the records.
  const auto& order = mode_order();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Mode m = order[i];
    sh.set_mode(m, (h.modes >> i) & 1);
    if (((h.saved_modes >> i) & 1) && mode_info(m).dec) sh.save_mode(mode_info(m).number, true);
  }
  sh.g = cur.charsets.g;
  sh.gl = cur.charsets.gl;
  sh.gr = cur.charsets.gr;
  sh.tabs = h.tabstops;
  for (std::size_t k = 0; k < 2; ++k) {
    const Screen* sc = k == 0 ? &prim : alt;
    sh.saved[k] = {};
    sh.kitty_stack[k] = {};
    sh.kitty_index[k] = 0;
    if (!sc) continue;
    sh.kitty_stack[k] = sc->kitty_flags;
    sh.kitty_index[k] = sc->kitty_index;
    if (sc->saved) {
      auto& sv = sh.saved[k];
      sv.present = true;
      sv.col = sc->saved->col;
      sv.row = sc->saved->row;
      sv.pen = sc->saved->pen;
      sv.extra.faint = sc->saved->pen.flags & style_flag::faint;
      sv.extra.invisible = sc->saved->pen.flags & style_flag::invisible;
      sv.extra.overline = sc->saved->pen.flags & style_flag::overline;
      sv.extra.underline_color = sc->saved->pen.underline_color;
      Charsets c = sc->saved->charsets;
      c.single_shift = 0;
      sv.charsets = *charset_word(c);
      sv.origin = sc->saved->flags & saved_flag::origin;
      sv.protected_pen = sc->saved->flags & saved_flag::protected_;
    }
  }
  sh.modify_other_keys_2 = h.modify_other_keys_2;
  sh.mouse_event = static_cast<MouseEvent>(h.mouse_event);
  sh.mouse_format = static_cast<MouseFormat>(h.mouse_format);
  sh.protected_pen = cur.cursor_flags & cursor_flag::protected_;
  sh.scroll_top = h.scroll_top;
  sh.scroll_bottom = h.scroll_bottom;
  sh.scroll_left = h.scroll_left;
  sh.scroll_right = h.scroll_right;
  for (std::size_t i = 0; i < 256; ++i)
    sh.palette_override[i] = h.palette_changed[i] ? std::optional<Rgb>(h.palette[i]) : std::nullopt;
  sh.fg_override = h.fg.override_;
  sh.bg_override = h.bg.override_;
  sh.cursor_override = h.cursor.override_;
  sh.title = h.title;
  sh.title_stack.clear();
  sh.pwd = h.pwd;

  e.take_effects();

  return e;
}

// The sequence in progress, last: replaying it must do nothing but put the parser back.
bool feed_continuation(Emulator& e, const std::string& c) {
  if (c.empty()) return true;
  e.write(c);
  return e.effects().replies.empty() && e.effects().reports.empty() && canonical_continuation(e.continuation()) == c;
}

}  // namespace

std::optional<Emulator> restore(const Snapshot& s, std::uint64_t history_limit) {
  auto e = build(s, history_limit, [&](HistoryFill& fill, RowWriter& rw) {
    for (const auto& p : s.screens[0].history)
      if (!prepend_page(fill, rw, p)) break;
  });
  if (!e || !feed_continuation(*e, s.continuation)) return std::nullopt;
  return e;
}

std::optional<Emulator> restore(std::string_view bytes, std::uint64_t history_limit) {
  Decoder d(bytes);
  auto s = d.begin();
  if (!s) return std::nullopt;
  bool ok = true;
  // History straight from the decoder into the store's rows, a page at a time, newest first;
  // every record is still read and checked when the limit is reached.
  auto e = build(*s, history_limit, [&](HistoryFill& fill, RowWriter& rw) {
    StoreTarget target{fill, rw};
    for (;;) {
      auto step = d.step(*s, target);
      if (!step) {
        ok = false;
        return;
      }
      if (!*step) return;
    }
  });
  if (!e || !ok || !feed_continuation(*e, s->continuation)) return std::nullopt;
  return e;
}

}  // namespace zc::vt::snapshot
