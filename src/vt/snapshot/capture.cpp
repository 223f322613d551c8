// A live emulator's state as snapshot data, read through its const accessors only.
#include <algorithm>

#include "vt/screen_store.hpp"
#include "vt/shadow.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"

namespace zc::vt::snapshot {

namespace {

// A cell's wide, protected and semantic bits; 21 bits up they are the word's.
constexpr std::uint32_t kCellFlags = Cell::wide_mask | (1u << Cell::protected_shift) | (3u << Cell::semantic_shift);
static_assert(Cell::wide_shift + 21 == cell::wide_shift && Cell::protected_shift + 21 == cell::protected_shift &&
              Cell::semantic_shift + 21 == cell::semantic_shift);

// Page-local ids for the store's interned styles and links, one page at a time.
class PageBuilder {
 public:
  explicit PageBuilder(const ScreenStore& s) : s_(s), style_map_(s.style_count(), 0), link_map_(s.hyperlink_count(), 0) {}

  Page build(const std::vector<const Row*>& rows, int cols) {
    Page p;
    std::size_t width = static_cast<std::size_t>(std::max(cols, 1));
    for (const Row* r : rows) width = std::max(width, r->cells.size());
    p.cols = static_cast<std::uint16_t>(std::min<std::size_t>(width, 0xFFFF));
    p.styles.assign(1, Style{});
    p.links.assign(1, Hyperlink{});
    p.rows.resize(rows.size());
    for (std::size_t y = 0; y < rows.size(); ++y) convert(*rows[y], p, p.rows[y]);
    for (auto id : used_styles_) style_map_[id] = 0;
    for (auto id : used_links_) link_map_[id] = 0;
    used_styles_.clear();
    used_links_.clear();
    p.capacity.styles = static_cast<std::uint16_t>(std::min<std::size_t>(p.styles.size() - 1, 0xFFFF));
    return p;
  }

 private:
  std::uint16_t style_id(Page& p, std::uint16_t id) {
    if (id == 0 || id >= style_map_.size()) return 0;
    if (!style_map_[id]) {
      const Style& st = s_.style(id);
      if (st.is_default() || p.styles.size() >= 0xFFFF) return 0;
      style_map_[id] = static_cast<std::uint16_t>(p.styles.size());
      p.styles.push_back(st);
      used_styles_.push_back(id);
    }
    return style_map_[id];
  }
  std::uint16_t link_id(Page& p, std::uint16_t id) {
    if (id == 0 || id >= link_map_.size()) return 0;
    if (!link_map_[id]) {
      const Hyperlink& l = s_.hyperlink(id);
      if (l.uri.empty() || p.links.size() >= 0xFFFF) return 0;
      link_map_[id] = static_cast<std::uint16_t>(p.links.size());
      p.links.push_back(l);
      used_links_.push_back(id);
    }
    return link_map_[id];
  }

  void convert(const Row& r, Page& p, PageRow& out) {
    out.wrap = r.wrap;
    out.wrap_continuation = r.wrap_continuation;
    out.semantic_prompt = r.semantic_prompt <= 2 ? r.semantic_prompt : 0;
    std::size_t n = r.cells.size();
    while (n > 0 && r.cells[n - 1].empty()) --n;
    out.cells.resize(n);
    // The last style and link looked up: cells come in runs that share them.
    std::uint16_t last_style = 0, last_link = 0;
    std::uint64_t style_bits = 0, link_bits = 0;
    std::uint32_t wide_any = 0;
    std::uint64_t* const o = out.cells.data();
    const Cell* const in = r.cells.data();
    for (std::size_t x = 0; x < n; ++x) {
      const Cell c = in[x];
      if (c.empty()) continue;
      wide_any |= c.bits;
      if ((c.bits & (Cell::grapheme_bit | Cell::cp_mask)) < 0xD800) {
        // A valid code point with no marks: what the general path makes, by shifts. The cell's
        // wide, protected and semantic bits sit 21 bits below the word's.
        if (c.style != last_style) {
          last_style = c.style;
          style_bits = std::uint64_t{style_id(p, c.style)} << cell::style_shift;
        }
        if (c.link != last_link) {
          last_link = c.link;
          const std::uint16_t l = link_id(p, c.link);
          link_bits = l ? cell::hyperlink_bit | (std::uint64_t{l} << cell::link_shift) : 0;
        }
        o[x] = (std::uint64_t{c.codepoint()} << cell::content_shift) | style_bits | link_bits |
               (std::uint64_t{c.bits & kCellFlags} << 21);
        continue;
      }
      std::uint32_t cp = c.codepoint();
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      const auto* extra = c.has_grapheme() && cp ? r.grapheme_at(x) : nullptr;
      const bool grapheme = extra && !extra->empty();
      out.cells[x] = cell::make(cp, style_id(p, c.style), static_cast<unsigned>(c.wide()), c.is_protected(),
                                static_cast<unsigned>(c.semantic()) & 3, link_id(p, c.link),
                                grapheme ? cell::tag_grapheme : cell::tag_codepoint);
      if (grapheme) {
        std::u32string rest;
        for (char32_t g : *extra)
          if (g && g <= 0x10FFFF && !(g >= 0xD800 && g <= 0xDFFF)) rest.push_back(g);
        if (rest.empty()) out.cells[x] = (out.cells[x] & ~cell::tag_mask) | cell::tag_codepoint;
        else out.graphemes.emplace_back(static_cast<std::uint16_t>(x), std::move(rest));
      }
    }
    // Wide cells the layout rules would refuse (left by a resize, say) are kept as narrow ones,
    // so one odd cell never costs the whole snapshot.
    const std::size_t cols = p.cols;
    for (std::size_t k = 0; (wide_any & Cell::wide_mask) && k < n; ++k) {
      const unsigned w = cell::wide(out.cells[k]);
      bool ok = true;
      if (w == cell::wide_cell) ok = k + 1 < n && k + 1 < cols && cell::wide(out.cells[k + 1]) == cell::spacer_tail;
      else if (w == cell::spacer_tail) ok = k > 0 && cell::wide(out.cells[k - 1]) == cell::wide_cell;
      else if (w == cell::spacer_head) ok = k + 1 == cols && out.wrap;
      if (ok) continue;
      // A spacer without its character holds nothing to show; a wide character without room
      // or without its spacer shows as a narrow one.
      out.cells[k] = w == cell::wide_cell ? cell::with_wide(out.cells[k], cell::narrow) : 0;
    }
    std::sort(out.graphemes.begin(), out.graphemes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    while (!out.cells.empty() && (out.cells.back() & ~cell::link_mask) == 0) out.cells.pop_back();
  }

  const ScreenStore& s_;
  std::vector<std::uint16_t> style_map_, link_map_;
  std::vector<std::uint16_t> used_styles_, used_links_;
};

// The saved cursor's whole pen when the shadow keeps one, else its extra attributes only.
template <class T>
Style base_pen(const T& sc) {
  if constexpr (requires { sc.pen; }) return sc.pen;
  else return Style{};
}

Style saved_pen(const zc::vt::SavedCursor& sc) {
  Style st = base_pen(sc);
  if (sc.extra.faint) st.flags |= style_flag::faint;
  if (sc.extra.invisible) st.flags |= style_flag::invisible;
  if (sc.extra.overline) st.flags |= style_flag::overline;
  if (sc.extra.underline_color.tag != StyleColor::Tag::none) st.underline_color = sc.extra.underline_color;
  return st;
}

std::uint8_t visual(CursorShape s) { return static_cast<std::uint8_t>(s); }

std::uint16_t clampi(int v, int lo, int hi) { return static_cast<std::uint16_t>(std::clamp(v, lo, hi)); }

// The header record: size, margins, modes, colours, tab stops, title.
Header capture_header(const Emulator& e) {
  const ScreenStore& st = e.screen();
  const Shadow& sh = e.shadow();
  const int cols = st.cols(), rows = st.rows();
  Header h;
  h.cols = static_cast<std::uint16_t>(cols);
  h.rows = static_cast<std::uint16_t>(rows);
  h.width_px = static_cast<std::uint32_t>(cols) * e.cell().width;
  h.height_px = static_cast<std::uint32_t>(rows) * e.cell().height;
  h.scroll_top = clampi(sh.scroll_top, 0, rows - 1);
  h.scroll_bottom = clampi(sh.scroll_bottom, h.scroll_top, rows - 1);
  h.scroll_left = clampi(sh.scroll_left, 0, cols - 1);
  h.scroll_right = clampi(sh.scroll_right, h.scroll_left, cols - 1);
  h.active_screen = st.alternate_active() ? 1 : 0;
  const Cursor cur = e.cursor();
  h.cursor_style_default = true;
  h.default_cursor_style = 1;
  // Our flag word's two bits: whether the cursor blinks (1 steady, 2 blinking). Mode 12 is kept
  // apart, as the program set it.
  h.flag_bits = cur.blink ? 2 : 1;
  h.modify_other_keys_2 = sh.modify_other_keys_2;
  h.mouse_event = static_cast<std::uint8_t>(sh.mouse_event);
  h.mouse_format = static_cast<std::uint8_t>(sh.mouse_format);
  const auto& order = mode_order();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Mode m = order[i];
    const bool on = m == Mode::cursor_visible ? cur.visible : sh.mode(m);
    if (on) h.modes |= 1ull << i;
    if (mode_info(m).initial) h.default_modes |= 1ull << i;
    if (mode_info(m).dec && sh.saved_mode(mode_info(m).number) == true) h.saved_modes |= 1ull << i;
  }
  h.bg = {e.default_bg(), sh.bg_override};
  h.fg = {e.default_fg(), sh.fg_override};
  h.cursor = {e.default_cursor(), sh.cursor_override};
  h.scrollback_max_bytes = st.history_limit();
  h.scrollback_max_lines = kNoLimit;
  h.tabstops = sh.tabs;
  h.tabstops.resize(static_cast<std::size_t>(cols), false);
  for (int i = 0; i < 256; ++i) {
    const auto k = static_cast<std::size_t>(i);
    h.default_palette[k] = Shadow::default_palette(i);
    h.palette_changed[k] = sh.palette_override[k].has_value();
    h.palette[k] = sh.palette_override[k].value_or(h.default_palette[k]);
  }
  h.title = sh.title;
  h.pwd = sh.pwd;

  return h;
}

// One screen's record: cursor, pen, saved cursor, keyboard flags and its pages (the active area;
// for the primary screen the history too, newest first).
Screen capture_screen(const Emulator& e, std::uint16_t key, PageBuilder& pb) {
  const ScreenStore& st = e.screen();
  const Shadow& sh = e.shadow();
  const int cols = st.cols(), rows = st.rows();
  const Cursor cur = e.cursor();
  Charsets cs;
  cs.g = sh.g;
  cs.gl = sh.gl;
  cs.gr = sh.gr;
  std::vector<const Row*> rowp;
  const bool active = (key == 1) == st.alternate_active();
  const Grid& g = key == 0 ? st.primary() : st.alternate();
  Screen sc;
  sc.key = key;
  sc.charsets = cs;
  sc.next_implicit_link = st.next_implicit_link();
  sc.kitty_index = sh.kitty_index[key];
  for (std::size_t i = 0; i < 8; ++i) sc.kitty_flags[i] = sh.kitty_stack[key][i] & 0x1F;
  sc.cursor_visual = visual(cur.shape);
  if (active) {
    sc.cursor_col = clampi(cur.col, 0, cols - 1);
    sc.cursor_row = clampi(cur.row, 0, rows - 1);
    std::uint8_t flags = 0;
    // After a wide character in the last two columns the cursor stays on its first half; the
    // record keeps a pending wrap in the last column, where the restore looks for it.
    if (cur.pending_wrap && cols >= 2 && sc.cursor_col == cols - 2 &&
        g.at(sc.cursor_row).cells.size() >= static_cast<std::size_t>(cols) &&
        g.at(sc.cursor_row).cells[static_cast<std::size_t>(cols - 2)].wide() == Wide::wide)
      sc.cursor_col = static_cast<std::uint16_t>(cols - 1);
    if (cur.pending_wrap && sc.cursor_col == cols - 1) flags |= cursor_flag::pending_wrap;
    if (sh.protected_pen) flags |= cursor_flag::protected_;
    flags |= static_cast<std::uint8_t>((static_cast<unsigned>(st.semantic()) & 3) << cursor_flag::semantic_shift);
    sc.cursor_flags = flags;
    sc.pen = st.full_pen();
    sc.protection = sh.protected_pen ? 2 : 0;
    if (st.current_link() != 0 && st.current_link() < st.hyperlink_count()) {
      const Hyperlink& l = st.hyperlink(st.current_link());
      if (!l.uri.empty()) sc.link = l;
    }
  }
  const auto& sv = sh.saved[key];
  if (sv.present) {
    SavedCursor saved;
    saved.col = clampi(sv.col, 0, cols - 1);
    saved.row = clampi(sv.row, 0, rows - 1);
    saved.pen = saved_pen(sv);
    saved.flags = static_cast<std::uint8_t>((sv.protected_pen ? saved_flag::protected_ : 0) |
                                            (sv.origin ? saved_flag::origin : 0));
    saved.charsets = charsets_from_word(sv.charsets);
    saved.charsets.single_shift = 0;
    sc.saved = saved;
  }
  rowp.clear();
  for (int y = 0; y < g.rows(); ++y) rowp.push_back(&g.at(y));
  sc.pages.push_back(pb.build(rowp, cols));
  if (key == 0) {
    // History pages newest first, each of a bounded size.
    const std::size_t n = st.history_size();
    const std::size_t per = std::clamp<std::size_t>(131072 / (static_cast<std::size_t>(cols) * sizeof(Cell) + 64), 16, 4096);
    std::size_t end = n;
    std::vector<Row> decoded(std::min(n, per));
    while (end > 0) {
      const std::size_t begin = end > per ? end - per : 0;
      rowp.clear();
      for (std::size_t i = begin; i < end; ++i) {
        Row& r = decoded[i - begin];
        st.history_row(i, r);
        rowp.push_back(&r);
      }
      sc.history.push_back(pb.build(rowp, cols));
      end = begin;
    }
  }
  return sc;
}

}  // namespace

std::string continuation(const Emulator& e) { return canonical_continuation(e.continuation()); }

Snapshot capture(const Emulator& e) {
  Snapshot s;
  s.header = capture_header(e);
  PageBuilder pb(e.screen());
  for (std::uint16_t key = 0; key < 2; ++key) s.screens.push_back(capture_screen(e, key, pb));
  s.continuation = continuation(e);
  return s;
}

std::optional<std::string> save(const Emulator& e) {
  auto r = encode(capture(e));
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace zc::vt::snapshot
