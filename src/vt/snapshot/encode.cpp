// Writing a snapshot: container framing, terminal and screen records, page records, history.
#include <algorithm>
#include <bit>
#include <cstring>

#include "vt/snapshot/snapshot.hpp"

namespace zc::vt::snapshot {

namespace {

// Turns a Snapshot into one byte string of tagged, checksummed records, or returns an error and no
// bytes. encode drives a single Writer through write_header, write_screen and write_page, each of
// which checks its part of the state while writing it. Records are opened and flushed one at a
// time, in a fixed order: header, every screen with its live pages, continuation, history start,
// every screen's history, end. An error may leave a half-built record in the Writer, which does no
// harm because encode then drops the whole output.
constexpr std::uint16_t kTagHeader = 1, kTagScreen = 2, kTagPage = 3, kTagHistory = 4, kTagHistoryStart = 5,
                        kTagEnd = 6, kTagContinuation = 7;

// Builds records straight into the output: a header placeholder, the payload, then the header
// filled in with the length and checksum.
class Writer {
 public:
  // Holds everything written so far, not just the open record. It is public so that encode can
  // reserve space in it and move it out at the end.
  std::string out;

  void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.append(b, 2);
  }
  void u32(std::uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, 4);
  }
  void u64(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, 8);
  }
  void bytes(std::string_view s) { out.append(s); }
  // `n` more bytes at the end, for the caller to fill.
  std::uint8_t* grow(std::size_t n) {
    // The offset is kept rather than a pointer because resize may move the buffer. For the same
    // reason the returned pointer is good only until the next append.
    const std::size_t at = out.size();
    out.resize(at + n);
    return reinterpret_cast<std::uint8_t*>(out.data() + at);
  }
  void rgb(const Rgb& c) {
    u8(c.r);
    u8(c.g);
    u8(c.b);
  }

  // Remembers where the record begins and reserves its 10-byte header: 2 for the tag, 4 for the
  // length, 4 for the checksum. There is one start_, so records cannot nest; each open needs its
  // flush before the next open.
  void open(std::uint16_t tag) {
    start_ = out.size();
    tag_ = tag;
    out.append(10, '\0');
  }
  Result<void> flush() {
    // The length covers the payload alone, without the 10 header bytes. A payload of 300 bytes is
    // stored as 2C 01 00 00.
    const std::size_t len = out.size() - start_ - 10;
    if (len > 0xFFFFFFFFull) return std::unexpected(Error::PayloadTooLarge);
    auto* h = reinterpret_cast<std::uint8_t*>(out.data() + start_);
    h[0] = static_cast<std::uint8_t>(tag_);
    h[1] = static_cast<std::uint8_t>(tag_ >> 8);
    for (int i = 0; i < 4; ++i) h[2 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    // The checksum runs over the tag and length, then carries on over the payload. It skips its
    // own four bytes, and the length must already be filled in by this point.
    std::uint32_t crc = crc32c({h, 6});
    crc = crc32c({h + 10, len}, crc);
    for (int i = 0; i < 4; ++i) h[6 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return {};
  }

 private:
  std::size_t start_ = 0;
  std::uint16_t tag_ = 0;
};

// The low `N` bytes of `v` at `d`, least significant first.
template <std::size_t N>
inline void put_le(std::uint8_t* d, std::uint64_t v) {
  // On a little-endian host the low bytes of v come first in memory, so a plain copy is enough.
  // Elsewhere that copy would pick up the high bytes, hence the shifts.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(d, &v, N);
  } else {
    for (std::size_t i = 0; i < N; ++i) d[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Each form takes four bytes, a kind and three more, so a colour has a fixed size. Palette index 5
// becomes 1, 5, 0, 0.
void write_color(Writer& w, const StyleColor& c) {
  switch (c.tag) {
    case StyleColor::Tag::rgb: w.u8(2); w.rgb(c.rgb); break;
    case StyleColor::Tag::palette: w.u8(1); w.u8(c.index); w.u8(0); w.u8(0); break;
    default: w.u32(0); break;
  }
}

// Always 16 bytes: three colours of four bytes, the low 11 flag bits in two, and two zero bytes.
void write_style(Writer& w, const Style& s) {
  write_color(w, s.fg);
  write_color(w, s.bg);
  write_color(w, s.underline_color);
  w.u16(static_cast<std::uint16_t>(s.flags & 0x7FF));
  w.u16(0);
}

// The first byte tells the forms apart: 1 is followed by the numeric implicit id, 2 by a length
// and the id text. write_screen writes 0 in the same place when there is no link. An empty URI is
// refused.
Result<void> write_hyperlink(Writer& w, const Hyperlink& l) {
  if (l.uri.empty()) return std::unexpected(Error::InvalidUri);
  if (l.uri.size() > 0xFFFFFFFFull || l.id.size() > 0xFFFFFFFFull) return std::unexpected(Error::StringTooLong);
  if (l.id.empty()) {
    w.u8(1);
    w.u32(l.implicit_id);
  } else {
    w.u8(2);
    w.u32(static_cast<std::uint32_t>(l.id.size()));
    w.bytes(l.id);
  }
  w.u32(static_cast<std::uint32_t>(l.uri.size()));
  w.bytes(l.uri);
  return {};
}

// Writes the default, then the override, four bytes each whether set or not, so a pair always
// takes eight.
void write_colorpair(Writer& w, const ColorPair& p) {
  for (const auto* c : {&p.def, &p.override_}) {
    if (*c) {
      w.u8(1);
      w.rgb(**c);
    } else {
      w.u32(0);
    }
  }
}

// Rounds up to a whole number of units and caps the result at 32 bits. With a unit of 32, 33 bytes
// become 64, and 0 stays 0.
std::uint32_t units(std::uint64_t bytes, std::uint32_t unit) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((bytes + unit - 1) / unit * unit, 0xFFFFFFFFull));
}

// A wide cell must be followed at once by its tail, a tail must follow a wide cell, and a spacer
// head may stand only in the last column of a wrapped row. With 80 columns, a wide cell at index
// 79 is refused because its tail would fall at 80. `count` is the trimmed row length, so nothing
// past it is read.
Result<void> check_wide(const std::vector<std::uint64_t>& cells, std::size_t count, std::size_t cols, bool wrap) {
  for (std::size_t k = 0; k < count; ++k) {
    const unsigned wd = cell::wide(cells[k]);
    if (wd == cell::wide_cell) {
      if (k + 1 >= cols || k + 1 >= count || cell::wide(cells[k + 1]) != cell::spacer_tail)
        return std::unexpected(Error::InvalidWideCell);
    } else if (wd == cell::spacer_tail) {
      if (k == 0 || cell::wide(cells[k - 1]) != cell::wide_cell) return std::unexpected(Error::InvalidWideCell);
    } else if (wd == cell::spacer_head) {
      if (k + 1 != cols || !wrap) return std::unexpected(Error::InvalidWideCell);
    }
  }
  return {};
}

// Works in two passes. The first finds which styles and links the cells use and adds up their
// sizes, since those totals come before the tables in the record; the second writes the tables,
// rows and graphemes. Table entries carry their original index, so ids in the cells stay valid
// although unused entries are left out.
Result<void> write_page(Writer& w, const Page& p) {
  if (p.cols == 0 || p.rows.empty()) return std::unexpected(Error::InvalidPageDimensions);
  if (p.rows.size() > 0xFFFF) return std::unexpected(Error::InvalidPageDimensions);
  // Live styles and hyperlinks are the ones cells use.
  std::vector<std::uint8_t> style_live(p.styles.size(), 0), link_live(p.links.size(), 0);
  std::uint32_t graphemes = 0;
  for (const auto& r : p.rows) {
    if (r.cells.size() > p.cols) return std::unexpected(Error::InvalidRowCellCount);
    for (auto c : r.cells) {
      if (c == 0) continue;
      // Style 0 marks entry 0, which is never counted.
      const auto s = cell::style(c);
      if (s < style_live.size()) style_live[s] = 1;
      if (c & cell::hyperlink_bit) {
        const auto l = cell::link_field(c);
        if (l && l < link_live.size()) link_live[l] = 1;
      }
      // Adds one for each cell tagged as a grapheme. The entries at the end of the record are
      // chosen by the same tag test, so this total must stay in step with that loop.
      graphemes += cell::tag(c) == cell::tag_grapheme;
    }
  }
  std::uint32_t live_styles = 0, live_links = 0;
  std::uint64_t string_bytes = 0, grapheme_bytes = 0;
  for (std::size_t i = 1; i < style_live.size(); ++i) live_styles += style_live[i];
  for (std::size_t i = 1; i < link_live.size(); ++i) {
    if (!link_live[i]) continue;
    ++live_links;
    string_bytes += units(p.links[i].uri.size(), kStringUnit) + units(p.links[i].id.size(), kStringUnit);
  }
  // Both counts are stored in 16 bits, so a larger one is refused rather than cut short.
  if (live_styles > 0xFFFF || live_links > 0xFFFF) return std::unexpected(Error::PageCountOverflow);
  for (const auto& r : p.rows)
    for (const auto& g : r.graphemes) grapheme_bytes += units(g.second.size() * 4, kGraphemeUnit);

  w.open(kTagPage);
  w.u16(p.cols);
  w.u16(static_cast<std::uint16_t>(p.rows.size()));
  w.u16(static_cast<std::uint16_t>(live_styles));
  w.u16(static_cast<std::uint16_t>(live_links));
  w.u16(static_cast<std::uint16_t>(std::max<std::uint32_t>(p.capacity.styles, live_styles)));
  // The capacity written is the page's own or what the live links need, whichever is larger. It is
  // capped before the cast, which would otherwise wrap a large value round to a small one.
  w.u16(static_cast<std::uint16_t>(
      std::min<std::uint64_t>(0xFFFF, std::max<std::uint64_t>(p.capacity.hyperlink_bytes,
                                                              std::uint64_t{live_links} * kHyperlinkEntryBytes))));
  w.u32(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(0xFFFFFFFF, std::max<std::uint64_t>(p.capacity.grapheme_bytes, grapheme_bytes))));
  w.u32(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(0xFFFFFFFF, std::max<std::uint64_t>(p.capacity.string_bytes, string_bytes))));
  for (std::size_t i = 1; i < style_live.size(); ++i) {
    if (!style_live[i]) continue;
    w.u16(static_cast<std::uint16_t>(i));
    write_style(w, p.styles[i]);
  }
  for (std::size_t i = 1; i < link_live.size(); ++i) {
    if (!link_live[i]) continue;
    w.u16(static_cast<std::uint16_t>(i));
    if (auto r = write_hyperlink(w, p.links[i]); !r) return r;
  }
  for (const auto& r : p.rows) {
    // Trailing cells with no bits outside link_mask are not written. A blank row therefore has a
    // count of 0 and takes only its three leading bytes.
    std::size_t count = r.cells.size();
    while (count > 0 && (r.cells[count - 1] & ~cell::link_mask) == 0) --count;
    // Or-ing the cells together lets one test per mask decide for the whole row, both whether wide
    // cells need checking and how narrow the cells can be stored.
    std::uint64_t all = 0;
    bool linked = false;
    for (std::size_t k = 0; k < count; ++k) {
      all |= r.cells[k] & ~cell::link_mask;
      linked |= cell::link(r.cells[k]) != 0 && cell::link(r.cells[k]) < link_live.size();
    }
    if (all & cell::wide_mask)
      if (auto c = check_wide(r.cells, count, p.cols, r.wrap); !c) return c;
    // The base-2 logarithm of the bytes per cell: 0 to 3 mean 1, 2, 4 or 8 bytes. One cell that
    // needs more room widens the whole row. Ten cells at width 2 take 10 << 2 = 40 bytes.
    unsigned width;
    if ((all & ~cell::narrow8_mask) == 0) width = 0;
    else if ((all & ~cell::narrow16_mask) == 0) width = 1;
    else if ((all >> 32) == 0) width = 2;
    else width = 3;
    // Bit 0 is wrap, bit 1 wrap continuation, bits 2 and 3 the semantic prompt, bits 4 and 5 the
    // width. A wrapped row at width 2 with nothing else set gives 1 | 32 = 33.
    w.u8(static_cast<std::uint8_t>((r.wrap ? 1 : 0) | (r.wrap_continuation ? 2 : 0) |
                                   ((r.semantic_prompt & 3) << 2) | (width << 4)));
    w.u16(static_cast<std::uint16_t>(count));
    // The row's cells in one piece, little-endian whatever the host.
    std::uint8_t* d = w.grow(count << width);
    const std::uint64_t* c = r.cells.data();
    switch (width) {
      case 0:
        // The two narrow widths store only the content, shifted down to bit 0, while the wider
        // ones keep the bits at their place in the cell word.
        for (std::size_t k = 0; k < count; ++k) d[k] = static_cast<std::uint8_t>(c[k] >> cell::content_shift);
        break;
      case 1:
        for (std::size_t k = 0; k < count; ++k) put_le<2>(d + 2 * k, c[k] >> cell::content_shift);
        break;
      case 2:
        for (std::size_t k = 0; k < count; ++k) put_le<4>(d + 4 * k, c[k]);
        break;
      default:
        for (std::size_t k = 0; k < count; ++k) {
          // Link bits are cleared first and put back only for an id that is nonzero and within the
          // link table, so a cell whose id is out of range is written without a link.
          std::uint64_t word = c[k] & ~cell::link_fields;
          if (linked) {
            const std::uint16_t id = cell::link(c[k]);
            if (id && id < link_live.size()) word |= cell::hyperlink_bit | (std::uint64_t{id} << cell::link_shift);
          }
          put_le<8>(d + 8 * k, word);
        }
        break;
    }
  }
  w.u32(graphemes);
  for (std::size_t y = 0; graphemes && y < p.rows.size(); ++y) {
    const auto& r = p.rows[y];
    for (std::size_t x = 0; x < r.cells.size(); ++x) {
      if (cell::tag(r.cells[x]) != cell::tag_grapheme) continue;
      // A tagged cell with no stored sequence still gets an entry, with length 0, because it was
      // counted in the total above.
      const std::u32string* extra = nullptr;
      for (const auto& g : r.graphemes)
        if (g.first == x) extra = &g.second;
      const std::size_t n = extra ? extra->size() : 0;
      // The length goes into 16 bits, so 65535 extra code points is the most one cell may have.
      if (n >= 65536) return std::unexpected(Error::TooManyGraphemes);
      w.u16(static_cast<std::uint16_t>(y));
      w.u16(static_cast<std::uint16_t>(x));
      w.u16(static_cast<std::uint16_t>(n));
      for (std::size_t i = 0; i < n; ++i) w.u32(static_cast<std::uint32_t>((*extra)[i]) & 0x1FFFFF);
    }
  }
  return w.flush();
}

// Writes the screen record and then its live pages as records of their own; the page count in the
// screen record tells how many follow. Together the pages must hold at least as many rows as the
// terminal is high. Both charset words are worked out before the record is opened, so a bad one
// fails early.
Result<void> write_screen(Writer& w, const Header& h, const Screen& s) {
  if (s.key > 1) return std::unexpected(Error::InvalidKey);
  if (s.pages.empty()) return std::unexpected(Error::NoPages);
  if (s.pages.size() > 0xFFFF) return std::unexpected(Error::PageCountOverflow);
  std::uint64_t active = 0;
  for (const auto& p : s.pages) active += p.rows.size();
  if (active < h.rows) return std::unexpected(Error::InsufficientRows);
  auto cs = charset_word(s.charsets);
  if (!cs) return std::unexpected(cs.error());
  std::uint16_t saved_cs = 0;
  if (s.saved) {
    auto r = charset_word(s.saved->charsets);
    if (!r) return std::unexpected(r.error());
    saved_cs = *r;
  }
  w.open(kTagScreen);
  w.u16(s.key);
  w.u16(static_cast<std::uint16_t>(s.pages.size()));
  w.u64(history_rows(s, h.rows));
  w.u16(s.cursor_col);
  w.u16(s.cursor_row);
  w.u8(s.cursor_visual);
  w.u8(static_cast<std::uint8_t>(s.cursor_flags & 0x1F));
  write_style(w, s.pen);
  w.u32(s.next_implicit_link);
  w.u16(*cs);
  w.u8(s.protection);
  w.u8(s.kitty_index);
  for (auto f : s.kitty_flags) w.u8(f & 0x1F);
  w.u8(s.prompt_click);
  w.u8(s.prompt_click_value);
  w.u8(s.saved ? 1 : 0);
  if (s.saved) {
    w.u16(s.saved->col);
    w.u16(s.saved->row);
    write_style(w, s.saved->pen);
    w.u8(static_cast<std::uint8_t>(s.saved->flags & 7));
    w.u16(saved_cs);
  }
  if (s.link) {
    if (auto r = write_hyperlink(w, *s.link); !r) return r;
  } else {
    w.u8(0);
  }
  if (auto r = w.flush(); !r) return r;
  for (const auto& p : s.pages)
    if (auto r = write_page(w, p); !r) return r;
  return {};
}

Result<void> write_header(Writer& w, const Snapshot& snap) {
  const Header& h = snap.header;
  if (h.cols == 0 || h.rows == 0) return std::unexpected(Error::InvalidDimensions);
  // Both ends of the region are zero-based and inclusive. With 24 rows, a bottom of 23 is accepted
  // and 24 is refused.
  if (!(h.scroll_top <= h.scroll_bottom && h.scroll_bottom < h.rows) ||
      !(h.scroll_left <= h.scroll_right && h.scroll_right < h.cols))
    return std::unexpected(Error::InvalidScrollingRegion);
  if (snap.screens.empty() || snap.screens.size() > 2) return std::unexpected(Error::InvalidScreenCount);
  // Screen 1 can be active only if two screens are present.
  if (h.active_screen > 1 || (h.active_screen == 1 && snap.screens.size() != 2))
    return std::unexpected(Error::InvalidActiveScreenKey);
  if (h.previous_codepoint) {
    const auto cp = static_cast<std::uint32_t>(*h.previous_codepoint);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::unexpected(Error::InvalidPreviousCodepoint);
  }
  // The loop that packs the tab stops indexes this list by column, so it must have one entry per
  // column.
  if (h.tabstops.size() != h.cols) return std::unexpected(Error::InvalidTabStops);
  if (h.title.size() > 0xFFFFFFFFull || h.pwd.size() > 0xFFFFFFFFull) return std::unexpected(Error::StringTooLong);
  // Only changed palette entries are written. An entry that differs from the default without being
  // marked as changed would be lost, so it is refused.
  for (std::size_t i = 0; i < 256; ++i)
    if (!h.palette_changed[i] && !(h.palette[i] == h.default_palette[i])) return std::unexpected(Error::InvalidPalette);

  w.open(kTagHeader);
  w.u16(h.cols);
  w.u16(h.rows);
  w.u32(h.width_px);
  w.u32(h.height_px);
  w.u16(h.scroll_top);
  w.u16(h.scroll_bottom);
  w.u16(h.scroll_left);
  w.u16(h.scroll_right);
  w.u8(h.status_display);
  w.u16(h.active_screen);
  w.u16(static_cast<std::uint16_t>(snap.screens.size()));
  // All ones stands for no previous code point. It cannot clash with a real one, as anything above
  // 0x10FFFF was refused earlier.
  w.u32(h.previous_codepoint ? static_cast<std::uint32_t>(*h.previous_codepoint) : 0xFFFFFFFFu);
  w.u8(h.cursor_style_default ? 1 : 0);
  w.u8(h.default_cursor_style);
  w.u8(h.default_cursor_blink);
  w.u8(h.flag_bits);
  w.u8(h.modify_other_keys_2 ? 1 : 0);
  w.u8(h.mouse_event);
  w.u8(h.mouse_format);
  w.u8(h.mouse_shift_capture);
  w.u8(h.mouse_shape);
  w.u8(h.password_input ? 1 : 0);
  constexpr std::uint64_t mask = (1ull << kModeBits) - 1;
  w.u64(h.modes & mask);
  w.u64(h.saved_modes & mask);
  w.u64(h.default_modes & mask);
  write_colorpair(w, h.bg);
  write_colorpair(w, h.fg);
  write_colorpair(w, h.cursor);
  w.u64(h.scrollback_max_bytes);
  w.u64(h.scrollback_max_lines);
  // One bit per column, lowest bit first, rounded up to whole bytes. 80 columns take 10 bytes, and
  // a stop at column 9 sets bit 1 of byte 1.
  std::string tabs((h.cols + 7) / 8, '\0');
  for (std::size_t i = 0; i < h.cols; ++i)
    if (h.tabstops[i]) tabs[i / 8] = static_cast<char>(tabs[i / 8] | (1 << (i % 8)));
  w.bytes(tabs);
  for (const auto& c : h.default_palette) w.rgb(c);
  // This 256-bit mask has to come before the colours, because they carry no index: the set bits,
  // in order, say which entry each one belongs to.
  std::string mask_bytes(32, '\0');
  for (std::size_t i = 0; i < 256; ++i)
    if (h.palette_changed[i]) mask_bytes[i / 8] = static_cast<char>(mask_bytes[i / 8] | (1 << (i % 8)));
  w.bytes(mask_bytes);
  for (std::size_t i = 0; i < 256; ++i)
    if (h.palette_changed[i]) w.rgb(h.palette[i]);
  w.u32(static_cast<std::uint32_t>(h.title.size()));
  w.bytes(h.title);
  w.u32(static_cast<std::uint32_t>(h.pwd.size()));
  w.bytes(h.pwd);
  return w.flush();
}

}  // namespace

// Checks the continuation before building anything, then writes the records in order and stops at
// the first error.
Result<std::string> encode(const Snapshot& snap) {
  if (snap.continuation.size() > 0xFFFFFFFFull) return std::unexpected(Error::Overflow);
  if (auto c = check_continuation(snap.continuation); !c) return std::unexpected(c.error());
  Writer w;
  // Only a guess for reserve, at one byte per cell and three per row. A page of 24 rows and 80
  // columns adds 32 + 24 * 83 = 2024. Wider cells simply make the string grow.
  std::size_t estimate = 4096;
  for (const auto& s : snap.screens)
    for (const auto* list : {&s.pages, &s.history})
      for (const auto& p : *list) estimate += 32 + p.rows.size() * (3 + p.cols);
  w.out.reserve(estimate);
  // These ten bytes stand outside any record, so no checksum covers them.
  w.bytes("GHOSTSNP");
  w.u16(1);
  if (auto r = write_header(w, snap); !r) return std::unexpected(r.error());
  for (std::size_t i = 0; i < snap.screens.size(); ++i) {
    // A screen's key must equal its position in the list, which also rules out duplicates and a
    // lone screen with key 1.
    if (snap.screens[i].key != i) return std::unexpected(Error::InvalidKey);
    if (auto r = write_screen(w, snap.header, snap.screens[i]); !r) return std::unexpected(r.error());
  }
  // Written even when no sequence is in progress; the payload is then empty.
  w.open(kTagContinuation);
  w.bytes(snap.continuation);
  if (auto r = w.flush(); !r) return std::unexpected(r.error());
  // A marker with no payload. All live pages come before it and all history pages after it.
  w.open(kTagHistoryStart);
  if (auto r = w.flush(); !r) return std::unexpected(r.error());
  for (const auto& s : snap.screens) {
    if (s.history.size() > 0xFFFFFFFFull) return std::unexpected(Error::PageCountOverflow);
    // Each screen gets this record even with no history, giving a page count of 0. The key says
    // which screen the pages after it belong to.
    w.open(kTagHistory);
    w.u16(s.key);
    w.u32(static_cast<std::uint32_t>(s.history.size()));
    if (auto r = w.flush(); !r) return std::unexpected(r.error());
    for (const auto& p : s.history)
      if (auto r = write_page(w, p); !r) return std::unexpected(r.error());
  }
  w.open(kTagEnd);
  if (auto r = w.flush(); !r) return std::unexpected(r.error());
  // out is a member of w, not a local variable, so it would be copied without the explicit move.
  return std::move(w.out);
}

}  // namespace zc::vt::snapshot
