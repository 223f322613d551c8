/*
 * Turns rows of cells into plain text or into text with escape sequences. append_row_text ignores
 * styling, while VtWriter::row calls style and link before each cell it writes, and these emit
 * something only when the id differs from the last one set. That memory carries over from row to
 * row, so the output must start with no style or link active, and reset is needed at the end to
 * close what is still open.
 */
#include "vt/text.hpp"

#include "vt/screen_store.hpp"

namespace zc::vt {

namespace {
// A cell's character and its combining marks; the caller has dealt with blank cells.
void append_glyph(std::string& out, const Row& row, int x, char32_t cp) {
  base::append_utf8(out, cp);
  if (row.cells[static_cast<std::size_t>(x)].has_grapheme())
    if (const auto* rest = row.grapheme_at(static_cast<std::size_t>(x)))
      for (char32_t r : *rest) base::append_utf8(out, r);
}
}  // namespace

void append_row_text(std::string& out, const Row& row, int cols, bool trim) {
  const std::size_t start = out.size();
  std::size_t keep = start;
  const int n = std::min<int>(cols, static_cast<int>(row.cells.size()));
  for (int x = 0; x < n; ++x) {
    const Cell& c = row.cells[static_cast<std::size_t>(x)];
    const Wide w = c.wide();
    if (w == Wide::spacer_tail || w == Wide::spacer_head) continue;
    const char32_t cp = c.codepoint();
    // A space that carries combining marks is not blank: it goes through append_glyph and survives
    // trimming.
    if (cp == 0 || (cp == ' ' && !c.has_grapheme())) {
      out.push_back(' ');
      continue;
    }
    append_glyph(out, row, x, cp);
    // Marks the end of the last glyph, so inner blanks stay: "a b  " trims to "a b". A blank row
    // trims back to `start`, leaving earlier text in `out` alone.
    keep = out.size();
  }
  if (trim) {
    out.resize(keep);
  } else {
    for (int x = n; x < cols; ++x) out.push_back(' ');
  }
}

namespace {
// `base` is 38, 48 or 58. Palette index 1 as foreground gives 38-8+1 = 31, and index 9 gives
// 38-8+60+9-8 = 91. Underline colour has no short codes, so 58 takes the "58;5;n" form for every
// index. Any other tag adds nothing.
void color_params(std::string& out, const StyleColor& c, int base) {
  if (c.tag == StyleColor::Tag::palette) {
    if (c.index < 8 && base != 58) {
      out += ';' + std::to_string(base - 8 + c.index);
    } else if (c.index < 16 && base != 58) {
      out += ';' + std::to_string(base - 8 + 60 + c.index - 8);
    } else {
      out += ';' + std::to_string(base) + ";5;" + std::to_string(c.index);
    }
  } else if (c.tag == StyleColor::Tag::rgb) {
    out += ';' + std::to_string(base) + ";2;" + std::to_string(c.rgb.r) + ';' + std::to_string(c.rgb.g) + ';' +
           std::to_string(c.rgb.b);
  }
}
}  // namespace

void VtWriter::append_sgr(std::string& out, const Style& st) {
  // The leading 0 clears earlier attributes, so each sequence describes the whole style and
  // nothing has to be switched off one by one.
  out += "\x1b[0";
  const auto f = st.flags;
  if (f & style_flag::bold) out += ";1";
  if (f & style_flag::faint) out += ";2";
  if (f & style_flag::italic) out += ";3";
  switch (st.underline()) {
    case Underline::none: break;
    case Underline::single: out += ";4"; break;
    case Underline::double_: out += ";4:2"; break;
    case Underline::curly: out += ";4:3"; break;
    case Underline::dotted: out += ";4:4"; break;
    case Underline::dashed: out += ";4:5"; break;
  }
  if (f & style_flag::blink) out += ";5";
  if (f & style_flag::inverse) out += ";7";
  if (f & style_flag::invisible) out += ";8";
  if (f & style_flag::strikethrough) out += ";9";
  if (f & style_flag::overline) out += ";53";
  color_params(out, st.fg, 38);
  color_params(out, st.bg, 48);
  color_params(out, st.underline_color, 58);
  out += 'm';
}

void VtWriter::style(std::uint16_t id) {
  if (id == style_) return;
  style_ = id;
  append_sgr(out_, store_.style(id));
}

void VtWriter::link(std::uint16_t id) {
  if (id == link_) return;
  link_ = id;
  if (id == 0) {
    // An empty URI ends the current hyperlink.
    out_ += "\x1b]8;;\x1b\\";
    return;
  }
  const Hyperlink& h = store_.hyperlink(id);
  out_ += "\x1b]8;";
  // The id lets a terminal treat separate stretches of text as one link.
  if (!h.id.empty()) out_ += "id=" + h.id;
  out_ += ';';
  out_ += h.uri;
  out_ += "\x1b\\";
}

// Ids 0 stand for no link and the default style, so a second call in a row writes nothing.
void VtWriter::reset() {
  if (link_ != 0) link(0);
  if (style_ != 0) {
    out_ += "\x1b[0m";
    style_ = 0;
  }
}

bool VtWriter::row(const Row& row, int cols, bool full) {
  const int n = std::min<int>(cols, static_cast<int>(row.cells.size()));
  int last = n;
  if (!full)
    while (last > 0 && row.cells[static_cast<std::size_t>(last - 1)].empty()) --last;
  for (int x = 0; x < last; ++x) {
    const Cell& c = row.cells[static_cast<std::size_t>(x)];
    const Wide w = c.wide();
    if (w == Wide::spacer_tail) continue;
    if (w == Wide::spacer_head) return true;  // the wide character that follows wraps by itself
    // Set before the blank test below, so a blank cell's space still shows its own background or
    // underline.
    style(c.style);
    link(c.link);
    const char32_t cp = c.codepoint();
    if (cp == 0) {
      out_.push_back(' ');
      continue;
    }
    append_glyph(out_, row, x, cp);
  }
  // With 80 columns, a row that holds only 70 cells, or whose last cells were dropped, gives
  // false.
  return last == cols && n == cols;
}

}  // namespace zc::vt
