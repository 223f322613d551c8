// The emulator's public operations: making one, feeding it, resizing, colours, and reading its
// state, text and repaint.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "vt/emulator_impl.hpp"
#include "vt/osc7501.hpp"
#include "vt/seq.hpp"
#include "vt/text.hpp"
#include "platform/stdio.hpp"

namespace zc::vt {

namespace {

std::string sanitize_identity(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() >= 64) break;
    if (c >= 0x20 && c <= 0x7E) out.push_back(c);
  }
  return out;
}

bool is_dark(Rgb bg) { return 299 * bg.r + 587 * bg.g + 114 * bg.b < 128000; }

}  // namespace

Emulator::Impl::Impl(int cols, int rows, std::uint64_t history)
    : store(cols, rows, history),
      shadow(cols),
      osc7501(&osc7501::handle) {
  vt = vterm_new(rows, cols);
  if (!vt) {
    platform::log_line("vterm_new failed");
    std::abort();
  }
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, &Impl::on_output, this);
  state = vterm_obtain_state(vt);
  vterm_state_set_callbacks(state, &ScreenStore::callbacks(), &store);
  vterm_state_reset(state, 1);
  // libvterm restores a zeroed pen (black on black) when a cursor restore comes before any save.
  forward("\x1b" "7");
  shadow.scroll_bottom = rows - 1;
  shadow.scroll_right = cols - 1;
}

Emulator::Impl::~Impl() { vterm_free(vt); }

void Emulator::Impl::on_output(const char* s, std::size_t len, void* user) {
  static_cast<Impl*>(user)->effects.replies.append(s, len);
}

void Emulator::Impl::append_screen_text(std::string& text) const {
  // Logical lines: soft-wrapped rows joined, each line trimmed; trailing blank lines dropped.
  const int cols = store.cols();
  std::string line;
  std::vector<std::string> lines;
  auto add_row = [&](const Row& r) {
    append_row_text(line, r, cols, !r.wrap);
    if (!r.wrap) {
      lines.push_back(std::move(line));
      line.clear();
    }
  };
  if (!store.alternate_active()) {
    Row r;
    for (std::size_t i = 0; i < store.history_size(); ++i) {
      store.history_row(i, r);
      add_row(r);
    }
  }
  const Grid& g = store.active();
  for (int y = 0; y < g.rows(); ++y) add_row(g.at(y));
  if (!line.empty()) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text.push_back('\n');
    text += lines[i];
  }
}

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Emulator::Emulator(Emulator&&) noexcept = default;
Emulator& Emulator::operator=(Emulator&&) noexcept = default;
Emulator::~Emulator() = default;

Emulator Emulator::create(std::uint16_t cols, std::uint16_t rows, std::uint64_t history_bytes) {
  const int c = cols < 2 ? 1 : cols, r = rows < 2 ? 1 : rows;
  return Emulator(std::make_unique<Impl>(c, r, history_bytes));
}

void Emulator::write(std::string_view bytes) { impl_->parser.feed(bytes, *impl_); }

Effects Emulator::take_effects() { return std::exchange(impl_->effects, Effects{}); }
const Effects& Emulator::effects() const { return impl_->effects; }
void Emulator::discard_replies(std::size_t keep) {
  if (impl_->effects.replies.size() > keep) impl_->effects.replies.resize(keep);
}

void Emulator::set_identity(std::string_view identity) { impl_->identity = sanitize_identity(identity); }
const std::string& Emulator::identity() const { return impl_->identity; }

void Emulator::set_colors(std::optional<Rgb> fg, std::optional<Rgb> bg, std::optional<Rgb> cursor,
                          std::optional<CellPixels> cell) {
  Impl& m = *impl_;
  bool changed = false;
  if (fg) {
    changed |= m.fg != *fg;
    m.fg = *fg;
  }
  if (bg) {
    changed |= m.bg != *bg;
    m.bg = *bg;
    m.dark = is_dark(*bg);
  }
  if (cursor) {
    changed |= m.cursor_color != *cursor;
    m.cursor_color = *cursor;
  }
  if (cell) m.cell = *cell;
  if (changed && m.shadow.mode(Mode::color_scheme_updates)) m.effects.replies += m.dark ? "\x1b[?997;1n" : "\x1b[?997;2n";
}

void Emulator::set_osc7501_handler(Osc7501Handler handler) { impl_->osc7501 = std::move(handler); }

void Emulator::resize(std::uint16_t cols, std::uint16_t rows) {
  Impl& m = *impl_;
  const int c = cols < 2 ? 1 : cols, r = rows < 2 ? 1 : rows;
  if (c == m.store.cols() && r == m.store.rows()) return;
  // While the alternate screen is shown, the cursor saved on entering it follows the reflowed text.
  SavedCursor& saved = m.shadow.saved[0];
  const bool carry = m.store.alternate_active() && saved.present;
  m.store.anchor_row = carry ? saved.row : -1;
  m.store.anchor_col = carry ? saved.col : 0;
  vterm_set_size(m.vt, r, c);
  if (carry) {
    saved.row = std::clamp(m.store.anchor_row, 0, r - 1);
    saved.col = std::clamp(m.store.anchor_col, 0, c - 1);
  }
  m.store.anchor_row = -1;
  // A new size resets the margins (libvterm keeps the old ones, which can lie outside the
  // screen); the cursor stays where libvterm clamped it.
  VTermPos pos;
  vterm_state_get_cursorpos(m.state, &pos);
  const int row = std::clamp(pos.row, 0, r - 1), col = std::clamp(pos.col, 0, c - 1);
  const bool origin = m.shadow.mode(Mode::origin);
  std::string fix;
  if (origin) seq::mode(fix, mode_info(Mode::origin).number, true, false);
  fix += "\x1b[r";
  if (m.shadow.mode(Mode::left_right_margins)) fix += "\x1b[s";
  seq::cursor_to(fix, row, col);
  if (origin) {
    seq::mode(fix, mode_info(Mode::origin).number, true, true);
    seq::cursor_to(fix, row, col);
  }
  m.forward(fix);
  m.glyph_open = false;
  m.store.sync_cursor(row, col);
  m.shadow.resize_tabs(c);
  m.shadow.scroll_top = 0;
  m.shadow.scroll_bottom = r - 1;
  m.shadow.scroll_left = 0;
  m.shadow.scroll_right = c - 1;
  if (m.shadow.mode(Mode::in_band_resize)) m.reply_size(48);
}

int Emulator::cols() const { return impl_->store.cols(); }
int Emulator::rows() const { return impl_->store.rows(); }
CellPixels Emulator::cell() const { return impl_->cell; }
bool Emulator::dark() const { return impl_->dark; }
Rgb Emulator::default_fg() const { return impl_->fg; }
Rgb Emulator::default_bg() const { return impl_->bg; }
Rgb Emulator::default_cursor() const { return impl_->cursor_color; }

std::string Emulator::plain_text() const {
  std::string text;
  impl_->append_screen_text(text);
  return text;
}

std::string Emulator::plain_text_tail(std::size_t max_lines) const {
  const ScreenStore& s = impl_->store;
  const int cols = s.cols();
  const std::size_t h = s.alternate_active() ? 0 : s.history_size();
  const Grid& g = s.active();
  Row decoded;
  auto with_row = [&](std::size_t i, auto&& f) {
    if (i < h) {
      s.history_row(i, decoded);
      f(decoded);
    } else {
      f(g.at(static_cast<int>(i - h)));
    }
  };
  auto wraps = [&](std::size_t i) {
    return i < h ? s.packed_history_row(i).wrap() : g.at(static_cast<int>(i - h)).wrap;
  };
  // Logical lines from the last one back, the same rows joined and trimmed as plain_text() does;
  // the blank lines at the very end are not lines of it.
  std::vector<std::string> lines;
  std::size_t end = h + static_cast<std::size_t>(g.rows());
  bool trailing = true;
  while (end > 0 && lines.size() < max_lines) {
    std::size_t start = end - 1;
    while (start > 0 && wraps(start - 1)) --start;
    std::string line;
    for (std::size_t i = start; i < end; ++i)
      with_row(i, [&](const Row& r) { append_row_text(line, r, cols, !r.wrap); });
    // Only the very last line can end in a wrapped row.
    if (wraps(end - 1))
      while (!line.empty() && line.back() == ' ') line.pop_back();
    end = start;
    if (trailing && line.empty()) continue;
    trailing = false;
    lines.push_back(std::move(line));
  }
  std::string text;
  for (std::size_t i = lines.size(); i-- > 0;) {
    text += lines[i];
    if (i) text.push_back('\n');
  }
  return text;
}

std::size_t Emulator::plain_line_count() const {
  const ScreenStore& s = impl_->store;
  const int cols = s.cols();
  const std::size_t h = s.alternate_active() ? 0 : s.history_size();
  const Grid& g = s.active();
  auto wraps = [&](std::size_t i) {
    return i < h ? s.packed_history_row(i).wrap() : g.at(static_cast<int>(i - h)).wrap;
  };
  // The blank lines at the very end are not lines of plain_text(): they are the only ones whose
  // text matters here.
  std::size_t end = h + static_cast<std::size_t>(g.rows());
  Row decoded;
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && wraps(start - 1)) --start;
    std::string line;
    for (std::size_t i = start; i < end; ++i) {
      const Row* r = &decoded;
      if (i < h) s.history_row(i, decoded);
      else r = &g.at(static_cast<int>(i - h));
      append_row_text(line, *r, cols, !r->wrap);
    }
    if (wraps(end - 1))
      while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) break;
    end = start;
  }
  // Above them every row that does not wrap ends a line, and so does the last row kept.
  std::size_t count = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (!wraps(i) || i + 1 == end) ++count;
  return count;
}

std::vector<std::string> Emulator::screen_lines() const {
  const ScreenStore& s = impl_->store;
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(s.rows()));
  for (int y = 0; y < s.rows(); ++y) {
    std::string l;
    append_row_text(l, s.active().at(y), s.cols(), false);
    lines.push_back(std::move(l));
  }
  return lines;
}

std::string Emulator::history_text(std::size_t last_rows) const {
  const ScreenStore& s = impl_->store;
  const std::size_t h = s.history_size();
  const std::size_t from = last_rows >= h ? 0 : h - last_rows;
  std::string text, line;
  bool first = true;
  Row r;
  for (std::size_t i = from; i < h; ++i) {
    s.history_row(i, r);
    append_row_text(line, r, s.cols(), !r.wrap);
    if (!r.wrap || i + 1 == h) {
      if (!first) text.push_back('\n');
      first = false;
      text += line;
      line.clear();
    }
  }
  return text;
}

namespace {

// The history part of a paint: the newest of `want` history rows whose text, with `tail` bytes
// after it, fits in `budget`. The rows are written newest first in blocks that each start and
// end with the default pen, so a block never depends on the rows before it and the cost stays
// with the bytes kept, however many rows were asked for. Returned newest block first.
std::vector<std::string> paint_history(const ScreenStore& s, std::size_t want, int cols, std::size_t tail,
                                       std::size_t budget) {
  constexpr std::size_t kBlock = 256;
  const std::size_t h = s.history_size();
  std::vector<std::string> blocks;
  if (want == 0 || budget <= tail) return blocks;
  const std::size_t room = budget - tail;
  const std::size_t oldest = h - want;
  std::size_t total = 0;
  Row r;
  std::vector<std::size_t> starts;
  // Rows [lo, hi) as one block; `starts` gets where each row begins in it.
  auto write = [&](std::size_t lo, std::size_t hi) {
    std::string b;
    starts.clear();
    VtWriter w(s, b);
    for (std::size_t i = lo; i < hi; ++i) {
      starts.push_back(b.size());
      s.history_row(i, r);
      w.row(r, cols, false);
      if (i + 1 != h) b += "\r\n";
    }
    w.reset();
    return b;
  };
  for (std::size_t hi = h; hi > oldest;) {
    const std::size_t lo = hi - std::min(kBlock, hi - oldest);
    std::string b = write(lo, hi);
    if (total + b.size() > room) {
      // Only the newest rows of this block fit: written again from the first of them, since a
      // block written from a later row may start with a pen of its own.
      std::size_t first = lo;
      while (first < hi && total + (b.size() - starts[first - lo]) > room) ++first;
      while (first < hi) {
        b = write(first, hi);
        if (total + b.size() <= room) break;
        ++first;
      }
      if (first < hi) {
        total += b.size();
        blocks.push_back(std::move(b));
      }
      break;
    }
    total += b.size();
    blocks.push_back(std::move(b));
    hi = lo;
  }
  return blocks;
}

}  // namespace

std::string Emulator::repaint_bytes(std::uint64_t history_rows, std::size_t history_budget) const {
  const Impl& m = *impl_;
  const ScreenStore& s = m.store;
  const Shadow& sh = m.shadow;
  const int cols = s.cols(), rows = s.rows();
  // What follows the history rows: the pen reset, a line, the screen's rows pushed up, a clear.
  static constexpr std::string_view kAfter = "\x1b[0m\r\n", kClear = "\x1b[H\x1b[2J";
  const std::size_t h = s.history_size();
  std::vector<std::string> text;
  std::size_t text_size = 0;
  if (history_rows > 0 && h > 0 && !s.alternate_active()) {
    const std::size_t tail = kAfter.size() + static_cast<std::size_t>(rows) + kClear.size();
    const std::size_t want = history_rows >= h ? h : static_cast<std::size_t>(history_rows);
    text = paint_history(s, want, cols, tail, history_budget);
    for (const std::string& b : text) text_size += b.size();
  }
  std::string o;
  o.reserve(160 + static_cast<std::size_t>(cols * rows) * 2 + (text.empty() ? 0 : text_size + 16 + static_cast<std::size_t>(rows)));
  // A soft reset, the modes it leaves alone, the keyboard flags, the main screen, then a clear one.
  o += "\x1b[!p";
  for (std::size_t i = 0; i < kRepaintResets.size(); ++i) {
    if (i == kRepaintResetsBeforeKeyboard) o += "\x1b[=0;1u";
    const ModeInfo& reset = mode_info(kRepaintResets[i]);
    seq::mode(o, reset.number, reset.dec, false);
  }
  o += "\x1b[H\x1b[2J";
  if (!text.empty()) {
    for (auto it = text.rbegin(); it != text.rend(); ++it) o += *it;
    text.clear();
    o += kAfter;
    o.append(static_cast<std::size_t>(rows), '\n');
    o += kClear;
  }
  if (s.alternate_active()) o += "\x1b[?1049h";

  // Screen: every row at its own position, so nothing scrolls; a soft-wrapped row that reached
  // the last column lets the next one follow by wrapping, as it did here.
  {
    VtWriter w(s, o);
    const Grid& g = s.active();
    bool wrapped_into = false;
    for (int y = 0; y < rows; ++y) {
      const Row& r = g.at(y);
      const bool blank = std::all_of(r.cells.begin(), r.cells.end(), [](const Cell& c) { return c.empty(); });
      if (blank && !wrapped_into) continue;
      if (!wrapped_into) {
        w.reset();
        o += "\x1b[" + std::to_string(y + 1) + ";1H";
      }
      const bool full = w.row(r, cols, r.wrap);
      wrapped_into = r.wrap && full && y + 1 < rows;
    }
    w.reset();
  }
  // Modes that differ from a fresh terminal's (those the repaint sets by its own steps aside).
  for (const auto& [n, dec, on] : sh.changed_modes()) {
    if (const auto named = find_mode(n, dec); named && !mode_info(*named).repaint_repeats) continue;
    seq::mode(o, n, dec, on);
  }
  if (!sh.default_tabs()) seq::tab_stops(o, sh.tabs);
  if (sh.scroll_top != 0 || sh.scroll_bottom != rows - 1) seq::top_bottom_margins(o, sh.scroll_top, sh.scroll_bottom);
  if (sh.mode(Mode::left_right_margins) && (sh.scroll_left != 0 || sh.scroll_right != cols - 1))
    seq::left_right_margins(o, sh.scroll_left, sh.scroll_right);
  if (!sh.pwd.empty()) o += "\x1b]7;" + sh.pwd + "\x1b\\";
  if (const auto flags = sh.kitty_stack[s.alternate_active() ? 1 : 0][sh.kitty_index[s.alternate_active() ? 1 : 0]])
    o += "\x1b[=" + std::to_string(flags) + ";1u";
  if (sh.modify_other_keys_2) o += "\x1b[>4;2m";

  // Cursor: a pending wrap is rebuilt by printing the last cell again.
  const Cursor& cur = s.cursor();
  const bool origin = sh.mode(Mode::origin);
  const bool lr = origin && sh.mode(Mode::left_right_margins);
  const int crow = origin ? cur.row - sh.scroll_top : cur.row;
  if (origin) seq::mode(o, mode_info(Mode::origin).number, true, true);
  if (s.pending_wrap()) {
    const Row& r = s.active().at(cur.row);
    const int x = cur.col;
    seq::cursor_to(o, crow, lr ? x - sh.scroll_left : x);
    VtWriter w(s, o);
    Row one;
    one.cells.assign(r.cells.begin() + x, r.cells.end());
    if (const auto* rest = r.grapheme_at(static_cast<std::size_t>(x))) one.graphemes.push_back({0, *rest});
    w.row(one, cols - x, true);
    w.reset();
  } else {
    seq::cursor_to(o, crow, lr ? cur.col - sh.scroll_left : cur.col);
  }
  if (!cur.visible) seq::mode(o, mode_info(Mode::cursor_visible).number, true, false);
  seq::cursor_style(o, cur.shape, cur.blink);
  // Charsets, pen, protection and the open hyperlink.
  seq::charsets(o, sh.g, sh.gl, sh.gr, seq::Charsets::changed);
  const Style pen = s.full_pen();
  if (!pen.is_default()) VtWriter::append_sgr(o, pen);
  if (sh.protected_pen) o += "\x1b[1\"q";
  if (s.current_link() != 0) {
    const Hyperlink& hl = s.hyperlink(s.current_link());
    o += "\x1b]8;";
    if (!hl.id.empty()) o += "id=" + hl.id;
    o += ";" + hl.uri + "\x1b\\";
  }
  const std::string t = title();
  if (!t.empty()) o += "\x1b]2;" + t + "\x1b\\";
  return o;
}

std::string Emulator::title() const { return impl_->shadow.title; }
std::string Emulator::pwd() const { return impl_->shadow.pwd; }

Cursor Emulator::cursor() const {
  Cursor c = impl_->store.cursor();
  c.pending_wrap = impl_->store.pending_wrap() || impl_->margin_wrap;
  return c;
}
bool Emulator::alternate_screen() const { return impl_->store.alternate_active(); }
bool Emulator::mode(Mode m) const { return impl_->shadow.mode(m); }
bool Emulator::mode(std::uint16_t number, bool dec) const { return impl_->shadow.mode(number, dec); }
std::uint8_t Emulator::kitty_flags() const {
  const auto s = static_cast<std::size_t>(impl_->screen_index());
  return impl_->shadow.kitty_stack[s][impl_->shadow.kitty_index[s]];
}
bool Emulator::modify_other_keys_2() const { return impl_->shadow.modify_other_keys_2; }
MouseEvent Emulator::mouse_event() const { return impl_->shadow.mouse_event; }
MouseFormat Emulator::mouse_format() const { return impl_->shadow.mouse_format; }
std::string Emulator::continuation() const { return std::string(impl_->parser.held()); }
bool Emulator::continuation_known() const { return impl_->parser.held_whole(); }
std::uint64_t Emulator::generation() const { return impl_->store.generation(); }
ScreenStore& Emulator::screen_mut() { return impl_->store; }
Shadow& Emulator::shadow_mut() { return impl_->shadow; }
void Emulator::replay_muted(std::string_view script) {
  Impl& m = *impl_;
  const std::size_t keep = m.effects.replies.size();
  m.store.muted = true;
  m.forward(script);
  m.store.muted = false;
  m.effects.replies.resize(keep);
  m.store.touch();
}
const ScreenStore& Emulator::screen() const { return impl_->store; }
const Shadow& Emulator::shadow() const { return impl_->shadow; }
const FrontParser& Emulator::parser() const { return impl_->parser; }
std::uint64_t Emulator::history_limit() const { return impl_->store.history_limit(); }

}  // namespace zc::vt
