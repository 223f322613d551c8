// Our grid behind libvterm's state layer: both screens, scrollback with byte accounting,
// soft-wrap flags, interned styles and hyperlinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <vterm.h>

#include "vt/model.hpp"
#include "vt/packed_row.hpp"

namespace zc::vt {

// A screen's rows in a ring, so scrolling the whole screen moves no row.
class Grid {
 public:
  void reset(int cols, int rows);
  int rows() const { return static_cast<int>(rows_.size()); }
  Row& at(int y) { return rows_[index(y)]; }
  const Row& at(int y) const { return rows_[index(y)]; }
  void rotate_up(int n);  // row n becomes row 0; the old top rows become the bottom rows
  std::vector<Row>& raw() { return rows_; }
  int top() const { return top_; }
  void set_top(int t) { top_ = t; }

 private:
  std::size_t index(int y) const {
    std::size_t i = static_cast<std::size_t>(top_) + static_cast<std::size_t>(y);
    return i >= rows_.size() ? i - rows_.size() : i;
  }
  std::vector<Row> rows_;
  int top_ = 0;
};

// What the output parser keeps of the pen because libvterm drops it (SGR 2, 8, 53, 58).
struct ExtraPen {
  bool faint = false;
  bool invisible = false;
  bool overline = false;
  StyleColor underline_color;
  friend bool operator==(const ExtraPen&, const ExtraPen&) = default;
};

class ScreenStore {
 public:
  ScreenStore(int cols, int rows, std::uint64_t history_limit);
  ScreenStore(const ScreenStore&) = delete;
  ScreenStore& operator=(const ScreenStore&) = delete;

  static const VTermStateCallbacks& callbacks();  // user data: the ScreenStore

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  bool alternate_active() const { return alt_active_; }
  const Grid& active() const { return alt_active_ ? alt_ : primary_; }
  const Grid& primary() const { return primary_; }
  const Grid& alternate() const { return alt_; }
  Grid& active_mut() { return alt_active_ ? alt_ : primary_; }

  std::size_t history_size() const { return history_.size(); }
  // History rows are kept packed: these decode one (0 = oldest), the second into out's storage.
  Row history_row(std::size_t i) const { return history_[i].unpack(); }
  void history_row(std::size_t i, Row& out) const { history_[i].unpack(out); }
  const PackedRow& packed_history_row(std::size_t i) const { return history_[i]; }
  std::uint64_t history_bytes() const { return history_bytes_; }
  std::uint64_t history_limit() const { return history_limit_; }
  void clear_history();

  const Style& style(std::uint16_t id) const { return styles_[id]; }
  std::size_t style_count() const { return styles_.size(); }
  const Hyperlink& hyperlink(std::uint16_t id) const { return links_[id]; }
  std::size_t hyperlink_count() const { return links_.size(); }

  // Pen: libvterm's attributes plus the parser's extras, hyperlink, protection, semantics.
  const Style& pen() const { return pen_; }
  Style full_pen() const;
  const ExtraPen& extra() const { return extra_; }
  void set_extra(const ExtraPen& e);
  std::uint16_t current_link() const { return link_; }
  void set_link(std::string_view id, std::string_view uri);  // empty uri ends the link
  void set_semantic(Semantic s) { semantic_ = s; }
  Semantic semantic() const { return semantic_; }
  void mark_prompt_row();
  std::uint32_t next_implicit_link() const { return next_implicit_; }

  const Cursor& cursor() const { return cursor_; }
  bool pending_wrap() const;
  void cancel_pending_wrap() { phantom_ = false; }
  void set_autowrap(bool on) { autowrap_ = on; }
  std::uint64_t generation() const { return generation_; }

  // Cursor state libvterm keeps but does not report through callbacks.
  void set_cursor_visible(bool v) { cursor_.visible = v; }
  // Prints printable ASCII at the cursor without libvterm, as its putglyph calls would; the caller
  // makes sure the text ends before the last column and then moves libvterm's cursor after it.
  // Returns false (and changes nothing) when the fast way does not apply.
  bool put_ascii(std::string_view text, bool protected_cell);
  // The same for code points of known width (1 or 2) taking `columns` columns in all.
  bool put_text(const char32_t* cps, const std::uint8_t* widths, int n, int columns, bool protected_cell);
  bool cursor_after_last_glyph() const {
    return last_valid_ && cursor_.row == last_row_ && cursor_.col == last_end_ + 1;
  }
  // Adds a combining mark to the last glyph put.
  void append_combining(char32_t cp);
  // Adds a combining mark to the character in a cell; an empty cell takes none.
  void combine_at(int row, int col, char32_t cp);
  // The character of the last glyph put, 0 when there is none on the screen.
  char32_t last_glyph() const;
  // Where the last glyph put starts, while it is on the screen.
  bool last_glyph_at(int& row, int& col) const {
    if (!last_valid_ || last_row_ < 0 || last_row_ >= rows_) return false;
    row = last_row_;
    col = last_start_;
    return true;
  }
  // The code points of the cell at (row, col): its character and the rest of its cluster.
  std::u32string cluster_at(int row, int col) const;
  // Makes the character of an occupied cell the cluster `cps` (its width stays).
  void set_cluster(int row, int col, std::u32string_view cps);
  // Blanks one cell in the pen's background (a wide character's other half too).
  void erase_cell(int row, int col);

  // A position on the primary screen that a reflow carries along while the alternate screen is
  // shown (the cursor saved on entering it); row -1 = none.
  int anchor_row = -1, anchor_col = 0;

  // Alternate screen switch (libvterm's flag, or our own for mode 47).
  void set_alternate(bool on);

  // Restoring a saved terminal. While `muted`, libvterm's callbacks change no cell (the cursor,
  // the pen and the pending wrap still follow libvterm), so a script can align libvterm's
  // hidden state without touching what was restored.
  bool muted = false;
  Grid& grid_mut(bool alternate) { return alternate ? alt_ : primary_; }
  std::deque<PackedRow>& history_mut() { return history_; }
  void recount_history();  // after history_mut(): recompute the bytes and evict to the limit
  std::uint16_t intern_style(const Style& s) { return intern(s); }
  std::uint16_t intern_link(const Hyperlink& h);
  void set_current_link(std::uint16_t id) { link_ = id < links_.size() ? id : 0; }
  void set_next_implicit_link(std::uint32_t n) { next_implicit_ = n; }
  void touch() { ++generation_; }
  void sync_cursor(int row, int col) {
    cursor_.row = row;
    cursor_.col = col;
  }

 private:
  friend struct StoreCallbacks;
  int on_putglyph(VTermGlyphInfo* info, VTermPos pos);
  int on_movecursor(VTermPos pos, VTermPos oldpos, int visible);
  int on_scrollrect(VTermRect rect, int downward, int rightward);
  int on_moverect(VTermRect dest, VTermRect src);
  int on_erase(VTermRect rect, int selective);
  int on_initpen();
  int on_setpenattr(VTermAttr attr, VTermValue* val);
  int on_settermprop(VTermProp prop, VTermValue* val);
  int on_resize(int rows, int cols, VTermPos* delta);
  int on_setlineinfo(int row, const VTermLineInfo* info);

  std::uint16_t intern(const Style& s);
  void compact_styles();
  void compact_links();
  // f(style, link) for every cell of both screens and every run of the history.
  template <class F>
  void for_each_id(F&& f) {
    for (Grid* g : {&primary_, &alt_})
      for (int y = 0; y < g->rows(); ++y)
        for (const Cell& c : g->at(y).cells) f(c.style, c.link);
    for (const PackedRow& p : history_) p.for_each_run(f);
  }
  // New style and link ids (no map: unchanged) on both screens and in the history.
  void remap_ids(const std::vector<std::uint16_t>* styles, const std::vector<std::uint16_t>* links);
  static constexpr std::size_t kLinkCompactAt = 4096;
  bool link_compact_failed_ = false;
  std::uint16_t pen_id();
  std::uint16_t blank_id();  // the erase style: the pen's background only
  void push_history(Row& row);
  void clear_cell(Row& row, int col, std::uint16_t style);
  void drop_grapheme(Row& row, int col);
  void mend_wide(Row& row, int x);
  void resize_grid(Grid& g, int new_cols, int new_rows, bool primary, int* cursor_shift);
  void reflow_primary(int new_cols, int new_rows, bool track_cursor, int& cursor_row, int& cursor_col);

  int cols_, rows_;
  Grid primary_, alt_;
  bool alt_active_ = false;
  std::deque<PackedRow> history_;
  std::uint64_t history_bytes_ = 0;
  std::uint64_t history_limit_;

  std::vector<Style> styles_;
  std::unordered_map<std::uint64_t, std::vector<std::uint16_t>> style_index_;
  std::vector<Hyperlink> links_;
  std::unordered_map<std::string, std::uint16_t> link_index_;

  Style pen_;
  ExtraPen extra_;
  std::uint16_t pen_id_ = 0;
  bool pen_dirty_ = false;
  std::uint16_t link_ = 0;
  std::uint32_t next_implicit_ = 1;
  Semantic semantic_ = Semantic::output;

  Cursor cursor_;
  bool autowrap_ = true;
  bool phantom_ = false;
  // The last glyph put, for soft-wrap detection: row -1 is the newest history row.
  bool last_valid_ = false;
  int last_row_ = 0;
  int last_end_ = 0;  // last column the glyph covered
  int last_start_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace zc::vt
