/*
 * Pins down the page record byte by byte and then the reading of history pages one step at a time.
 * Page tests either encode a page and look at its payload, or build a payload by hand and put it
 * in the place of a valid page record. Each payload that the decoder mends is also restored as
 * history along two routes, which must give the same rows. The history tests drive Decoder through
 * begin() and repeated step() calls, where an empty result marks the end, a page with zero rows
 * marks one that was read but not kept, and an error is final.
 */
#include <gtest/gtest.h>

#include "snapshot_testutil.hpp"
#include "vt/screen_store.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"
#include "vt/snapshot/snapshot.hpp"

namespace zc::vt::snapshot {
namespace {

using namespace testing;

// The page record of a 10x3 terminal replaced by the given payload.
Result<Snapshot> with_page(const std::string& payload) {
  auto recs = split(*encode(sample(10, 3)));
  // The payload goes in unchecked and join() computes its checksum, so the decoder gets as far as
  // parsing the page itself.
  recs[2].payload = payload;
  const std::string bytes = join(recs);
  Decoder d(bytes);
  return d.decode();
}

// Call this only after asserting that the result holds a value, since it is not checked here.
const Page& page_of(const Result<Snapshot>& r) { return r->screens[0].pages[0]; }

// A 10x3 terminal with the given payload as its one history page, restored from the bytes
// (history read straight into the store's rows) and from the decoded records (history made of
// decoded pages): both must hold the same history, cell for cell, with the same styles and links.
void expect_same_restored_history(const std::string& payload) {
  Snapshot s = sample(10, 3);
  s.screens[0].history.push_back(text_page(10, {"h"}));
  auto recs = split(*encode(s));
  // One history page moves the end record back by one: header, screen, page, continuation, history
  // start, history, and then this page at index 6. The check guards the index against a change in
  // the record order.
  ASSERT_EQ(recs[6].tag, 3);
  recs[6].payload = payload;
  const std::string bytes = join(recs);
  auto decoded = Decoder(bytes).decode();
  ASSERT_TRUE(decoded.has_value()) << error_name(decoded.error());
  auto direct = restore(bytes);
  auto via_pages = restore(*decoded);
  ASSERT_TRUE(direct.has_value());
  ASSERT_TRUE(via_pages.has_value());
  const ScreenStore& a = direct->screen();
  const ScreenStore& b = via_pages->screen();
  ASSERT_EQ(a.history_size(), b.history_size());
  // The accounted size has to agree as well, not just the content, so that both routes use up the
  // same amount of history space.
  EXPECT_EQ(a.history_bytes(), b.history_bytes());
  for (std::size_t i = 0; i < a.history_size(); ++i) {
    SCOPED_TRACE("history row " + std::to_string(i));
    const Row& ra = a.history_row(i);
    const Row& rb = b.history_row(i);
    EXPECT_EQ(ra.wrap, rb.wrap);
    EXPECT_EQ(ra.wrap_continuation, rb.wrap_continuation);
    EXPECT_EQ(ra.semantic_prompt, rb.semantic_prompt);
    EXPECT_EQ(ra.graphemes, rb.graphemes);
    ASSERT_EQ(ra.cells.size(), rb.cells.size());
    for (std::size_t x = 0; x < ra.cells.size(); ++x) {
      SCOPED_TRACE("column " + std::to_string(x));
      EXPECT_EQ(ra.cells[x].bits, rb.cells[x].bits);
      // Style and link numbers belong to their own store and may differ, so each is looked up in
      // its store and the values are compared.
      EXPECT_EQ(a.style(ra.cells[x].style), b.style(rb.cells[x].style));
      // Whether a link exists is compared first; the lookup below runs only when both cells have
      // one.
      EXPECT_EQ(ra.cells[x].link == 0, rb.cells[x].link == 0);
      if (ra.cells[x].link && rb.cells[x].link) {
        EXPECT_EQ(a.hyperlink(ra.cells[x].link), b.hyperlink(rb.cells[x].link));
      }
    }
  }
}

// Rows of a page record after its 20-byte header and empty style/link tables.
std::string row_bytes(const Page& p) {
  // The terminal gets the size of the page, because a page with fewer rows than the terminal would
  // be refused.
  Snapshot s = sample(p.cols, static_cast<std::uint16_t>(p.rows.size()));
  s.screens[0].pages[0] = p;
  auto recs = split(*encode(s));
  // The payload is returned whole, header included, so callers that want the rows start at byte
  // 20.
  return recs[2].payload;
}

TEST(SnapshotPage, EmptyPageIsHeaderThreeBytesPerRowAndZeroGraphemes) {
  Page p = text_page(10, {}, 3);
  const std::string b = row_bytes(p);
  // An empty row is one flag byte and a two-byte cell count, and the table at the end is just its
  // four-byte count: 20 + 9 + 4 = 33.
  EXPECT_EQ(b.size(), 20u + 3 * 3 + 4);
  EXPECT_EQ(b.substr(20), std::string(13, '\0'));
}

TEST(SnapshotPage, RowCellWidthIsTheNarrowestThatHoldsEveryCell) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> cells;
    unsigned width;
  };
  // Widths 0 to 3 mean 1, 2, 4 or 8 bytes per cell. The two narrow forms hold a bare code point.
  // The 4-byte word has two tag bits, 24 content bits and six style bits, so style 63 still fits
  // and 64 does not; wide, protected and semantic marks need the full word.
  const std::vector<Case> cases = {
      {"ascii", {cell::make('a', 0, 0, false, 0, 0), cell::make('b', 0, 0, false, 0, 0)}, 0},
      {"latin-1", {cell::make(0xE9, 0, 0, false, 0, 0)}, 0},
      {"bmp", {cell::make('a', 0, 0, false, 0, 0), cell::make(0x2500, 0, 0, false, 0, 0)}, 1},
      {"astral", {cell::make(0x1F600, 0, 0, false, 0, 0)}, 2},
      {"style below 64", {cell::make('a', 63, 0, false, 0, 0)}, 2},
      {"background colour cell", {cell::make(0, 0, 0, false, 0, 0, cell::tag_bg_palette) | (5ull << 2)}, 2},
      {"style 64", {cell::make('a', 64, 0, false, 0, 0)}, 3},
      {"wide", {cell::make(0x4E2D, 0, cell::wide_cell, false, 0, 0), cell::make(0, 0, cell::spacer_tail, false, 0, 0)}, 3},
      {"protected", {cell::make('a', 0, 0, true, 0, 0)}, 3},
      {"input semantic", {cell::make('a', 0, 0, false, 1, 0)}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = text_page(10, {}, 3);
    // With 65 entries the ids run to 64, the first that no longer fits in six bits.
    p.styles.resize(65, Style{});
    p.rows[0].cells = c.cells;
    // Find the first row record: after the header and the (possibly empty) style table.
    auto recs = split(*encode([&] {
      Snapshot s = sample(10, 3);
      s.screens[0].pages[0] = p;
      return s;
    }()));
    const std::string& pay = recs[2].payload;
    const std::uint16_t nstyles = static_cast<std::uint16_t>(static_cast<std::uint8_t>(pay[4]) | (pay[5] << 8));
    // Each style entry takes 18 bytes, a two-byte id and 16 bytes of style, so with one live style
    // the first row starts at byte 38.
    const std::size_t row0 = 20 + std::size_t{nstyles} * 18;
    // Bits 4 and 5 of the row's flag byte hold the width.
    EXPECT_EQ((static_cast<std::uint8_t>(pay[row0]) >> 4) & 3, c.width);
    EXPECT_EQ(static_cast<std::uint8_t>(pay[row0 + 1]), c.cells.size());
  }
}

TEST(SnapshotPage, TrailingEmptyCellsAreNotStored) {
  Page p = text_page(10, {"a"}, 3);
  // Adds empty cells behind the "a"; the stored count must still be 1.
  p.rows[0].cells.resize(10, 0);
  p.rows[1].wrap = true;
  const std::string b = row_bytes(p);
  // The literal is split because "a" would be read as part of the hex escape, and the length is
  // given because the text contains zero bytes.
  EXPECT_EQ(b.substr(20, 4), std::string("\x00\x01\x00" "a", 4));
  EXPECT_EQ(b.substr(24, 3), std::string("\x01\x00\x00", 3));  // wrapped empty row
}

TEST(SnapshotPage, LinkedRowsCarryTheLinkIdInEveryWord) {
  Page p = text_page(10, {"ab"}, 3);
  p.links.push_back(Hyperlink{"", 9, "https://a/"});
  p.rows[0].cells[1] = cell::make('b', 0, 0, false, 0, 1);
  Snapshot s = sample(10, 3);
  s.screens[0].pages[0] = p;
  auto recs = split(*encode(s));
  const std::string& pay = recs[2].payload;
  // header, one link entry: id u16, kind, implicit u32, uri u32 + 10
  const std::size_t row0 = 20 + 2 + 1 + 4 + 4 + 10;
  EXPECT_EQ((static_cast<std::uint8_t>(pay[row0]) >> 4) & 3, 3u);
  std::uint64_t w0, w1;
  // The words follow the flag byte and the two-byte count, with no alignment, so they are copied
  // out instead of being read through a pointer.
  std::memcpy(&w0, pay.data() + row0 + 3, 8);
  std::memcpy(&w1, pay.data() + row0 + 11, 8);
  // The top 16 bits of a word are the link id. The unlinked "a" holds 0 there, but since one cell
  // of the row has a link, it too is stored as a full 8-byte word.
  EXPECT_EQ(w0 >> 48, 0u);
  EXPECT_EQ(w1 >> 48, 1u);
  EXPECT_TRUE(w1 & cell::hyperlink_bit);
  auto back = with_page(pay);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(page_of(back).links[cell::link(page_of(back).rows[0].cells[1])].uri, "https://a/");
  EXPECT_EQ(cell::link(page_of(back).rows[0].cells[0]), 0);
}

TEST(SnapshotPage, DeadStylesAndLinksAreLeftOut) {
  Page p = text_page(10, {"abc"}, 3);
  Style a, b, c;
  a.flags = style_flag::bold;
  b.flags = style_flag::italic;
  c.flags = style_flag::faint;
  p.styles = {Style{}, a, b, c};
  // Styles 3 and 1 are used, in that order, and 2 is not. The record keeps the original ids,
  // sorted, so the cells need no renumbering.
  p.rows[0].cells[0] = cell::make('a', 3, 0, false, 0, 0);
  p.rows[0].cells[2] = cell::make('c', 1, 0, false, 0, 0);
  Snapshot s = sample(10, 3);
  s.screens[0].pages[0] = p;
  auto recs = split(*encode(s));
  const std::string& pay = recs[2].payload;
  EXPECT_EQ(pay[4], 2);                                   // live style count
  EXPECT_EQ(pay.substr(20, 2), std::string("\x01\x00", 2));  // ids ascending
  // The second entry begins 18 bytes after the first, at 20 + 18.
  EXPECT_EQ(pay.substr(38, 2), std::string("\x03\x00", 2));
}

TEST(SnapshotPage, GraphemeTableInRowAndColumnOrder) {
  Page p = text_page(10, {"aaaaa", "bbbbb"}, 3);
  for (int y = 0; y < 2; ++y)
    for (std::uint16_t x = 0; x < 5; ++x) {
      auto& w = p.rows[static_cast<std::size_t>(y)].cells[x];
      // Clears the two tag bits and sets the grapheme tag, leaving the code point above them as it
      // was.
      w = (w & ~3ull) | cell::tag_grapheme;
      // Column x gets x + 1 marks, so entries stored in a wrong order or under a wrong column
      // would show up.
      p.rows[static_cast<std::size_t>(y)].graphemes.push_back({x, std::u32string(x + 1u, U'\u0301')});
    }
  p.rows[1].graphemes[4].second.assign(1500, U'\u0301');  // a long entry is written the same way
  // The 1500 marks of the long entry need 6000 bytes at four bytes each, so the capacity is raised
  // well above that.
  p.capacity.grapheme_bytes = 1 << 16;
  Snapshot s = sample(10, 3);
  s.screens[0].pages[0] = p;
  auto bytes = encode(s);
  ASSERT_TRUE(bytes.has_value());
  auto back = Decoder(*bytes).decode();
  ASSERT_TRUE(back.has_value()) << error_name(back.error());
  EXPECT_EQ(page_of(back), p);
  auto recs = split(*bytes);
  const std::string& pay = recs[2].payload;
  // Grapheme cells need 4-byte words, so the two filled rows take 23 bytes each and the empty one
  // 3. The table therefore starts at byte 69.
  const std::size_t table = 20 + 3 + 5 * 4 + 3 + 5 * 4 + 3;
  EXPECT_EQ(pay.substr(table, 4), std::string("\x0a\x00\x00\x00", 4));
  // Every entry starts with row, column and number of marks, two bytes each: row 0, column 0, one
  // mark.
  EXPECT_EQ(pay.substr(table + 4, 6), std::string("\x00\x00\x00\x00\x01\x00", 6));
}

TEST(SnapshotPage, DecoderMendsDamagedContent) {
  struct Case {
    const char* name;
    std::function<void(PageBytes&)> build;
    std::function<void(const Page&)> check;
  };
  // Completes a payload with empty rows and a grapheme count of zero. Cases that need grapheme
  // entries write these parts themselves.
  auto rows_then = [](PageBytes& b, int rows_left) {
    for (int i = 0; i < rows_left; ++i) b.u8(0), b.u16(0);
    b.u32(0);
  };
  const std::vector<Case> cases = {
      {"count equal to cols",
       [&](PageBytes& b) {
         b.header(10, 3);
         b.u8(0);
         b.u16(10);
         b.b += "abcdefghij";
         rows_then(b, 2);
       },
       [](const Page& p) { EXPECT_EQ(p.rows[0].cells.size(), 10u); }},
      {"wrap-only empty row",
       [&](PageBytes& b) {
         b.header(10, 3);
         b.u8(1);
         b.u16(0);
         rows_then(b, 2);
       },
       [](const Page& p) { EXPECT_TRUE(p.rows[0].wrap); EXPECT_TRUE(p.rows[0].cells.empty()); }},
      {"semantic prompt 3 and high flag bits",
       [&](PageBytes& b) {
         b.header(10, 3);
         // Hex CC sets bits 2 and 3, which makes semantic prompt 3, and bits 6 and 7. The width
         // bits stay zero, so the cell is a single byte.
         b.u8(0xCC);
         b.u16(1);
         b.b += "x";
         rows_then(b, 2);
       },
       [](const Page& p) { EXPECT_EQ(p.rows[0].semantic_prompt, 0); EXPECT_EQ(cell::codepoint(p.rows[0].cells[0]), U'x'); }},
      {"bad code points become U+FFFD",
       [&](PageBytes& b) {
         b.header(10, 3);
         b.u8(0x20);
         b.u16(3);
         b.u32(0xD800 << 2);
         b.u32(0x110000u << 2);
         // The third cell holds U+10EEEE, the kitty placeholder, which is a legal code point. It
         // is kept and sets a flag on its row.
         b.u32(0x10EEEEu << 2);
         rows_then(b, 2);
       },
       [](const Page& p) {
         EXPECT_EQ(cell::codepoint(p.rows[0].cells[0]), 0xFFFDu);
         EXPECT_EQ(cell::codepoint(p.rows[0].cells[1]), 0xFFFDu);
         EXPECT_TRUE(p.rows[0].kitty_placeholder);
       }},
      {"surrogate in a 2-byte row",
       [&](PageBytes& b) {
         b.header(10, 3);
         b.u8(0x10);
         b.u16(1);
         // In a 2-byte row the number is the code point itself, without the shift by two that the
         // wider words have.
         b.u16(0xDC00);
         rows_then(b, 2);
       },
       [](const Page& p) { EXPECT_EQ(cell::codepoint(p.rows[0].cells[0]), 0xFFFDu); }},
      {"grapheme tag without a table entry reads as a plain cell",
       [&](PageBytes& b) {
         b.header(10, 3);
         b.u8(0x20);
         b.u16(1);
         // The low bits say grapheme, but the table will be empty. Keeping the tag would leave a
         // cell that refers to marks that do not exist.
         b.u32(('e' << 2) | 1);
         rows_then(b, 2);
       },
       [](const Page& p) { EXPECT_EQ(cell::tag(p.rows[0].cells[0]), cell::tag_codepoint); }},
      {"semantic content 3 and stray link bits",
       [&](PageBytes& b) {
         b.header(10, 3);
         b.u8(0x30);
         b.u16(1);
         // Link 5 is defined nowhere, so the link bit and the id both have to go, and semantic
         // content 3 reads as 0. What remains equals a plain "q".
         b.u64(('q' << 2) | (3ull << 46) | cell::hyperlink_bit | (5ull << 48));
         rows_then(b, 2);
       },
       [](const Page& p) { EXPECT_EQ(p.rows[0].cells[0], cell::make('q', 0, 0, false, 0, 0)); }},
      {"misplaced wide cells become narrow",
       [&](PageBytes& b) {
         b.header(10, 3);
         b.u8(0x30);
         b.u16(4);
         b.u64(cell::make(0, 0, cell::spacer_tail, false, 0, 0) | ('t' << 2));    // tail in column 0
         b.u64(cell::make(0x4E2D, 0, cell::wide_cell, false, 0, 0));              // wide, no tail
         b.u64(cell::make('h', 0, cell::spacer_head, false, 0, 0));               // head, no wrap
         b.u64(cell::make(0x4E2D, 0, cell::wide_cell, false, 0, 0));              // wide at the end of a short row
         rows_then(b, 2);
       },
       [](const Page& p) {
         for (auto w : p.rows[0].cells) EXPECT_EQ(cell::wide(w), cell::narrow);
       }},
      {"well placed wide cell and head kept",
       [&](PageBytes& b) {
         // The page is only 3 columns wide, so the third cell is the last column, where a spacer
         // head is allowed.
         b.header(3, 3);
         // Hex 31 is width 3 plus the wrap bit in bit 0; without the wrap the head would be made
         // narrow.
         b.u8(0x31);
         b.u16(3);
         b.u64(cell::make(0x4E2D, 0, cell::wide_cell, false, 0, 0));
         b.u64(cell::make(0, 0, cell::spacer_tail, false, 0, 0));
         b.u64(cell::make(0, 0, cell::spacer_head, false, 0, 0));
         rows_then(b, 2);
       },
       [](const Page& p) {
         EXPECT_EQ(cell::wide(p.rows[0].cells[0]), cell::wide_cell);
         EXPECT_EQ(cell::wide(p.rows[0].cells[1]), cell::spacer_tail);
         EXPECT_EQ(cell::wide(p.rows[0].cells[2]), cell::spacer_head);
       }},
      {"invalid styles mean the default style; the first of two ids wins",
       [&](PageBytes& b) {
         b.header(10, 3, 4);
         // Writes one 18-byte entry: the id, four bytes of foreground, eight zero bytes for the
         // other two colours, the flags and two spare bytes.
         auto style = [&](std::uint16_t id, std::uint8_t kind, std::uint8_t b4, std::uint16_t flags) {
           b.u16(id);
           b.u8(kind);
           b.u8(1);
           b.u8(0);
           b.u8(b4);
           b.b.append(8, '\0');
           b.u16(flags);
           b.u16(0);
         };
         style(1, 1, 0, 0x0800);  // flags out of range
         style(2, 1, 7, 0);       // palette colour with a fourth byte
         style(3, 1, 0, 1);       // fine: palette 1, bold
         style(3, 2, 0, 2);       // duplicate id: ignored
         b.u8(0x20);
         b.u16(4);
         // The style id sits in the top six bits of a 4-byte word, from bit 26 upwards.
         for (std::uint32_t id : {1u, 2u, 3u, 9u}) b.u32(('s' << 2) | (id << 26));
         rows_then(b, 2);
       },
       [](const Page& p) {
         const auto& c = p.rows[0].cells;
         EXPECT_EQ(cell::style(c[0]), 0);
         EXPECT_EQ(cell::style(c[1]), 0);
         ASSERT_NE(cell::style(c[2]), 0);
         EXPECT_EQ(p.styles[cell::style(c[2])].flags, style_flag::bold);
         EXPECT_EQ(p.styles[cell::style(c[2])].fg.index, 1);
         EXPECT_EQ(cell::style(c[3]), 0);  // never defined
       }},
      {"links: empty uri dropped, duplicate ignored",
       [&](PageBytes& b) {
         b.header(10, 3, 0, 3);
         b.u16(1), b.u8(1), b.u32(4), b.u32(0);                          // empty uri
         // Kind 2 has a text id with its length in front, "k" here, where kind 1 has a four-byte
         // number. The uri follows in the same way for both.
         b.u16(2), b.u8(2), b.u32(1), b.b += "k", b.u32(3), b.b += "u:2";
         b.u16(2), b.u8(1), b.u32(5), b.u32(3), b.b += "u:3";            // duplicate id 2
         b.u8(0x30);
         b.u16(2);
         b.u64(('a' << 2) | cell::hyperlink_bit | (1ull << 48));
         b.u64(('b' << 2) | cell::hyperlink_bit | (2ull << 48));
         rows_then(b, 2);
       },
       [](const Page& p) {
         EXPECT_EQ(cell::link(p.rows[0].cells[0]), 0);
         const auto l = cell::link(p.rows[0].cells[1]);
         ASSERT_NE(l, 0);
         EXPECT_EQ(p.links[l].id, "k");
         EXPECT_EQ(p.links[l].uri, "u:2");
       }},
      {"background cells, styled and linked wide text, marks on some of them",
       [&](PageBytes& b) {
         b.header(10, 3, 2, 1);
         auto style = [&](std::uint16_t id, std::uint8_t fg, std::uint16_t flags) {
           b.u16(id);
           b.u8(1), b.u8(fg), b.u8(0), b.u8(0);
           b.b.append(8, '\0');
           b.u16(flags);
           b.u16(0);
         };
         style(3, 2, 1);
         // An id above 63 can be used only by cells in 8-byte rows, so the first row below has
         // width 3.
         style(70, 4, 4);
         b.u16(9), b.u8(2), b.u32(1), b.b += "k", b.u32(3), b.b += "u:9";
         b.u8(0x30 | 1);
         b.u16(6);
         b.u64(cell::make(0, 3, 0, false, 0, 0, cell::tag_bg_palette) | (5ull << 2));
         b.u64(cell::make(0, 70, 0, false, 0, 0, cell::tag_bg_rgb) | (0x112233ull << 2));
         b.u64(cell::make(0x4E2D, 70, cell::wide_cell, true, 2, 9));
         b.u64(cell::make(0, 70, cell::spacer_tail, false, 0, 9));
         b.u64(cell::make('e', 3, 0, false, 1, 0));
         b.u64(cell::make(0x10EEEE, 0, 0, false, 0, 0));
         b.u8(0x20);
         b.u16(2);
         b.u32(('z' << 2) | (3u << 26));
         // The same kind of background cell in a 4-byte row: the tag in the low bits, palette
         // index 7 from bit 2 and style 3 from bit 26.
         b.u32(2 | (7u << 2) | (3u << 26));
         b.u8(0), b.u16(0);
         // Three entries are announced and all must be read, including the one aimed at the
         // background cell in row 0, column 0. Leaving it out of step would shift the one after
         // it.
         b.u32(3);
         b.u16(0), b.u16(4), b.u16(1), b.u32(0x301);  // a mark on 'e'
         b.u16(0), b.u16(0), b.u16(1), b.u32(0x301);  // none on a background cell
         b.u16(1), b.u16(0), b.u16(5), b.u32(0x302), b.u32(0x303), b.u32(0x304), b.u32(0x305), b.u32(0x306);
       },
       [](const Page& p) {
         const auto& c = p.rows[0].cells;
         EXPECT_EQ(cell::tag(c[0]), cell::tag_bg_palette);
         EXPECT_EQ(cell::tag(c[1]), cell::tag_bg_rgb);
         EXPECT_EQ(cell::wide(c[2]), cell::wide_cell);
         EXPECT_EQ(p.links[cell::link(c[3])].uri, "u:9");
         EXPECT_EQ(cell::tag(c[4]), cell::tag_grapheme);
         EXPECT_TRUE(p.rows[0].kitty_placeholder);
         EXPECT_EQ(p.rows[1].graphemes.size(), 1u);
         EXPECT_EQ(cell::tag(p.rows[1].cells[1]), cell::tag_bg_palette);
       }},
      {"grapheme entries that point at nothing are skipped",
       [&](PageBytes& b) {
         b.header(10, 3);
         b.u8(0);
         b.u16(2);
         b.b += "e ";
         // The two empty rows are written by hand because the shared helper would end the page
         // with a zero count.
         b.u8(0), b.u16(0), b.u8(0), b.u16(0);
         b.u32(5);
         // Of the three marks only U+0301 survives. The second entry for the same cell adds
         // nothing, which is why the check finds exactly one mark.
         b.u16(0), b.u16(0), b.u16(3), b.u32(0), b.u32(0x301), b.u32(0xD800);  // 0 and surrogate skipped
         b.u16(0), b.u16(0), b.u16(1), b.u32(0x302);                          // second entry for the cell
         b.u16(7), b.u16(0), b.u16(1), b.u32(0x301);                          // row out of range
         b.u16(0), b.u16(5), b.u16(1), b.u32(0x301);                          // empty cell
         b.u16(0), b.u16(1), b.u16(0);                                        // nothing to add
       },
       [](const Page& p) {
         ASSERT_EQ(p.rows[0].graphemes.size(), 1u);
         EXPECT_EQ(p.rows[0].graphemes[0].second, U"\u0301");
         EXPECT_EQ(cell::tag(p.rows[0].cells[0]), cell::tag_grapheme);
         EXPECT_EQ(cell::tag(p.rows[0].cells[1]), cell::tag_codepoint);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageBytes b;
    c.build(b);
    auto r = with_page(b.b);
    ASSERT_TRUE(r.has_value()) << error_name(r.error());
    c.check(page_of(r));
    // Each mended payload also goes through both restore routes, so the direct reader has to mend
    // it the same way as the page decoder.
    expect_same_restored_history(b.b);
  }
}

TEST(SnapshotPage, StructuralPageErrors) {
  struct Case {
    const char* name;
    std::function<void(PageBytes&)> build;
    Error want;
  };
  const std::vector<Case> cases = {
      {"count above cols",
       [](PageBytes& b) {
         b.header(10, 3);
         b.u8(0);
         // A count of 10 is accepted on 10 columns, so 11 is the first that is refused.
         b.u16(11);
         b.b += "abcdefghijk";
       },
       Error::InvalidRowCellCount},
      {"zero cols", [](PageBytes& b) { b.header(0, 3); }, Error::InvalidDimensions},
      {"zero rows", [](PageBytes& b) { b.header(10, 0); }, Error::InvalidDimensions},
      {"link kind 0",
       [](PageBytes& b) {
         b.header(10, 3, 0, 1);
         b.u16(1);
         // The payload stops right after the kind, so the error shows that the kind is judged
         // before the rest of the entry is read.
         b.u8(0);
       },
       Error::InvalidKind},
      {"link kind 3",
       [](PageBytes& b) {
         b.header(10, 3, 0, 1);
         b.u16(1);
         b.u8(3);
       },
       Error::InvalidKind},
      {"rows missing", [](PageBytes& b) { b.header(10, 3); }, Error::EndOfStream},
      {"uri longer than the payload",
       [](PageBytes& b) {
         b.header(10, 3, 0, 1);
         // The announced length is close to the largest 32-bit number. It has to be compared with
         // the bytes that are left, as adding it to a 32-bit position would wrap around.
         b.u16(1), b.u8(1), b.u32(1), b.u32(0xFFFFFFF0u);
       },
       Error::EndOfStream},
      {"bytes left over",
       [](PageBytes& b) {
         b.header(10, 3);
         for (int i = 0; i < 3; ++i) b.u8(0), b.u16(0);
         b.u32(0);
         // The three rows and the empty table end the page, so this one byte is already too much.
         b.u8(9);
       },
       Error::PayloadNotExhausted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageBytes b;
    c.build(b);
    auto r = with_page(b.b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_name(r.error()), error_name(c.want));
  }
}

TEST(SnapshotPage, StylesBeyondTheCapacityAreDropped) {
  PageBytes b;
  // The header is written field by field to announce two styles with room for only one.
  b.u16(10), b.u16(3), b.u16(2), b.u16(0), b.u16(1), b.u16(0), b.u32(0), b.u32(0);
  for (std::uint16_t id : {1, 2}) {
    b.u16(id);
    b.b.append(12, '\0');
    // The id doubles as the flag value: style 1 gets flag 1 and style 2 gets flag 2.
    b.u16(id);  // bold, then italic
    b.u16(0);
  }
  b.u8(0x20), b.u16(2), b.u32(('a' << 2) | (1u << 26)), b.u32(('b' << 2) | (2u << 26));
  for (int i = 0; i < 2; ++i) b.u8(0), b.u16(0);
  b.u32(0);
  auto r = with_page(b.b);
  ASSERT_TRUE(r.has_value()) << error_name(r.error());
  EXPECT_NE(cell::style(page_of(r).rows[0].cells[0]), 0);
  // The cell itself is kept and falls back to the default style.
  EXPECT_EQ(cell::style(page_of(r).rows[0].cells[1]), 0);
}

// ---- history steps ------------------------------------------------------------------------

Snapshot with_history(int pages) {
  Snapshot s = sample(10, 2);
  // The first page added is the newest, so "h0" lies next to the active area and the highest
  // number is the oldest.
  for (int i = 0; i < pages; ++i) s.screens[0].history.push_back(text_page(10, {"h" + std::to_string(i), "x"}));
  return s;
}

TEST(SnapshotHistory, BeginThenStepsAddOnePageEach) {
  const std::string bytes = *encode(with_history(3));
  Decoder d(bytes);
  EXPECT_FALSE(d.progress());
  auto s = d.begin();
  ASSERT_TRUE(s.has_value());
  // After begin() the screens can be used already, while their history is still to be read.
  EXPECT_TRUE(s->screens[0].history.empty());
  // Options can no longer be changed once reading has started.
  EXPECT_FALSE(d.set_options({}));
  // The total is known before any history page is read: three pages of two rows. The alternate
  // screen is not in this snapshot, so asking for it gives no value.
  EXPECT_EQ(d.history_rows(0), 6u);
  EXPECT_FALSE(d.history_rows(1));
  std::vector<std::uint32_t> remaining;
  for (;;) {
    auto st = d.step(*s);
    ASSERT_TRUE(st.has_value());
    if (!*st) break;
    EXPECT_EQ((*st)->rows, 2u);
    remaining.push_back((*st)->remaining);
    EXPECT_EQ(d.progress()->remaining, (*st)->remaining);
  }
  EXPECT_EQ(remaining, (std::vector<std::uint32_t>{2, 1, 0}));
  EXPECT_EQ(s->screens[0].history.size(), 3u);
  EXPECT_EQ(d.state(), Decoder::State::done);
  // Another step after the end is harmless and again reports that nothing is left.
  auto again = d.step(*s);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(error_name(d.decode().error()), "DecoderNotReady");
}

TEST(SnapshotHistory, HistoryRecordErrors) {
  auto two = split(*encode([] {
    Snapshot s = sample(10, 2);
    Screen alt;
    alt.key = 1;
    alt.pages.push_back(text_page(10, {}, 2));
    s.screens.push_back(alt);
    return s;
  }()));
  auto one = split(*encode(sample(10, 2)));
  auto history_at = [](const std::vector<Rec>& r) {
    // Finds the first history record, or returns the size when there is none.
    for (std::size_t i = 0; i < r.size(); ++i)
      if (r[i].tag == 4) return i;
    return r.size();
  };
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    Error want;
  };
  std::vector<Case> cases;
  {
    auto r = two;
    const auto i = history_at(r);
    // Both screens have empty histories, so their records are neighbours. Clearing the key of the
    // second makes it claim the primary screen again.
    r[i + 1].payload[0] = 0;
    cases.push_back({"two records for key 0", r, Error::DuplicateHistory});
  }
  {
    auto r = one;
    r[history_at(r)].payload[0] = 1;
    cases.push_back({"key of a screen not restored", r, Error::UnexpectedHistoryKey});
  }
  {
    auto r = one;
    r[history_at(r)].payload[0] = 2;
    cases.push_back({"key 2", r, Error::InvalidKey});
  }
  {
    auto r = one;
    // With one screen, one history record is due, so a copy stands where the end record should be.
    r.insert(r.begin() + static_cast<std::ptrdiff_t>(history_at(r)), r[history_at(r)]);
    cases.push_back({"a second history record where the end is due", r, Error::UnexpectedRecordTag});
  }
  {
    auto r = one;
    // Byte 2 is the low byte of the page count, behind the two-byte key.
    r[history_at(r)].payload[2] = 1;  // announces a page, the end record follows
    cases.push_back({"page due, end found", r, Error::UnexpectedRecordTag});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = join(c.recs);
    Decoder d(bytes);
    auto s = d.begin();
    ASSERT_TRUE(s.has_value());
    Result<std::optional<Progress>> st;
    // Steps until the stream ends or fails, so each case may break at whichever record it damages.
    do st = d.step(*s);
    while (st && *st);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(error_name(st.error()), error_name(c.want));
    // The original error is reported once; after that the decoder refuses to go on instead of
    // reading from an unknown position.
    EXPECT_EQ(error_name(d.step(*s).error()), "DecoderFailed");
    EXPECT_EQ(d.history_rows(0), 0u);  // still readable after a failed step
  }
}

TEST(SnapshotHistory, LineLimitDropsThePageThatCrossesItAndSkipsOlderOnes) {
  Snapshot src = with_history(4);
  src.header.scrollback_max_lines = 5;  // 2 pages of 2 rows fit, the third would make 6
  const std::string bytes = *encode(src);
  Decoder d(bytes);
  auto s = d.begin();
  ASSERT_TRUE(s.has_value());
  std::vector<std::uint64_t> rows;
  for (;;) {
    auto st = d.step(*s);
    ASSERT_TRUE(st.has_value()) << error_name(st.error());
    if (!*st) break;
    rows.push_back((*st)->rows);
  }
  // Every page still takes a step. The third would raise the total from 4 to 6 and adds nothing,
  // and the fourth is skipped too, so the history that is kept has no gap.
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{2, 2, 0, 0}));
  ASSERT_EQ(s->screens[0].history.size(), 2u);
  EXPECT_EQ(s->screens[0].history[0], src.screens[0].history[0]);  // the newest history kept
}

TEST(SnapshotHistory, ByteLimitAlsoSkips) {
  Snapshot src = with_history(3);
  // The limit is exactly the size of two of these pages, and reaching it is allowed; the third
  // goes over it.
  src.header.scrollback_max_bytes = 2 * page_bytes(src.screens[0].history[0]);
  const std::string bytes = *encode(src);
  auto s = Decoder(bytes).decode();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->screens[0].history.size(), 2u);  // rows of the active area do not count
}

TEST(SnapshotHistory, ResizeBetweenStepsSkipsTheRestButStillReadsToTheEnd) {
  const std::string bytes = *encode(with_history(3));
  Decoder d(bytes);
  auto s = d.begin();
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ((*d.step(*s))->rows, 2u);
  // The caller owns the snapshot between steps. Once its size no longer matches the stored pages,
  // they are read but not added, so the one page from the first step stays alone.
  s->header.rows = 5;
  ASSERT_EQ((*d.step(*s))->rows, 0u);
  ASSERT_EQ((*d.step(*s))->rows, 0u);
  auto end = d.step(*s);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
  EXPECT_EQ(s->screens[0].history.size(), 1u);
  // Skipped pages are still checked.
  auto recs = split(bytes);
  std::string flipped = bytes;
  // Counts back from the end: 10 bytes for the end record, which has no payload, and then the
  // whole last page record with its own 10-byte head.
  const std::size_t last_page = bytes.size() - 10 - (10 + recs[recs.size() - 2].payload.size());
  // The checksum starts at byte 6 of the record head.
  flipped[last_page + 6] ^= 1;  // checksum of the last page
  Decoder d2(flipped);
  auto s2 = d2.begin();
  ASSERT_TRUE(s2.has_value());
  s2->header.rows = 9;
  Result<std::optional<Progress>> st;
  do st = d2.step(*s2);
  while (st && *st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(error_name(st.error()), "InvalidChecksum");
}

TEST(SnapshotHistory, EmptyHistoryRecordOpensAndClosesInOneStep) {
  const std::string bytes = *encode(sample(10, 2));
  Decoder d(bytes);
  auto s = d.begin();
  ASSERT_TRUE(s.has_value());
  auto st = d.step(*s);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(*st);
  // That single step read the history record with its zero pages and the end record behind it, so
  // no bytes are left over.
  EXPECT_EQ(d.source_offset(), bytes.size());
}

}  // namespace
}  // namespace zc::vt::snapshot
