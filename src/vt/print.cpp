// Text: printable runs go to libvterm, or straight into the store when nothing about them needs
// libvterm (the fast paths); what libvterm would do with a character is learnt once from a
// scratch libvterm.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include <utf8proc.h>

#include "base/utf8.hpp"
#include "vt/emulator_impl.hpp"

namespace zc::vt {

namespace {

// The length of the character a lead byte (>= 0xC0) starts; print() only ever cuts whole ones.
std::size_t utf8_len(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
}

// A scratch libvterm per thread that prints "a" and then the character, and tells where the
// character went: beside the "a" with a width of its own, or into the "a" as a combining mark.
struct GlyphProbe {
  VTerm* vt;
  int col = -1, width = 0;
  bool merged = false;
  GlyphProbe() {
    vt = vterm_new(1, 8);
    vterm_set_utf8(vt, 1);
    static const VTermStateCallbacks cb = {
        [](VTermGlyphInfo* info, VTermPos pos, void* user) {
          auto* p = static_cast<GlyphProbe*>(user);
          p->col = pos.col;
          p->width = info->width;
          p->merged = info->chars[0] != 0 && info->chars[1] != 0;
          return 1;
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    vterm_state_set_callbacks(vterm_obtain_state(vt), &cb, this);
    vterm_state_reset(vterm_obtain_state(vt), 1);
  }
  ~GlyphProbe() { vterm_free(vt); }
  GlyphProbe(const GlyphProbe&) = delete;
  GlyphProbe& operator=(const GlyphProbe&) = delete;

  // Bits 0-1: the width as a glyph of its own (0 when none); bit 2: combines; bit 7: known.
  std::uint8_t measure(std::string_view ch) {
    std::string in = "\ra";
    in.append(ch);
    col = -1;
    merged = false;
    vterm_input_write(vt, in.data(), in.size());
    const int w = col == 1 && !merged && (width == 1 || width == 2) ? width : 0;
    const bool combines = col == 0 && merged;
    return static_cast<std::uint8_t>(0x80 | w | (combines ? 4 : 0));
  }
};

constexpr std::uint8_t kWidthBits = 3, kCombinesBit = 4, kPlainBit = 8;

// Whether a character never joins a grapheme cluster with its neighbours when they are such
// characters too: its break class is Other or Extended_Pictographic (a pictograph joins only
// through a joiner, which is not plain). Between two plain characters there is always a break.
bool plain_class(char32_t cp) {
  const auto bound = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass;
  return bound == UTF8PROC_BOUNDCLASS_OTHER || bound == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

// Remembered for the whole process (the Basic Multilingual Plane only); 0 = not yet known.
std::array<std::atomic<std::uint8_t>, 0x10000> g_facts{};

[[gnu::noinline]] std::uint8_t probe_facts(std::string_view utf8) {
  thread_local GlyphProbe probe;
  return probe.measure(utf8);
}

std::uint8_t glyph_facts(char32_t cp, std::string_view utf8) {
  if (cp >= 0x10000) return probe_facts(utf8);
  std::uint8_t f = g_facts[cp].load(std::memory_order_relaxed);
  if (f == 0) {
    f = static_cast<std::uint8_t>(probe_facts(utf8) | (plain_class(cp) ? kPlainBit : 0));
    g_facts[cp].store(f, std::memory_order_relaxed);
  }
  return f;
}

}  // namespace

int glyph_width(char32_t cp, std::string_view utf8) {
  if (cp >= 0x10000) return 0;
  return glyph_facts(cp, utf8) & kWidthBits;
}

int glyph_columns(char32_t cp, std::string_view utf8) {
  return (cp >= 0x10000 ? probe_facts(utf8) : glyph_facts(cp, utf8)) & kWidthBits;
}

bool glyph_combines(char32_t cp, std::string_view utf8) { return (glyph_facts(cp, utf8) & kCombinesBit) != 0; }

bool cluster_plain(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  if (cp < 0x10000) {
    const std::uint8_t f = g_facts[cp].load(std::memory_order_relaxed);
    if (f != 0) return (f & kPlainBit) != 0;
  }
  return plain_class(cp);
}

namespace {

// Code points kept in one cell; further ones that extend the cluster are dropped.
constexpr std::size_t kMaxCluster = 16;

bool regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Whether `cp` extends the cluster `open` (UAX #29 extended grapheme clusters, as utf8proc
// segments them).
bool continues(std::u32string_view open, char32_t cp) {
  utf8proc_int32_t state = 0;
  for (std::size_t k = 1; k < open.size(); ++k)
    utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(open[k - 1]), static_cast<utf8proc_int32_t>(open[k]), &state);
  return !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(open.back()), static_cast<utf8proc_int32_t>(cp), &state);
}

// The columns a cluster of more than one code point takes, as modern terminals draw it: its
// first character's width, two for a pair of regional indicators (a flag) and for an emoji
// presentation selector (U+FE0F).
int cluster_width(std::u32string_view c) {
  if (c.size() >= 2 && regional_indicator(c[0]) && regional_indicator(c[1])) return 2;
  if (c.find(U'\uFE0F') != std::u32string_view::npos) return 2;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c[0])) >= 2 ? 2 : 1;
}

}  // namespace

// Non-ASCII text with grapheme clusters: single characters go to libvterm as runs; a character
// that extends the cluster before it (a combining mark, a joiner and what it joins, a modifier,
// a selector, a flag's second half) goes into that cluster's cell instead, which libvterm
// placed, and the cell is placed again when the cluster's width changes. The cluster before the
// first character may come from an earlier write, so the result does not depend on where the
// stream was cut.
void Emulator::Impl::print_clusters(std::string_view run) {
  std::u32string open;
  int row = 0, col = 0;
  bool have = false;
  auto locate = [&] {
    have = store.last_glyph_at(row, col);
    if (have) open = store.cluster_at(row, col);
    have = have && !open.empty();
  };
  if (glyph_open) locate();
  std::size_t pending = 0, i = 0;
  while (i < run.size()) {
    const base::Utf8Step step = base::utf8_step(run, i);
    const std::size_t len = step.len ? step.len : 1;
    const bool valid = step.status == base::Utf8Step::valid;
    bool extends = have && valid && continues(open, step.cp);
    if (extends && pending < i) {
      // The cluster's first character is still to be placed: libvterm places it with the text before it.
      forward(run.substr(pending, i - pending));
      pending = i;
      locate();
      extends = have && continues(open, step.cp);
    }
    if (extends) {
      if (open.size() < kMaxCluster) {
        const Cell& placed = store.active().at(row).cells[static_cast<std::size_t>(col)];
        const int before = placed.wide() == Wide::wide ? 2 : 1;
        open.push_back(step.cp);
        const int after = cluster_width(open);
        if (after != before) {
          // Placed again at the same spot, as wide as it now is; a cluster that no longer fits
          // wraps whole, as it would have in one piece.
          if (col + after > store.cols()) store.erase_cell(row, col);
          set_column(col);
          // In insert mode the old cells make way for the new ones (libvterm's own insert mode
          // shifts by one column whatever the width).
          const bool insert = shadow.mode(Mode::insert);
          if (insert) forward("\x1b[4l\x1b[" + std::to_string(before) + "P\x1b[" + std::to_string(after) + "@");
          forward(after == 2 ? "\u3000" : "\u00A0");
          if (insert) forward("\x1b[4h");
          if (!store.last_glyph_at(row, col)) {
            have = false;
            i += len;
            pending = i;
            continue;
          }
        }
        store.set_cluster(row, col, open);
      }
      i += len;
      pending = i;
      continue;
    }
    open.assign(1, valid ? step.cp : U'\uFFFD');
    have = valid;
    i += len;
  }
  if (pending < run.size()) forward(run.substr(pending));
}

// Whether printing `cp` now would extend the cluster of the last glyph put.
bool Emulator::Impl::extends_last_glyph(char32_t cp) const {
  int row = 0, col = 0;
  if (!glyph_open || !shadow.mode(Mode::grapheme_clusters) || !store.last_glyph_at(row, col)) return false;
  // Only the code point before decides whether a plain one continues a cluster.
  const Cell& last = store.active().at(row).cells[static_cast<std::size_t>(col)];
  if (cluster_plain(cp) && !last.has_grapheme() && cluster_plain(last.codepoint())) return false;
  const std::u32string open = store.cluster_at(row, col);
  return !open.empty() && continues(open, cp);
}

void Emulator::Impl::print(std::string_view run) {
  // libvterm decodes a whole run with the decoder its first byte picks (ASCII after UTF-8 would
  // skip a designated character set), and once a set was designated it splits runs there
  // itself: give it each kind of run on its own, always, so the result never depends on that.
  std::size_t start = 0;
  for (std::size_t i = 1; i <= run.size(); ++i) {
    if (i == run.size() || ((static_cast<unsigned char>(run[i]) >= 0x80) != (static_cast<unsigned char>(run[i - 1]) >= 0x80) &&
                            (static_cast<unsigned char>(run[i]) & 0xC0) != 0x80)) {
      print_piece(run.substr(start, i - start));
      start = i;
    }
  }
  // REP repeats a graphic character only right after it (xterm): not after a control.
  const auto last = static_cast<unsigned char>(run.back());
  rep_ok = glyph_open && last >= 0x20 && last != 0x7F;
}

// After text of controls only, whether a character is still open for combining marks: a
// cursor movement (BS, HT, LF, VT, FF, CR) ends it; other controls leave it as it was.
void Emulator::Impl::note_controls(std::string_view piece) {
  for (std::size_t i = piece.size(); i-- > 0;) {
    const auto b = static_cast<unsigned char>(piece[i]);
    if (b >= 0x20 && b != 0x7F) {
      glyph_open = true;
      return;
    }
    if (b >= 0x08 && b <= 0x0D) {
      glyph_open = false;
      return;
    }
  }
}

// Combining marks at the start of text that no character is open for: xterm puts such a mark
// on the character under the cursor, and an empty cell takes none (libvterm would make the mark
// a glyph of its own, or join it to whatever it printed last).
std::string_view Emulator::Impl::place_lone_marks(std::string_view run) {
  while (!run.empty() && static_cast<unsigned char>(run[0]) >= 0xC0) {
    const std::size_t len = utf8_len(run[0]);
    if (len > run.size()) break;
    const std::string_view ch = run.substr(0, len);
    const char32_t cp = base::utf8_decode(ch);
    if (cp >= 0x10000 || !glyph_combines(cp, ch)) break;
    const Cursor& c = store.cursor();
    store.combine_at(c.row, c.col, cp);
    run.remove_prefix(len);
  }
  return run;
}

// REP: the last graphic character printed again, as text, so it wraps and scrolls like text
// (libvterm steps its own REP without wrapping). xterm caps the count at 65535.
void Emulator::Impl::repeat(int n) {
  const char32_t cp = store.last_glyph();
  if (cp == 0) return;
  std::string one, chunk;
  base::append_utf8(one, cp);
  for (int left = std::clamp(n, 1, 65535); left > 0;) {
    const int k = std::min(left, 1024);
    chunk.clear();
    for (int i = 0; i < k; ++i) chunk += one;
    print(chunk);
    left -= k;
  }
  rep_ok = false;
}

// DEC special graphics as xterm maps them, for 0x5F..0x7E (libvterm 0.1.4 maps y and z to
// U+2A7D/U+2A7E and leaves _ as it is).
static char32_t dec_graphic(unsigned char b) {
  static constexpr char32_t kTable[32] = {
      0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
      0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
      0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};
  return b >= 0x5F && b <= 0x7E ? kTable[b - 0x5F] : 0;
}

// ASCII text while DEC special graphics is invoked, or a single shift waits: mapped here and
// given to libvterm as UTF-8 (single shifts never reach libvterm).
void Emulator::Impl::print_mapped(std::string_view run) {
  std::string out;
  bool out_utf8 = false;
  auto flush = [&] {
    if (!out.empty()) forward(out);
    out.clear();
  };
  for (const char c : run) {
    const auto b = static_cast<unsigned char>(c);
    const bool graphic = b >= 0x20 && b < 0x7F;
    std::uint8_t set = shadow.g[shadow.gl];
    if (graphic && single_shift) {
      set = shadow.g[single_shift_slot];
      single_shift = false;
    }
    char32_t m = 0;
    if (graphic && set == 1) m = dec_graphic(b);
    else if (graphic && set == 2 && b == '#') m = 0x00A3;
    if (m >= 0x80) {
      if (!out_utf8) flush();
      out_utf8 = true;
      base::append_utf8(out, m);
    } else {
      if (out_utf8) flush();
      out_utf8 = false;
      out.push_back(m ? static_cast<char>(m) : c);
    }
  }
  flush();
}

// Text libvterm gets in one write. A combining mark that starts a write while the last glyph
// waits to wrap would become a glyph of its own in libvterm, though the same bytes in one
// write combine: where we split the text, we attach such marks ourselves.
void Emulator::Impl::print_piece(std::string_view run) {
  const bool ascii = static_cast<unsigned char>(run[0]) < 0x80;
  if (!ascii && !glyph_open) {
    run = place_lone_marks(run);
    if (run.empty()) return;
  }
  if (!ascii) glyph_open = true;
  if (shadow.mode(Mode::left_right_margins)) {
    print_in_margins(run);
    if (ascii) note_controls(run);
    return;
  }
  if (ascii && (single_shift || shadow.g[shadow.gl] == 1)) {
    print_mapped(run);
    note_controls(run);
    return;
  }
  if (run.size() >= 6 && static_cast<unsigned char>(run[0]) >= 0x80 && fast_path_ok() && put_utf8(run)) {
    return;
  }
  if (!run.empty() && static_cast<unsigned char>(run[0]) < 0x80 && fast_path_ok()) {
    // Printable ASCII goes straight into the store up to the last columns; libvterm only hears
    // where the cursor went. It prints the last character of each stretch itself, so its cursor
    // and its memory of the last glyph (for combining marks) are its own, and the few characters
    // at the right edge, where it wraps; then the store takes the rest of the stretch on the next
    // row. Controls in the run still go through libvterm.
    auto printable = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F; };
    const int cols = store.cols();
    std::size_t i = 0;
    while (i < run.size()) {
      std::size_t j = i;
      while (j < run.size() && printable(run[j])) ++j;
      if (j == i) {
        // Controls (and anything else that is not printable ASCII) up to the next printable byte.
        while (j < run.size() && !printable(run[j])) ++j;
      } else {
        const int col = store.cursor().col;
        const std::size_t fits = col < cols - 3 ? static_cast<std::size_t>(cols - 3 - col) : 0;
        const std::size_t n = std::min(j - i - 1, fits);
        if (n > 0 && store.put_ascii(run.substr(i, n), shadow.protected_pen)) {
          forward_at_column(col + static_cast<int>(n), run.substr(i + n, 1));
          i += n + 1;
          continue;
        }
        if (j == i + 1) {
          // One character: libvterm prints it.
        } else if (fits == 0 && col < cols && shadow.mode(Mode::autowrap)) {
          // At the right edge: up to the last column and one more, which wraps.
          j = std::min(j, i + static_cast<std::size_t>(cols - col) + 1);
        } else {
          // Text the store cannot take fast: the rest goes to libvterm as it is.
          j = run.size();
        }
      }
      forward_plain(run.substr(i, j - i));
      i = j;
      if (j < run.size() && !fast_path_ok()) {
        forward(run.substr(j));
        break;
      }
    }
    note_controls(run);
    return;
  }
  if (!ascii && shadow.mode(Mode::grapheme_clusters)) {
    print_clusters(run);
    single_shift = false;
    return;
  }
  if (glyph_open && store.pending_wrap()) {
    while (!run.empty() && static_cast<unsigned char>(run[0]) >= 0xC0) {
      const std::size_t len = utf8_len(run[0]);
      if (len > run.size()) break;
      const std::string_view ch = run.substr(0, len);
      const char32_t cp = base::utf8_decode(ch);
      if (!glyph_combines(cp, ch)) break;
      store.append_combining(cp);
      run.remove_prefix(len);
    }
  }
  if (!run.empty()) {
    forward(run);
    single_shift = false;
  }
  if (ascii) note_controls(run);
}

void Emulator::Impl::forward_at_column(int col, std::string_view text) {
  char buf[48];
  constexpr std::size_t kHead = 16;  // ESC [ digits G
  if (text.size() > sizeof buf - kHead) {
    forward_plain("\x1b[" + std::to_string(col + 1) + "G" + std::string(text));
    return;
  }
  char* o = buf;
  *o++ = '\x1b';
  *o++ = '[';
  o = std::to_chars(o, buf + kHead - 1, col + 1).ptr;
  *o++ = 'G';
  std::memcpy(o, text.data(), text.size());
  o += text.size();
  forward_plain(std::string_view(buf, static_cast<std::size_t>(o - buf)));
}

// A run of whole UTF-8 characters (no controls, as print() cut it) straight into the store when
// every character has a known width and the run ends well before the last column.
bool Emulator::Impl::put_utf8(std::string_view run) {
  constexpr int kMax = 128;
  char32_t cps[kMax];
  std::uint8_t widths[kMax];
  int n = 0, columns = 0;
  std::size_t i = 0, last_at = 0;
  const int room = store.cols() - 3 - store.cursor().col;
  const bool clusters = shadow.mode(Mode::grapheme_clusters);
  while (i < run.size()) {
    if (n == kMax || columns > room) return false;
    const base::Utf8Step step = base::utf8_step(run, i);
    if (step.status != base::Utf8Step::valid || step.len < 2) return false;
    const std::size_t len = step.len;
    const char32_t cp = step.cp;
    const int w = glyph_width(cp, run.substr(i, len));
    if (w == 0) return false;
    // A character that joins the one before it makes a cluster, which takes the slow way. Two
    // plain characters never join, which is what nearly all text is made of.
    if (clusters && (n > 0 ? !(cluster_plain(cp) && cluster_plain(cps[n - 1])) &&
                                 !utf8proc_grapheme_break(static_cast<utf8proc_int32_t>(cps[n - 1]), static_cast<utf8proc_int32_t>(cp))
                           : extends_last_glyph(cp)))
      return false;
    cps[n] = cp;
    widths[n] = static_cast<std::uint8_t>(w);
    ++n;
    columns += w;
    last_at = i;
    i += len;
  }
  if (n < 2) return false;
  // All but the last character; libvterm prints the last one, as for ASCII.
  const int head_columns = columns - widths[n - 1];
  if (!store.put_text(cps, widths, n - 1, head_columns, shadow.protected_pen)) return false;
  forward_at_column(store.cursor().col + head_columns, run.substr(last_at));
  return true;
}

// ---- Left and right margins ----
// libvterm 0.1.4 scrolls, inserts and deletes inside the margins but prints, wraps and returns
// as if the margins were the screen's edges. xterm's rules: text wraps at the right margin (at
// the screen's edge when the cursor is right of the margin) to the left margin of the next line;
// insert mode pushes text up to the right margin only; a line feed or reverse index outside the
// margins never scrolls, it only moves within the screen.

void Emulator::Impl::set_column(int col) {
  const bool rel = shadow.mode(Mode::origin) && shadow.mode(Mode::left_right_margins);
  forward("\x1b[" + std::to_string(std::max(rel ? col - shadow.scroll_left : col, 0) + 1) + "G");
}

// Whether the cursor is on `edge_row` (a scrolling margin) and outside the left and right
// margins, where xterm's index and reverse index do not scroll.
bool Emulator::Impl::outside_margins_at(int edge_row) const {
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  return pos.row == edge_row && (pos.col < shadow.scroll_left || pos.col > shadow.scroll_right);
}

// The wrap to the next line: an index, then the left margin.
void Emulator::Impl::margin_newline() {
  if (!outside_margins_at(shadow.scroll_bottom)) forward("\x1b" "D");
  set_column(shadow.scroll_left);
}

void Emulator::Impl::margin_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x08 && b <= 0x0D) margin_wrap = false;
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  const int left = shadow.scroll_left;
  switch (b) {
    case 0x08:  // BS stops at the left margin when it starts inside it
      if (pos.col == left) {
        set_column(left);
        return;
      }
      break;
    case 0x0A: case 0x0B: case 0x0C:
      if (outside_margins_at(shadow.scroll_bottom)) {
        store.cancel_pending_wrap();
        set_column(pos.col);
        return;
      }
      break;
    case 0x0D:  // CR goes to the left margin, or to column 0 from left of it (origin mode: the margin)
      forward(std::string_view(&c, 1));
      if (pos.col >= left || shadow.mode(Mode::origin)) set_column(left);
      return;
    default: break;
  }
  forward(std::string_view(&c, 1));
}

void Emulator::Impl::margin_glyph(std::string_view ch, int width, bool ascii) {
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  const int cols = store.cols();
  const bool autowrap = shadow.mode(Mode::autowrap);
  auto edge_of = [&](int col) { return col <= shadow.scroll_right ? shadow.scroll_right : cols - 1; };
  const bool wrap_now = margin_wrap || store.pending_wrap() || (autowrap && pos.col + width - 1 > edge_of(pos.col) && pos.col > shadow.scroll_left);
  margin_wrap = false;
  if (wrap_now && autowrap) {
    margin_newline();
    vterm_state_get_cursorpos(state, &pos);
  }
  const int edge = edge_of(pos.col);
  const bool insert = shadow.mode(Mode::insert) && pos.col >= shadow.scroll_left && pos.col <= shadow.scroll_right;
  if (insert) forward("\x1b[4l\x1b[" + std::to_string(width) + "@");
  if (ascii && (single_shift || shadow.g[shadow.gl] == 1)) print_mapped(ch);
  else forward(ch);
  single_shift = false;
  if (insert) forward("\x1b[4h");
  if (pos.col + width - 1 >= edge) {
    // libvterm stepped past the margin; the cursor stays on the glyph, as at the screen's edge
    // (where libvterm keeps the pending wrap itself).
    if (edge < cols - 1) {
      set_column(pos.col);
      margin_wrap = autowrap;
    }
  }
}

void Emulator::Impl::print_in_margins(std::string_view run) {
  std::size_t i = 0;
  while (i < run.size()) {
    const auto b = static_cast<unsigned char>(run[i]);
    if (b < 0x20 || b == 0x7F) {
      margin_control(run[i]);
      ++i;
      continue;
    }
    const std::size_t len = b < 0x80 ? 1 : std::min(utf8_len(run[i]), run.size() - i);
    const std::string_view ch = run.substr(i, len);
    i += len;
    if (b < 0x80) {
      margin_glyph(ch, 1, true);
      continue;
    }
    const char32_t cp = base::utf8_decode(ch);
    if (glyph_combines(cp, ch)) {
      // The glyph it joins may have been put back on the margin, where libvterm no longer sees it.
      if (margin_wrap) store.combine_at(store.cursor().row, store.cursor().col, cp);
      else forward(ch);
      continue;
    }
    margin_glyph(ch, std::max(glyph_columns(cp, ch), 1), false);
  }
}

bool Emulator::Impl::fast_path_ok() const {
  return shadow.g[shadow.gl] == 0 && !single_shift && !shadow.mode(Mode::insert) &&
         !(shadow.mode(Mode::origin) && shadow.mode(Mode::left_right_margins));
}

}  // namespace zc::vt
