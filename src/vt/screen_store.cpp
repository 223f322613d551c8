/*
 * Keeps the cells of the primary and the alternate screen and the packed history, as libvterm's
 * state callbacks report glyphs, scrolls, erases and resizes. Cells hold 16-bit ids into a style
 * table and a link table, where id 0 is the default style and no link; compacting a table
 * renumbers the cells too. The `last_*` fields and `phantom_` describe the last glyph written,
 * which is how automatic wraps and combining marks are recognised, so whatever moves or replaces
 * rows must update or invalidate them. Changes to the content raise `generation_`.
 */
#include "vt/screen_store.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace zc::vt {

void Grid::reset(int cols, int rows) {
  rows_.assign(static_cast<std::size_t>(rows), Row{});
  for (auto& r : rows_) r.cells.assign(static_cast<std::size_t>(cols), Cell{});
  top_ = 0;
}

// Scrolls by moving the ring's start, with no cells copied: with 24 rows, `top_` 23 and `n` 2 the
// new start is 25 % 24 = 1. The rows that left the top come back at the bottom with their old
// content, so the caller has to blank them.
void Grid::rotate_up(int n) {
  const int total = rows();
  if (total == 0) return;
  top_ = static_cast<int>((static_cast<std::size_t>(top_) + static_cast<std::size_t>(n % total)) % static_cast<std::size_t>(total));
}

namespace {
// The tag sits above bit 32, the index from bit 24 and the channels below it, so palette entry 1
// and an rgb colour with red 1 get different keys.
std::uint64_t color_key(const StyleColor& c) {
  return (static_cast<std::uint64_t>(c.tag) << 32) | (static_cast<std::uint64_t>(c.index) << 24) |
         (static_cast<std::uint64_t>(c.rgb.r) << 16) | (static_cast<std::uint64_t>(c.rgb.g) << 8) | c.rgb.b;
}
// Two styles may share a hash; `intern` compares the whole style within a bucket, so a collision
// costs time and not correctness.
std::uint64_t style_hash(const Style& s) {
  std::uint64_t h = color_key(s.fg) * 0x9E3779B97F4A7C15ull;
  h ^= color_key(s.bg) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
  h ^= color_key(s.underline_color) + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
  h ^= static_cast<std::uint64_t>(s.flags) * 0xBF58476D1CE4E5B9ull;
  return h;
}
StyleColor from_vterm(const VTermColor& c) {
  StyleColor out;
  // Tested first because libvterm marks a default colour with extra flags beside its indexed or
  // rgb type; taken later, a default would be stored as a fixed colour.
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return out;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.tag = StyleColor::Tag::palette;
    out.index = c.indexed.idx;
  } else {
    out.tag = StyleColor::Tag::rgb;
    out.rgb = {c.rgb.red, c.rgb.green, c.rgb.blue};
  }
  return out;
}
}  // namespace

// Turns libvterm's C callbacks into member calls. The user pointer registered with them must be
// the ScreenStore itself, since `s` casts it back unchecked. A return of 1 tells libvterm the
// event was handled, and 0 from `scrollrect` makes it use its fallback.
struct StoreCallbacks {
  static ScreenStore& s(void* u) { return *static_cast<ScreenStore*>(u); }
  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* u) { return s(u).on_putglyph(info, pos); }
  static int movecursor(VTermPos pos, VTermPos old, int visible, void* u) { return s(u).on_movecursor(pos, old, visible); }
  static int scrollrect(VTermRect r, int down, int right, void* u) { return s(u).on_scrollrect(r, down, right); }
  static int moverect(VTermRect d, VTermRect src, void* u) { return s(u).on_moverect(d, src); }
  static int erase(VTermRect r, int selective, void* u) { return s(u).on_erase(r, selective); }
  static int initpen(void* u) { return s(u).on_initpen(); }
  static int setpenattr(VTermAttr a, VTermValue* v, void* u) { return s(u).on_setpenattr(a, v); }
  static int settermprop(VTermProp p, VTermValue* v, void* u) { return s(u).on_settermprop(p, v); }
  static int bell(void*) { return 1; }
  static int resize(int rows, int cols, VTermPos* delta, void* u) { return s(u).on_resize(rows, cols, delta); }
  static int setlineinfo(int row, const VTermLineInfo* n, const VTermLineInfo*, void* u) { return s(u).on_setlineinfo(row, n); }
};

const VTermStateCallbacks& ScreenStore::callbacks() {
  // Filled by position, so the order has to follow the fields of VTermStateCallbacks.
  static const VTermStateCallbacks cb = {
      StoreCallbacks::putglyph,   StoreCallbacks::movecursor, StoreCallbacks::scrollrect,
      StoreCallbacks::moverect,   StoreCallbacks::erase,      StoreCallbacks::initpen,
      StoreCallbacks::setpenattr, StoreCallbacks::settermprop, StoreCallbacks::bell,
      StoreCallbacks::resize,     StoreCallbacks::setlineinfo,
  };
  return cb;
}

ScreenStore::ScreenStore(int cols, int rows, std::uint64_t history_limit)
    : cols_(cols), rows_(rows), history_limit_(history_limit) {
  primary_.reset(cols, rows);
  alt_.reset(cols, rows);
  // Entry 0 of both tables is made here and kept by the compactions. Code that returns id 0 for
  // "default look" or "no link" depends on it.
  styles_.push_back(Style{});
  style_index_[style_hash(Style{})].push_back(0);
  links_.push_back(Hyperlink{});
}

void ScreenStore::clear_history() {
  history_.clear();
  history_bytes_ = 0;
  // A negative `last_row_` means that the last glyph's row had scrolled into the history, which is
  // now gone, so a wrap could no longer be marked on it.
  if (last_row_ < 0) last_valid_ = false;
  ++generation_;
}

// Returns the id of a style, adding it when it is new; ids stay below 0xFFFF. A full table is
// compacted first, which renumbers the styles, so an id that a caller keeps outside the cells
// across this call may no longer mean the same style.
std::uint16_t ScreenStore::intern(const Style& st) {
  const std::uint64_t h = style_hash(st);
  auto& bucket = style_index_[h];
  for (std::uint16_t id : bucket)
    if (styles_[id] == st) return id;
  if (styles_.size() >= 0xFFFF) {
    compact_styles();
    if (styles_.size() >= 0xFFFF) return 0;  // every style in use: fall back to the default look
    // Starts over instead of going on: the compaction cleared the index, so `bucket` no longer
    // refers to anything, and `h` may now belong to another bucket or none.
    return intern(st);
  }
  const auto id = static_cast<std::uint16_t>(styles_.size());
  styles_.push_back(st);
  bucket.push_back(id);
  return id;
}

// Rewrites the ids in both grids and the history by tables indexed with the old id. A null table
// leaves that kind of id alone; a given one must cover every id in use.
void ScreenStore::remap_ids(const std::vector<std::uint16_t>* styles, const std::vector<std::uint16_t>* links) {
  auto apply = [&](Row& r) {
    for (Cell& c : r.cells) {
      if (styles) c.style = (*styles)[c.style];
      if (links) c.link = (*links)[c.link];
    }
  };
  for (Grid* g : {&primary_, &alt_})
    for (int y = 0; y < g->rows(); ++y) apply(g->at(y));
  // Only history rows with an id that changes are decoded and packed again.
  Row r;
  for (PackedRow& p : history_) {
    bool changes = false;
    p.for_each_run([&](std::uint16_t s, std::uint16_t l) {
      changes = changes || (styles && (*styles)[s] != s) || (links && (*links)[l] != l);
    });
    if (!changes) continue;
    // A row packed again may differ in size, so its old size is taken off before and the new one
    // added after.
    history_bytes_ -= p.bytes();
    p.unpack(r);
    apply(r);
    p = PackedRow::pack(r);
    history_bytes_ += p.bytes();
  }
}

// Renumbers the links still in use and rebuilds the index. `link_` is not translated here, so a
// caller has to give it a new value afterwards, as `set_link` does on both of its ways out.
void ScreenStore::compact_links() {
  // Links are never released one by one; past a size, keep those still on a cell.
  std::vector<std::uint16_t> remap(links_.size(), 0);
  std::vector<bool> used(links_.size(), false);
  for_each_id([&](std::uint16_t, std::uint16_t link) { used[link] = true; });
  std::vector<Hyperlink> kept{Hyperlink{}};
  link_index_.clear();
  for (std::size_t i = 1; i < links_.size(); ++i) {
    if (!used[i]) continue;
    remap[i] = static_cast<std::uint16_t>(kept.size());
    const Hyperlink& h = links_[i];
    // The key is built before the link is moved out on the next line. "i" and "e" keep numbered
    // links apart from those with an id of their own, and the NUL keeps id "a" with "bc" apart
    // from id "ab" with "c".
    link_index_.emplace(h.id.empty() ? "i" + std::to_string(h.implicit_id) : "e" + h.id + '\0' + h.uri, remap[i]);
    kept.push_back(std::move(links_[i]));
  }
  remap_ids(nullptr, &remap);
  links_ = std::move(kept);
  // When most links are still in use, growing is cheaper than compacting again soon.
  link_compact_failed_ = links_.size() >= kLinkCompactAt / 2;
  ++generation_;
}

void ScreenStore::compact_styles() {
  // Styles are never released one by one; when the table fills up, keep those still in use.
  std::vector<std::uint16_t> remap(styles_.size(), 0);
  std::vector<bool> used(styles_.size(), false);
  for_each_id([&](std::uint16_t style, std::uint16_t) { used[style] = true; });
  std::vector<Style> kept{Style{}};
  style_index_.clear();
  style_index_[style_hash(Style{})].push_back(0);
  for (std::size_t i = 1; i < styles_.size(); ++i) {
    if (!used[i]) continue;
    // Ids close up in their old order: if just 2 and 4 are in use, 2 becomes 1 and 4 becomes 2.
    // Unused ids stay mapped to 0.
    remap[i] = static_cast<std::uint16_t>(kept.size());
    style_index_[style_hash(styles_[i])].push_back(remap[i]);
    kept.push_back(styles_[i]);
  }
  remap_ids(&remap, nullptr);
  styles_ = std::move(kept);
  // `pen_id_` still holds a number from the old table, so the next `pen_id` must look the pen up
  // again.
  pen_dirty_ = true;
  ++generation_;
}

// Joins the two sources of the pen: `pen_`, set by libvterm's attributes, and `extra_`, handed in
// through `set_extra`. Both setters mark the pen dirty, since the interned style is made of both.
Style ScreenStore::full_pen() const {
  Style st = pen_;
  if (extra_.faint) st.flags |= style_flag::faint;
  if (extra_.invisible) st.flags |= style_flag::invisible;
  if (extra_.overline) st.flags |= style_flag::overline;
  st.underline_color = extra_.underline_color;
  return st;
}

// Interns the pen when a glyph needs it, not when an attribute changes: bold, then red, then
// italic before one glyph costs a single lookup.
std::uint16_t ScreenStore::pen_id() {
  if (pen_dirty_) {
    pen_id_ = intern(full_pen());
    pen_dirty_ = false;
  }
  return pen_id_;
}

// Style for erased cells: just the pen's background colour, so that an erase does not leave
// underlined or inverse blanks. Without a background it is id 0 and the table is not touched.
std::uint16_t ScreenStore::blank_id() {
  if (pen_.bg.tag == StyleColor::Tag::none) return 0;
  Style st;
  st.bg = pen_.bg;
  return intern(st);
}

void ScreenStore::set_extra(const ExtraPen& e) {
  if (e == extra_) return;
  extra_ = e;
  pen_dirty_ = true;
}

// Sets the link that following glyphs carry; an empty `uri` ends it. With an `id`, the same id and
// uri give the same link again, so separate pieces of text belong together. Without one each call
// makes a new link, even for an equal uri.
void ScreenStore::set_link(std::string_view id, std::string_view uri) {
  if (uri.empty()) {
    link_ = 0;
    return;
  }
  Hyperlink h;
  h.uri = std::string(uri);
  std::string key;
  if (!id.empty()) {
    h.id = std::string(id);
    key = "e" + h.id + '\0' + h.uri;
    if (auto it = link_index_.find(key); it != link_index_.end()) {
      link_ = it->second;
      return;
    }
  } else {
    h.implicit_id = next_implicit_++;
    key = "i" + std::to_string(h.implicit_id);
  }
  // Has to come before the new id is chosen, because compacting shortens `links_` and the id is
  // its length.
  if (links_.size() >= kLinkCompactAt && !link_compact_failed_) compact_links();
  if (links_.size() >= 0xFFFF) {
    link_ = 0;
    return;
  }
  link_ = static_cast<std::uint16_t>(links_.size());
  links_.push_back(std::move(h));
  link_index_.emplace(std::move(key), link_);
}

// Finds or adds a link without making it the current one. A link with no id of its own keeps the
// `implicit_id` it came with. An empty uri or a full table gives 0, no link.
std::uint16_t ScreenStore::intern_link(const Hyperlink& h) {
  if (h.uri.empty()) return 0;
  const std::string key = h.id.empty() ? "i" + std::to_string(h.implicit_id) : "e" + h.id + '\0' + h.uri;
  if (auto it = link_index_.find(key); it != link_index_.end()) return it->second;
  if (links_.size() >= 0xFFFF) return 0;
  const auto id = static_cast<std::uint16_t>(links_.size());
  links_.push_back(h);
  link_index_.emplace(key, id);
  // Keeps `set_link` from giving out a number already taken: adding implicit id 9 while the next
  // is 4 moves the next to 10.
  if (h.id.empty() && h.implicit_id >= next_implicit_) next_implicit_ = h.implicit_id + 1;
  return id;
}

// Adds up the history's size from its rows, needed after `history_` was replaced as a whole, and
// then drops the oldest rows until it fits the limit. The newest row may have changed, so the last
// glyph is forgotten.
void ScreenStore::recount_history() {
  history_bytes_ = 0;
  for (const auto& r : history_) history_bytes_ += r.bytes();
  while (history_bytes_ > history_limit_ && !history_.empty()) {
    history_bytes_ -= history_.front().bytes();
    history_.pop_front();
  }
  last_valid_ = false;
  ++generation_;
}

void ScreenStore::mark_prompt_row() {
  active_mut().at(cursor_.row).semantic_prompt = 1;
}

// True while the last glyph ends in the last column and the next one would wrap. At 80 columns, a
// wide glyph in 78 and 79 leaves the cursor on 78, so the cursor is compared with the glyph's
// first column and not its last.
bool ScreenStore::pending_wrap() const {
  return phantom_ && autowrap_ && last_valid_ && last_row_ == cursor_.row && last_end_ == cols_ - 1 &&
         cursor_.col == last_start_;
}

// Removes the marks but leaves the cell's grapheme bit set, so the caller must overwrite the cell
// next.
void ScreenStore::drop_grapheme(Row& row, int col) {
  auto it = std::find_if(row.graphemes.begin(), row.graphemes.end(), [&](const Grapheme& g) { return g.col == col; });
  if (it != row.graphemes.end()) row.graphemes.erase(it);
}

// Blanks one cell, keeping to the rule that a cell's grapheme bit and an entry in `row.graphemes`
// go together. Link and protection are lost with the old cell. The other half of a wide character
// is left to the caller.
void ScreenStore::clear_cell(Row& row, int col, std::uint16_t style) {
  Cell& c = row.cells[static_cast<std::size_t>(col)];
  if (c.has_grapheme()) drop_grapheme(row, col);
  c = Cell{};
  c.style = style;
}

// A wide character that a move or an erase cut at the boundary before column `x` loses both
// halves, as in xterm: no half is left to be drawn as the whole.
void ScreenStore::mend_wide(Row& row, int x) {
  // `x` may equal `cols_`: that checks a wide character whose first half stands in the last column
  // with no room for its second.
  if (x < 0 || x > cols_) return;
  const bool left_wide = x > 0 && row.cells[static_cast<std::size_t>(x - 1)].wide() == Wide::wide;
  const bool right_tail = x < cols_ && row.cells[static_cast<std::size_t>(x)].wide() == Wide::spacer_tail;
  if (left_wide && !right_tail) clear_cell(row, x - 1, row.cells[static_cast<std::size_t>(x - 1)].style);
  if (right_tail && !left_wide) clear_cell(row, x, row.cells[static_cast<std::size_t>(x)].style);
}

// Just switches which grid is active; neither is cleared or copied. The last glyph lies on the
// grid being left, so its position must not be used for a wrap or a combining mark on the other
// one.
void ScreenStore::set_alternate(bool on) {
  if (on == alt_active_) return;
  alt_active_ = on;
  last_valid_ = false;
  phantom_ = false;
  ++generation_;
}

// Writes one glyph with the current pen, link and semantic mark. Before the cells are set, it
// marks an automatic wrap on the two rows concerned and blanks the halves of wide characters it is
// about to cut. Positions outside the grid are ignored.
int ScreenStore::on_putglyph(VTermGlyphInfo* info, VTermPos pos) {
  if (pos.row < 0 || pos.row >= rows_ || pos.col < 0 || pos.col >= cols_) return 1;
  // While muted no cell changes, but the last glyph's place is still followed, so that
  // `pending_wrap` keeps answering by what was printed.
  if (muted) {
    const int w = info->width < 1 ? 1 : info->width;
    last_valid_ = true;
    last_row_ = pos.row;
    last_start_ = pos.col;
    last_end_ = std::min(pos.col + w - 1, cols_ - 1);
    phantom_ = last_end_ == cols_ - 1;
    return 1;
  }
  Grid& g = active_mut();
  Row& row = g.at(pos.row);
  const int width = info->width < 1 ? 1 : info->width;

  // A glyph at column 0 of the row below the last one, with no cursor movement in between,
  // is the terminal wrapping the line by itself.
  if (last_valid_ && pos.col == 0 && pos.row == last_row_ + 1) {
    // On a screen of one row, the wrap scrolls the finished row out first: `last_row_` goes from 0
    // to -1 and the new glyph comes at row 0. The row to mark is then the newest in the history.
    if (last_row_ >= 0) {
      Row& prev = g.at(last_row_);
      prev.wrap = true;
      // At 80 columns, a wide glyph that finds just column 79 free goes to the next row. The empty
      // cell becomes a spacer head, by which a later reflow knows it as filler and leaves it out.
      if (last_end_ < cols_ - 1) {
        Cell& head = prev.cells[static_cast<std::size_t>(cols_ - 1)];
        if (head.codepoint() == 0) head.set(0, Wide::spacer_head, false, false, Semantic::output);
      }
    } else if (!history_.empty()) {
      history_.back().set_wrap(true);
    }
    row.wrap_continuation = true;
  }

  // Overwriting half of a wide character blanks the other half.
  Cell& target = row.cells[static_cast<std::size_t>(pos.col)];
  if (target.wide() == Wide::spacer_tail && pos.col > 0) clear_cell(row, pos.col - 1, target.style);
  const int end = std::min(pos.col + width - 1, cols_ - 1);
  Cell& last = row.cells[static_cast<std::size_t>(end)];
  if (last.wide() == Wide::wide && end + 1 < cols_) clear_cell(row, end + 1, last.style);

  // Looked up before the cell is changed, since interning may renumber the styles of all the
  // cells.
  const std::uint16_t sid = pen_id();
  if (target.has_grapheme()) drop_grapheme(row, pos.col);
  // The code points end at a zero. For "e" with an acute accent the cell holds "e" and the row's
  // grapheme entry holds the accent.
  const bool grapheme = info->chars[0] != 0 && info->chars[1] != 0;
  target.set(info->chars[0], width == 2 ? Wide::wide : Wide::narrow, info->protected_cell, grapheme, semantic_);
  target.style = sid;
  target.link = link_;
  if (grapheme) {
    Grapheme gr;
    gr.col = static_cast<std::uint16_t>(pos.col);
    for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i]; ++i) gr.rest.push_back(static_cast<char32_t>(info->chars[i]));
    // Entries stay sorted by column, which the binary searches here and the single forward walk in
    // `Rewrap::add` depend on.
    auto it = std::lower_bound(row.graphemes.begin(), row.graphemes.end(), gr.col,
                               [](const Grapheme& a, std::uint16_t c) { return a.col < c; });
    row.graphemes.insert(it, std::move(gr));
  }
  if (width == 2 && pos.col + 1 < cols_) {
    Cell& tail = row.cells[static_cast<std::size_t>(pos.col + 1)];
    if (tail.has_grapheme()) drop_grapheme(row, pos.col + 1);
    tail.set(0, Wide::spacer_tail, info->protected_cell, false, semantic_);
    tail.style = sid;
    tail.link = link_;
  }
  last_valid_ = true;
  last_row_ = pos.row;
  last_end_ = end;
  last_start_ = pos.col;
  phantom_ = end == cols_ - 1;
  ++generation_;
  return 1;
}

// Shortcut for a run of one-column characters at the cursor, without going through libvterm. False
// means that nothing was written and the caller must take the ordinary way. The cursor is not
// moved here, so after true that is left to the caller.
bool ScreenStore::put_ascii(std::string_view text, bool protected_cell) {
  const int row_y = cursor_.row, col = cursor_.col;
  const int n = static_cast<int>(text.size());
  // Stays clear of the right edge, so a run cannot wrap and `end + 1` is a valid column. At 80
  // columns from column 0, 77 characters are taken (77 < 78) and 78 are refused.
  if (n == 0 || row_y < 0 || row_y >= rows_ || col < 0 || col + n >= cols_ - 2) return false;
  Row& row = active_mut().at(row_y);
  if (row.double_width) return false;
  if (last_valid_ && col == 0 && row_y == last_row_ + 1) return false;  // a wrap: libvterm's way
  // Wide characters cut at either end lose their other half.
  if (row.cells[static_cast<std::size_t>(col)].wide() == Wide::spacer_tail && col > 0)
    clear_cell(row, col - 1, row.cells[static_cast<std::size_t>(col)].style);
  const int end = col + n - 1;
  if (row.cells[static_cast<std::size_t>(end)].wide() == Wide::wide)
    clear_cell(row, end + 1, row.cells[static_cast<std::size_t>(end)].style);
  // The new cells have no grapheme bit, so marks left at these columns would belong to nothing.
  if (!row.graphemes.empty())
    std::erase_if(row.graphemes, [&](const Grapheme& g) { return g.col >= col && g.col <= end; });
  const std::uint16_t sid = pen_id();
  Cell proto;
  proto.style = sid;
  proto.link = link_;
  proto.set(0, Wide::narrow, protected_cell, false, semantic_);
  Cell* out = &row.cells[static_cast<std::size_t>(col)];
  for (int i = 0; i < n; ++i) {
    Cell c = proto;
    // The prototype's code point is 0, so the character can be OR-ed into the low bits without
    // unpacking the cell.
    c.bits |= static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    out[i] = c;
  }
  last_valid_ = true;
  last_row_ = row_y;
  last_end_ = end;
  // These characters are one column wide, so the last one starts where it ends, and a combining
  // mark that follows goes on it.
  last_start_ = end;
  phantom_ = false;
  ++generation_;
  return true;
}

// The same shortcut for code points of width 1 or 2. `columns` must be the sum of `widths`: it
// decides whether the run fits and where it ends. Widths 1, 2, 1 need `columns` 4 and put the
// spacer tail in the third cell.
bool ScreenStore::put_text(const char32_t* cps, const std::uint8_t* widths, int n, int columns, bool protected_cell) {
  const int row_y = cursor_.row, col = cursor_.col;
  if (n == 0 || row_y < 0 || row_y >= rows_ || col < 0 || col + columns >= cols_ - 2) return false;
  Row& row = active_mut().at(row_y);
  if (row.double_width) return false;
  if (last_valid_ && col == 0 && row_y == last_row_ + 1) return false;
  if (row.cells[static_cast<std::size_t>(col)].wide() == Wide::spacer_tail && col > 0)
    clear_cell(row, col - 1, row.cells[static_cast<std::size_t>(col)].style);
  const int end = col + columns - 1;
  if (row.cells[static_cast<std::size_t>(end)].wide() == Wide::wide)
    clear_cell(row, end + 1, row.cells[static_cast<std::size_t>(end)].style);
  if (!row.graphemes.empty())
    std::erase_if(row.graphemes, [&](const Grapheme& g) { return g.col >= col && g.col <= end; });
  const std::uint16_t sid = pen_id();
  Cell* out = &row.cells[static_cast<std::size_t>(col)];
  int x = 0;
  for (int i = 0; i < n; ++i) {
    Cell c;
    c.style = sid;
    c.link = link_;
    const bool wide = widths[i] == 2;
    c.set(cps[i], wide ? Wide::wide : Wide::narrow, protected_cell, false, semantic_);
    out[x++] = c;
    if (wide) {
      c.set(0, Wide::spacer_tail, protected_cell, false, semantic_);
      out[x++] = c;
    }
  }
  last_valid_ = true;
  last_row_ = row_y;
  last_end_ = end;
  // A wide character ending in column 9 starts in 8, and that is where `append_combining` must put
  // a mark.
  last_start_ = end - (widths[n - 1] == 2 ? 1 : 0);
  phantom_ = false;
  ++generation_;
  return true;
}

// Adds a mark to the last glyph. After a cursor movement, or once that glyph's row is in the
// history, there is none to add to and the mark is dropped.
void ScreenStore::append_combining(char32_t cp) {
  if (!last_valid_ || last_row_ < 0) return;
  combine_at(last_row_, last_start_, cp);
}

void ScreenStore::combine_at(int row_y, int col, char32_t cp) {
  if (row_y < 0 || row_y >= rows_ || col < 0 || col >= cols_) return;
  Row& row = active_mut().at(row_y);
  // The second half of a wide character holds no text; the mark goes to the first half.
  if (col > 0 && row.cells[static_cast<std::size_t>(col)].wide() == Wide::spacer_tail) --col;
  Cell& c = row.cells[static_cast<std::size_t>(col)];
  // xterm keeps a mark on a blank cell: an accent over a space.
  if (c.codepoint() == 0) {
    // A spacer also has code point 0, but it stands for part of a wide character and must not
    // become a space.
    if (c.wide() != Wide::narrow) return;
    c.set(U' ', Wide::narrow, c.is_protected(), false, c.semantic());
  }
  auto it = std::lower_bound(row.graphemes.begin(), row.graphemes.end(), static_cast<std::uint16_t>(col),
                             [](const Grapheme& a, std::uint16_t x) { return a.col < x; });
  if (it == row.graphemes.end() || it->col != col)
    it = row.graphemes.insert(it, Grapheme{static_cast<std::uint16_t>(col), {}});
  // The base character counts towards libvterm's limit for a cell, as it does in `on_putglyph`;
  // further marks are dropped.
  if (it->rest.size() + 1 >= VTERM_MAX_CHARS_PER_CELL) return;
  it->rest.push_back(cp);
  c.set(c.codepoint(), c.wide(), c.is_protected(), true, c.semantic());
  ++generation_;
}

// The base character and its marks as one string; empty for a blank cell, a spacer or a position
// outside the grid.
std::u32string ScreenStore::cluster_at(int row_y, int col) const {
  std::u32string out;
  if (row_y < 0 || row_y >= rows_ || col < 0 || col >= cols_) return out;
  const Row& row = active().at(row_y);
  const Cell& c = row.cells[static_cast<std::size_t>(col)];
  if (c.codepoint() == 0) return out;
  out.push_back(c.codepoint());
  if (c.has_grapheme())
    if (const auto* rest = row.grapheme_at(static_cast<std::size_t>(col))) out += *rest;
  return out;
}

// Replaces the text of a cell that already has some, keeping its width, style, link, protection
// and semantic mark. A caller whose new text has another width must deal with the neighbouring
// cell itself.
void ScreenStore::set_cluster(int row_y, int col, std::u32string_view cps) {
  if (muted || cps.empty() || row_y < 0 || row_y >= rows_ || col < 0 || col >= cols_) return;
  Row& row = active_mut().at(row_y);
  Cell& c = row.cells[static_cast<std::size_t>(col)];
  if (c.codepoint() == 0) return;
  if (c.has_grapheme()) drop_grapheme(row, col);
  const bool more = cps.size() > 1;
  c.set(cps[0], c.wide(), c.is_protected(), more, c.semantic());
  if (more) {
    auto it = std::lower_bound(row.graphemes.begin(), row.graphemes.end(), static_cast<std::uint16_t>(col),
                               [](const Grapheme& a, std::uint16_t x) { return a.col < x; });
    row.graphemes.insert(it, Grapheme{static_cast<std::uint16_t>(col), std::u32string(cps.substr(1))});
  }
  ++generation_;
}

// Blanks the character that starts at `col`, with both halves when it is wide, so that no spacer
// tail is left alone.
void ScreenStore::erase_cell(int row_y, int col) {
  if (muted || row_y < 0 || row_y >= rows_ || col < 0 || col >= cols_) return;
  Row& row = active_mut().at(row_y);
  const std::uint16_t blank = blank_id();
  const bool wide = row.cells[static_cast<std::size_t>(col)].wide() == Wide::wide;
  clear_cell(row, col, blank);
  if (wide && col + 1 < cols_) clear_cell(row, col + 1, blank);
  ++generation_;
}

// The base character of the last glyph, or 0 when a cursor movement, a scroll or a change of
// screen has made it invalid.
char32_t ScreenStore::last_glyph() const {
  if (!last_valid_ || last_row_ < 0 || last_row_ >= rows_) return 0;
  return active().at(last_row_).cells[static_cast<std::size_t>(last_start_)].codepoint();
}

int ScreenStore::on_movecursor(VTermPos pos, VTermPos, int visible) {
  cursor_.row = pos.row;
  cursor_.col = pos.col;
  cursor_.visible = visible != 0;
  // The move libvterm reports at the end of a text run, to just after the last glyph, is not a
  // cursor movement between glyphs.
  // At a pending wrap libvterm leaves the cursor on the last glyph's first column.
  const bool after_last = pos.row == last_row_ && (pos.col == std::min(last_end_ + 1, cols_ - 1) || (phantom_ && pos.col == last_start_));
  if (last_valid_ && !after_last) last_valid_ = false;
  if (!(phantom_ && pos.row == last_row_ && pos.col == last_start_)) phantom_ = false;
  ++generation_;
  return 1;
}

// Scrolls whole rows of a region: a positive `downward` moves the content up, a negative one down.
// Rows are moved as objects, and those pushed out are blanked and used again at the other end.
int ScreenStore::on_scrollrect(VTermRect rect, int downward, int rightward) {
  if (muted) return 1;
  if (rightward != 0 || rect.start_col != 0 || rect.end_col != cols_) return 0;  // libvterm falls back to moverect + erase
  const int top = std::max(0, rect.start_row), bottom = std::min(rows_, rect.end_row);
  const int height = bottom - top;
  if (height <= 0 || downward == 0) return 1;
  Grid& g = active_mut();
  const std::uint16_t blank = blank_id();
  // A scroll further than the region is high clears it, the same as one of exactly its height.
  const int n = std::min(std::abs(downward), height);
  ++generation_;
  if (downward > 0) {
    // Done before any row moves, while the rows at the top still hold their text. A region that
    // starts lower, or the alternate screen, adds nothing to the history.
    if (top == 0 && !alt_active_)
      for (int i = 0; i < n; ++i) push_history(g.at(i));
    if (top == 0 && bottom == rows_) {
      // The whole screen needs no row moved; a smaller region must leave the rows outside it in
      // place.
      g.rotate_up(n);
    } else {
      std::vector<Row> moved;
      moved.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) moved.push_back(std::move(g.at(top + i)));
      for (int y = top; y + n < bottom; ++y) g.at(y) = std::move(g.at(y + n));
      for (int i = 0; i < n; ++i) g.at(bottom - n + i) = std::move(moved[static_cast<std::size_t>(i)]);
    }
    for (int y = bottom - n; y < bottom; ++y) {
      Row& r = g.at(y);
      r.cells.assign(static_cast<std::size_t>(cols_), Cell{});
      if (blank) for (auto& c : r.cells) c.style = blank;
      r.graphemes.clear();
      r.wrap = r.wrap_continuation = r.double_width = false;
      r.semantic_prompt = 0;
    }
    if (last_valid_ && last_row_ >= top && last_row_ < bottom) {
      last_row_ -= n;
      // -1 stays valid on the primary screen, because the glyph's row is then the newest in the
      // history, where a wrap can still be marked: a scroll by 3 takes row 2 to -1 and pushes it
      // last. Any smaller number is a row with others after it.
      if (last_row_ < top && !(top == 0 && !alt_active_ && last_row_ == -1)) last_valid_ = false;
    }
  } else {
    std::vector<Row> moved;
    moved.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) moved.push_back(std::move(g.at(bottom - n + i)));
    for (int y = bottom - 1; y - n >= top; --y) g.at(y) = std::move(g.at(y - n));
    for (int i = 0; i < n; ++i) {
      Row& r = g.at(top + i);
      r = std::move(moved[static_cast<std::size_t>(i)]);
      r.cells.assign(static_cast<std::size_t>(cols_), Cell{});
      if (blank) for (auto& c : r.cells) c.style = blank;
      r.graphemes.clear();
      r.wrap = r.wrap_continuation = r.double_width = false;
      r.semantic_prompt = 0;
    }
    if (last_valid_ && last_row_ >= top && last_row_ < bottom) {
      last_row_ += n;
      if (last_row_ >= bottom) last_valid_ = false;
    }
  }
  // Rows at the region's edges no longer continue one another.
  if (top > 0) g.at(top).wrap_continuation = false, g.at(top - 1).wrap = false;
  if (bottom < rows_) g.at(bottom - 1).wrap = false, g.at(bottom).wrap_continuation = false;
  return 1;
}

// Packs a row into the history without its trailing empty cells, then drops the oldest rows until
// the byte limit holds. A row larger than the whole limit drops out again itself.
void ScreenStore::push_history(Row& row) {
  if (history_limit_ == 0) return;
  int used = cols_;
  while (used > 0 && row.cells[static_cast<std::size_t>(used - 1)].empty()) --used;
  PackedRow h = PackedRow::pack(row, static_cast<std::size_t>(used));
  history_bytes_ += h.bytes();
  history_.push_back(std::move(h));
  while (history_bytes_ > history_limit_ && !history_.empty()) {
    history_bytes_ -= history_.front().bytes();
    history_.pop_front();
  }
}

int ScreenStore::on_moverect(VTermRect dest, VTermRect src) {
  if (muted) return 1;
  Grid& g = active_mut();
  const int h = src.end_row - src.start_row, w = src.end_col - src.start_col;
  if (h <= 0 || w <= 0) return 1;
  ++generation_;
  auto copy_row = [&](int dy, int sy) {
    Row& d = g.at(dy);
    if (dy == sy) {
      // Within one row the two ranges may overlap, as when characters are inserted or deleted, so
      // this cannot be a plain copy.
      std::memmove(&d.cells[static_cast<std::size_t>(dest.start_col)], &d.cells[static_cast<std::size_t>(src.start_col)],
                   static_cast<std::size_t>(w) * sizeof(Cell));
      if (!d.graphemes.empty()) {
        std::vector<Grapheme> keep;
        for (auto& gr : d.graphemes) {
          if (gr.col >= src.start_col && gr.col < src.end_col) {
            // Marks follow their characters: moving from column 10 to 8 takes an entry at 12 to
            // 10.
            keep.push_back({static_cast<std::uint16_t>(gr.col - src.start_col + dest.start_col), gr.rest});
          } else if (gr.col < dest.start_col || gr.col >= dest.start_col + w) {
            keep.push_back(gr);
          }
        }
        // A moved entry can pass one that stayed, so the order by column has to be restored.
        std::sort(keep.begin(), keep.end(), [](const Grapheme& a, const Grapheme& b) { return a.col < b.col; });
        d.graphemes = std::move(keep);
      }
    } else {
      const Row& s = g.at(sy);
      std::copy(s.cells.begin() + src.start_col, s.cells.begin() + src.end_col, d.cells.begin() + dest.start_col);
      std::erase_if(d.graphemes, [&](const Grapheme& gr) { return gr.col >= dest.start_col && gr.col < dest.start_col + w; });
      for (auto& gr : s.graphemes)
        if (gr.col >= src.start_col && gr.col < src.end_col)
          d.graphemes.push_back({static_cast<std::uint16_t>(gr.col - src.start_col + dest.start_col), gr.rest});
      std::sort(d.graphemes.begin(), d.graphemes.end(), [](const Grapheme& a, const Grapheme& b) { return a.col < b.col; });
      // The wrap marks concern whole lines, so they follow only when the whole row is copied.
      if (dest.start_col == 0 && w == cols_) {
        d.wrap = s.wrap;
        d.wrap_continuation = s.wrap_continuation;
      }
    }
  };
  // Rows are taken in the order that reads a source row before it is overwritten. Moving rows 3 to
  // 5 up by one copies 3, 4, 5; moving them down copies 5, 4, 3.
  if (dest.start_row < src.start_row) {
    for (int i = 0; i < h; ++i) copy_row(dest.start_row + i, src.start_row + i);
  } else {
    for (int i = h - 1; i >= 0; --i) copy_row(dest.start_row + i, src.start_row + i);
  }
  for (int i = 0; i < h; ++i) {
    Row& d = g.at(dest.start_row + i);
    for (int x : {dest.start_col, dest.end_col, src.start_col, src.end_col}) mend_wide(d, x);
  }
  return 1;
}

int ScreenStore::on_erase(VTermRect rect, int selective) {
  if (muted) return 1;
  Grid& g = active_mut();
  const std::uint16_t blank = blank_id();
  ++generation_;
  const int c0 = std::max(0, rect.start_col), c1 = std::min(cols_, rect.end_col);
  for (int y = std::max(0, rect.start_row); y < std::min(rows_, rect.end_row); ++y) {
    Row& r = g.at(y);
    for (int x = c0; x < c1; ++x) {
      // A selective erase passes over the cells written as protected.
      if (selective && r.cells[static_cast<std::size_t>(x)].is_protected()) continue;
      clear_cell(r, x, blank);
    }
    // After the cells are blank, the two edges are checked for wide characters that reached across
    // them.
    mend_wide(r, c0);
    mend_wide(r, c1);
    // Part of a row may go while the line still runs on, so the wrap and prompt marks are cleared
    // just for a full-width erase.
    if (c0 == 0 && c1 == cols_) {
      r.wrap = false;
      r.wrap_continuation = false;
      r.semantic_prompt = 0;
    }
  }
  return 1;
}

// Resets the part of the pen that libvterm controls. `extra_` is left as it is and changes through
// `set_extra`.
int ScreenStore::on_initpen() {
  pen_ = Style{};
  pen_dirty_ = true;
  return 1;
}

// Takes over one attribute. Those not listed leave the pen unchanged and cost no more than a new
// lookup, since the pen is marked dirty either way. An underline number other than 1 to 3 means
// none.
int ScreenStore::on_setpenattr(VTermAttr attr, VTermValue* val) {
  auto flag = [&](std::uint16_t f, bool on) { pen_.flags = static_cast<std::uint16_t>(on ? (pen_.flags | f) : (pen_.flags & ~f)); };
  switch (attr) {
    case VTERM_ATTR_BOLD: flag(style_flag::bold, val->boolean); break;
    case VTERM_ATTR_ITALIC: flag(style_flag::italic, val->boolean); break;
    case VTERM_ATTR_BLINK: flag(style_flag::blink, val->boolean); break;
    case VTERM_ATTR_REVERSE: flag(style_flag::inverse, val->boolean); break;
    case VTERM_ATTR_STRIKE: flag(style_flag::strikethrough, val->boolean); break;
    case VTERM_ATTR_UNDERLINE: {
      Underline u = Underline::none;
      switch (val->number) {
        case 1: u = Underline::single; break;
        case 2: u = Underline::double_; break;
        case 3: u = Underline::curly; break;
        default: break;
      }
      pen_.set_underline(u);
      break;
    }
    case VTERM_ATTR_FOREGROUND: pen_.fg = from_vterm(val->color); break;
    case VTERM_ATTR_BACKGROUND: pen_.bg = from_vterm(val->color); break;
    default: break;
  }
  pen_dirty_ = true;
  return 1;
}

// Cursor shapes without a case of their own are drawn as a block. The alternate screen is switched
// from here, through `set_alternate`.
int ScreenStore::on_settermprop(VTermProp prop, VTermValue* val) {
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE: cursor_.visible = val->boolean != 0; break;
    case VTERM_PROP_CURSORBLINK: cursor_.blink = val->boolean != 0; break;
    case VTERM_PROP_CURSORSHAPE:
      switch (val->number) {
        case VTERM_PROP_CURSORSHAPE_UNDERLINE: cursor_.shape = CursorShape::underline; break;
        case VTERM_PROP_CURSORSHAPE_BAR_LEFT: cursor_.shape = CursorShape::bar; break;
        default: cursor_.shape = CursorShape::block; break;
      }
      break;
    case VTERM_PROP_ALTSCREEN: set_alternate(val->boolean != 0); break;
    default: break;
  }
  ++generation_;
  return 1;
}

// Changes the size without wrapping lines again: rows are cut or padded on the right. `cols_` must
// still be the old width, as it is compared with the new one. `cursor_shift` receives how far the
// content moved, 0 or negative.
void ScreenStore::resize_grid(Grid& g, int new_cols, int new_rows, bool primary, int* cursor_shift) {
  // Linearise the ring first so rows can be dropped or added at either end.
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(g.rows()));
  for (int y = 0; y < g.rows(); ++y) rows.push_back(std::move(g.at(y)));
  int shift = 0;
  if (new_rows < static_cast<int>(rows.size())) {
    int surplus = static_cast<int>(rows.size()) - new_rows;
    // Blank rows below the cursor go first, then rows off the top (into history).
    while (surplus > 0 && static_cast<int>(rows.size()) - 1 > cursor_.row) {
      const Row& last = rows.back();
      bool blank = std::all_of(last.cells.begin(), last.cells.end(), [](const Cell& c) { return c.empty(); });
      if (!blank) break;
      rows.pop_back();
      --surplus;
    }
    // From 24 to 20 rows with the cursor on row 21 and two blank rows below, those two go first.
    // The other two come off the top, and the shift of -2 puts the cursor on row 19.
    for (int i = 0; i < surplus; ++i) {
      if (primary) push_history(rows[static_cast<std::size_t>(i)]);
    }
    rows.erase(rows.begin(), rows.begin() + surplus);
    shift = -surplus;
  }
  while (static_cast<int>(rows.size()) < new_rows) rows.emplace_back();
  for (auto& r : rows) {
    r.cells.resize(static_cast<std::size_t>(new_cols));
    // A narrower row has lost its end, so it no longer wraps, and a wide character cut in half at
    // the new edge is blanked.
    if (new_cols < cols_) {
      std::erase_if(r.graphemes, [&](const Grapheme& gr) { return gr.col >= new_cols; });
      r.wrap = false;
      if (new_cols > 0 && r.cells.back().wide() == Wide::wide) r.cells.back() = Cell{};
    }
  }
  g.raw() = std::move(rows);
  g.set_top(0);
  if (cursor_shift) *cursor_shift = shift;
}

namespace {

bool blank_row(const Row& r) {
  return std::all_of(r.cells.begin(), r.cells.end(), [](const Cell& c) { return c.empty(); });
}

// Wraps lines again at a new width, one source row at a time: a line (soft-wrapped rows joined)
// is never gathered whole, and only the rows the caller builds get cells, so the cost grows with
// the text and the rows kept, never with rows × width.
class Rewrap {
 public:
  // `build(k)`: whether output row k gets its cells; `emit(k, row)` takes each built row (its
  // cells only as far as the text went).
  Rewrap(int cols, const std::function<bool(std::size_t)>& build,
         const std::function<void(std::size_t, Row&&)>& emit)
      : cols_(cols), build_(build), emit_(emit) {}

  // The next source row; `cursor_col` >= 0 when the cursor is on it.
  void add(Row& r, int cursor_col) {
    // Row by row, this extends the open line or starts a new one. Rows must come from oldest to
    // newest, followed by `finish`, before the counts and the cursor are read.
    if (!open_) start_line(r);
    std::size_t keep = r.cells.size();
    // In a row that wraps, blanks at the end are part of the text that goes on below, so just the
    // spacer head is left out. In the last row of a line trailing blanks are dropped.
    if (r.wrap && !r.double_width) {
      if (keep > 0 && r.cells[keep - 1].wide() == Wide::spacer_head) --keep;
    } else {
      while (keep > 0 && r.cells[keep - 1].empty()) --keep;
    }
    if (cursor_col >= 0) {
      cursor_line_ = true;
      have_cursor_ = true;
      // The cursor is kept as an offset into the line: column 5 of the second row, after 80 cells,
      // is 85.
      cursor_off_ = line_pos_ + static_cast<std::size_t>(cursor_col);
    }
    std::size_t gi = 0;
    for (std::size_t i = 0; i < keep;) {
      Cell c = r.cells[i];
      const bool wide = c.wide() == Wide::wide && i + 1 < keep && r.cells[i + 1].wide() == Wide::spacer_tail;
      int w = wide ? 2 : 1;
      if (!wide && c.wide() != Wide::narrow) {  // half of a wide character: a blank
        const std::uint16_t style = c.style;
        c = Cell{};
        c.style = style;
      }
      if (w > cols_) {  // a wide character on a screen one column wide: nothing to show
        c = Cell{};
        w = 1;
      }
      // Starts the next row when a cell does not fit, not when a row is full, so text that ends
      // exactly at the edge makes no empty row after it.
      if (x_ + w > cols_) {
        if (w == 2 && x_ == cols_ - 1 && building_) {
          Cell head;
          head.set(0, Wide::spacer_head, false, false, Semantic::output);
          cur_.cells.push_back(head);
        }
        next_row(true);
      }
      const std::size_t at = line_pos_ + i;
      // The first cell that reaches past the offset holds the cursor; on either half of a wide
      // character it lands on the first.
      if (cursor_line_ && !placed_ && cursor_off_ < at + static_cast<std::size_t>(w)) {
        placed_ = true;
        cursor_row_ = emitted_;
        cursor_col_ = x_;
      }
      // With cells not being built, rows and columns are counted in the same way, so both passes
      // number the rows alike. When building, marks are moved out of the source row, which is used
      // up by this.
      if (building_) {
        while (gi < r.graphemes.size() && r.graphemes[gi].col < i) ++gi;
        if (gi < r.graphemes.size() && r.graphemes[gi].col == i) {
          cur_.graphemes.push_back({static_cast<std::uint16_t>(x_), std::move(r.graphemes[gi].rest)});
          ++gi;
        }
        cur_.cells.push_back(c);
        if (wide) cur_.cells.push_back(r.cells[i + 1]);
      }
      x_ += w;
      i += static_cast<std::size_t>(w);
    }
    line_pos_ += keep;
    open_ = r.wrap && !r.double_width;
    if (!open_) end_line();
  }

  // After the last source row.
  void finish() {
    if (open_) end_line();
  }

  std::size_t rows() const { return emitted_; }
  bool have_cursor() const { return have_cursor_; }
  std::size_t cursor_row() const { return cursor_row_; }
  int cursor_col() const { return cursor_col_; }

 private:
  void start_line(const Row& r) {
    double_width_ = r.double_width;
    line_pos_ = 0;
    cursor_line_ = false;
    placed_ = false;
    begin_row(false);
    // Just the first row of a line carries the prompt mark, so wrapping it into more rows does not
    // multiply prompts.
    cur_.semantic_prompt = r.semantic_prompt;
  }

  void begin_row(bool continuation) {
    building_ = build_(emitted_);
    cur_ = Row{};
    cur_.wrap_continuation = continuation;
    cur_.double_width = double_width_;
    x_ = 0;
  }

  void next_row(bool wrap) {
    cur_.wrap = wrap;
    if (building_) emit_(emitted_, std::move(cur_));
    ++emitted_;
    begin_row(wrap);
  }

  void end_line() {
    if (cursor_line_ && !placed_) {
      // Past the line's text: as far past it as before, on rows of its own when it must.
      const std::size_t past = cursor_off_ - std::min(cursor_off_, line_pos_);
      std::size_t at = static_cast<std::size_t>(x_) + past;
      while (at >= static_cast<std::size_t>(cols_)) {
        next_row(false);
        at -= static_cast<std::size_t>(cols_);
      }
      placed_ = true;
      cursor_row_ = emitted_;
      cursor_col_ = static_cast<int>(at);
    }
    cursor_line_ = false;
    open_ = false;
    cur_.wrap = false;
    if (building_) emit_(emitted_, std::move(cur_));
    ++emitted_;
  }

  const int cols_;
  // References, not copies: both function objects must be named variables that live as long as
  // this Rewrap.
  const std::function<bool(std::size_t)>& build_;
  const std::function<void(std::size_t, Row&&)>& emit_;
  Row cur_;
  bool building_ = false;
  bool open_ = false;  // the last row added wraps into the next
  bool double_width_ = false;
  int x_ = 0;
  std::size_t line_pos_ = 0;  // cells of the line before the current source row
  std::size_t emitted_ = 0;
  bool cursor_line_ = false, placed_ = false, have_cursor_ = false;
  std::size_t cursor_off_ = 0, cursor_row_ = 0;
  int cursor_col_ = 0;
};

}  // namespace

// Reflow, as terminals that reflow do it: the history and the primary screen are cut into lines
// at the rows that do not wrap, each line is wrapped again at the new width (a wide character
// that does not fit in the last column goes to the next row whole, leaving a spacer), and the
// newest rows make the screen. The cursor stays on its character (or as far past the line's end
// as it was); rows pushed above the screen are history again, within the byte limit.
//
// A first pass only counts the rows, so the second builds just the screen and the history rows
// the byte limit can keep; history rows keep no trailing blanks, whatever the width. The old
// history is let go as it is read, so the two never add up to much more than the limit.
void ScreenStore::reflow_primary(int new_cols, int new_rows, bool track_cursor, int& cursor_row, int& cursor_col) {
  // Copied because the parameters are also the result and are overwritten at the end.
  const int anchor_y = cursor_row, anchor_x = cursor_col;
  // The screen down to its last row in use, or the cursor's row; blank rows below are no text.
  int end = track_cursor ? std::min(anchor_y, rows_ - 1) + 1 : 0;
  // With text down to row 5 and the cursor on row 7, `end` is 8; the rows below would otherwise
  // push text into the history as blank lines.
  for (int y = 0; y < rows_; ++y)
    if (!blank_row(primary_.at(y))) end = std::max(end, y + 1);
  // -1 says that the cursor is not on this row, so a negative column is raised to 0.
  const auto cursor_on = [&](int y) { return track_cursor && y == anchor_y ? std::max(anchor_x, 0) : -1; };

  // Counting.
  std::size_t total = 0, cursor_out = 0;
  int cursor_x = 0;
  bool have_cursor = false;
  {
    const std::function<bool(std::size_t)> none = [](std::size_t) { return false; };
    const std::function<void(std::size_t, Row&&)> drop = [](std::size_t, Row&&) {};
    Rewrap count(new_cols, none, drop);
    Row scratch;
    for (const PackedRow& p : history_) {
      p.unpack(scratch);
      count.add(scratch, -1);
    }
    for (int y = 0; y < end; ++y) {
      // A copy, because this pass must leave the primary screen whole for the second one.
      scratch = primary_.at(y);
      count.add(scratch, cursor_on(y));
    }
    count.finish();
    total = count.rows();
    have_cursor = count.have_cursor();
    cursor_out = count.cursor_row();
    cursor_x = count.cursor_col();
  }

  // The newest rows are the screen; the cursor stays on it. Of the rows above it, no more can be
  // kept than the limit holds of the smallest rows.
  const std::size_t screen_rows = static_cast<std::size_t>(new_rows);
  // 100 rows on a screen of 24 start at 76. With the cursor on row 70 the screen starts there
  // instead, and rows 94 to 99 are not built.
  std::size_t start = total > screen_rows ? total - screen_rows : 0;
  if (have_cursor && cursor_out < start) start = cursor_out;
  const std::size_t most = history_limit_ / (sizeof(PackedRow) + 3);
  // Rows before this one would be dropped by the byte limit anyway, so no cells are made for them.
  const std::size_t keep_from = history_limit_ == 0 ? start : start - std::min(start, most);

  std::deque<PackedRow> kept;
  std::uint64_t kept_bytes = 0;
  std::vector<Row> screen;
  screen.reserve(screen_rows);
  {
    const std::function<bool(std::size_t)> build = [&](std::size_t k) {
      return k >= keep_from && k < start + screen_rows;
    };
    // Rows arrive in ascending order, so appending is enough. Screen rows are widened to the full
    // width, and older ones are packed with no more cells than their text has.
    const std::function<void(std::size_t, Row&&)> take = [&](std::size_t k, Row&& r) {
      if (k >= start) {
        r.cells.resize(static_cast<std::size_t>(new_cols));
        screen.push_back(std::move(r));
        return;
      }
      kept.push_back(PackedRow::pack(r, r.cells.size()));
      kept_bytes += kept.back().bytes();
      while (kept_bytes > history_limit_ && !kept.empty()) {
        kept_bytes -= kept.front().bytes();
        kept.pop_front();
      }
    };
    Rewrap wrap(new_cols, build, take);
    Row scratch;
    while (!history_.empty()) {
      history_.front().unpack(scratch);
      history_.pop_front();
      wrap.add(scratch, -1);
    }
    for (int y = 0; y < end; ++y) {
      Row& r = primary_.at(y);
      wrap.add(r, cursor_on(y));
      r = Row{};
    }
    wrap.finish();
  }
  history_ = std::move(kept);
  // Too few rows to fill the screen: the rest is blank at the bottom.
  while (screen.size() < screen_rows) {
    screen.emplace_back();
    screen.back().cells.assign(static_cast<std::size_t>(new_cols), Cell{});
  }
  // A row cut off at the bottom no longer wraps into anything.
  screen.back().wrap = false;
  primary_.raw() = std::move(screen);
  primary_.set_top(0);
  // Both the rows and their total changed, so the byte count is made anew, and the last glyph's
  // old row number is dropped with it.
  recount_history();
  if (have_cursor) {
    cursor_row = static_cast<int>(cursor_out - start);
    cursor_col = std::min(cursor_x, new_cols - 1);
  }
}

// A new width wraps the primary screen again, while a new height alone just adds or removes rows.
// The alternate screen is not wrapped again in either case.
int ScreenStore::on_resize(int rows, int cols, VTermPos* delta) {
  int shift = 0, col_shift = 0;
  if (cols != cols_) {
    if (alt_active_) {
      // While the alternate screen shows, `cursor_` belongs to it, so the primary's position is
      // followed through `anchor_row` and `anchor_col`; a negative row means there is none.
      reflow_primary(cols, rows, anchor_row >= 0, anchor_row, anchor_col);
    } else {
      int row = cursor_.row, col = cursor_.col;
      reflow_primary(cols, rows, true, row, col);
      shift = row - cursor_.row;
      col_shift = col - cursor_.col;
    }
  } else {
    resize_grid(primary_, cols, rows, true, alt_active_ ? nullptr : &shift);
  }
  int alt_shift = 0;
  resize_grid(alt_, cols, rows, false, alt_active_ ? &alt_shift : nullptr);
  if (alt_active_) shift = alt_shift, col_shift = 0;
  // Set after both grids are done, because the helpers compare with the old size.
  cols_ = cols;
  rows_ = rows;
  // libvterm owns the cursor, so it is told how far to move it: the shift of the screen being
  // shown, added to what `delta` already holds.
  if (delta) delta->row += shift, delta->col += col_shift;
  last_valid_ = false;
  phantom_ = false;
  ++generation_;
  return 1;
}

int ScreenStore::on_setlineinfo(int row, const VTermLineInfo* info) {
  if (muted) return 1;
  // A double-width row is refused by `put_ascii` and `put_text`, and a reflow treats it as a line
  // of its own even when it wraps.
  if (row >= 0 && row < rows_) active_mut().at(row).double_width = info->doublewidth != 0;
  return 1;
}

}  // namespace zc::vt
