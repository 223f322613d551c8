/*
 * Checks the snapshot byte format from both sides: encode() must refuse inconsistent state, while
 * Decoder mends single bad values and fails only on structural damage. Damaged input is made by
 * cutting encoded bytes into records with split(), changing a payload or tag, and putting them
 * together with join(), which writes checksums that fit the new content; edits on the raw bytes
 * leave the stored checksum stale. Record positions used throughout follow from one screen without
 * history: header 0, screen 1, page 2, continuation 3, history start 4, history 5, end 6.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "snapshot_testutil.hpp"
#include "vt/snapshot/snapshot.hpp"

namespace zc::vt::snapshot {
namespace {

using namespace testing;

// A refused snapshot is recorded as a test failure and gives an empty string, so the calling test
// runs on and fails again at its own checks.
std::string enc(const Snapshot& s) {
  auto r = encode(s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : error_name(r.error()));
  return r ? *r : std::string();
}

Result<Snapshot> dec(const std::string& bytes, Decoder::Options o = {}) {
  Decoder d(bytes);
  d.set_options(o);
  return d.decode();
}

// If decoding succeeds against expectation, OutOfMemory is returned as a marker. No test here
// expects that error, so the caller's comparison fails as well.
Error dec_err(const std::string& bytes, Decoder::Options o = {}) {
  auto r = dec(bytes, o);
  EXPECT_FALSE(r.has_value());
  return r ? Error::OutOfMemory : r.error();
}

// A terminal that uses every part of the format.
Snapshot rich() {
  Snapshot s = sample(12, 3);
  Header& h = s.header;
  h.width_px = 120;
  h.height_px = 60;
  h.scroll_top = 1;
  h.scroll_left = 2;
  h.status_display = 1;
  h.active_screen = 1;
  h.previous_codepoint = U'é';
  h.cursor_style_default = false;
  h.default_cursor_style = 2;
  h.default_cursor_blink = kTrue;
  h.flag_bits = 2;
  h.modify_other_keys_2 = true;
  h.mouse_event = 3;
  h.mouse_format = 2;
  h.mouse_shift_capture = kFalse;
  h.mouse_shape = 12;
  h.password_input = true;
  h.modes = (1ull << mode_bit(25, true)) | (1ull << mode_bit(2004, true)) | (1ull << mode_bit(4, false));
  h.saved_modes = 1ull << mode_bit(1049, true);
  h.default_modes = 1ull << mode_bit(25, true);
  h.bg = {Rgb{1, 2, 3}, std::nullopt};
  h.fg = {Rgb{4, 5, 6}, Rgb{7, 8, 9}};
  h.cursor = {std::nullopt, Rgb{10, 11, 12}};
  h.scrollback_max_lines = 1000;
  // A palette entry that differs from its default must also be marked as changed, or encode()
  // answers InvalidPalette. Entries 3 and 255 put marks near both ends of the mask.
  h.palette_changed[3] = true;
  h.palette[3] = {9, 9, 9};
  h.palette_changed[255] = true;
  h.palette[255] = {1, 1, 1};
  h.title = "build — ok";
  h.pwd = "/home/me";
  Screen& p = s.screens[0];
  p.cursor_col = 11;
  p.cursor_row = 2;
  // Pending wrap is kept only in the last column, so it depends on cursor_col being 11 on this
  // 12-column screen. Elsewhere the reader would clear the flag and the round trip would differ.
  p.cursor_flags = cursor_flag::pending_wrap | (2 << cursor_flag::semantic_shift);
  p.pen.fg = {StyleColor::Tag::palette, 4, {}};
  p.pen.flags = style_flag::bold;
  p.next_implicit_link = 7;
  p.charsets.g = {0, 1, 2, 3};
  p.charsets.gl = 1;
  p.charsets.single_shift = 3;
  p.protection = 1;
  p.kitty_index = 2;
  p.kitty_flags = {1, 3, 31, 0, 0, 0, 0, 0};
  p.prompt_click = 2;
  p.prompt_click_value = 3;
  p.saved = SavedCursor{3, 1, Style{}, saved_flag::origin, Charsets{}};
  p.saved->pen.set_underline(Underline::curly);
  p.link = Hyperlink{"", 6, "https://x.test/"};
  Page& pg = p.pages[0];
  Style red;
  red.fg = {StyleColor::Tag::rgb, 0, {255, 0, 0}};
  red.underline_color = {StyleColor::Tag::palette, 9, {}};
  pg.styles.push_back(red);
  pg.links.push_back(Hyperlink{"doc", 0, "file:///a"});
  pg.rows[0].cells[0] = cell::make('h', 1, 0, false, 0, 1);
  // A wide character takes two cells and must be followed at once by its spacer tail, or the
  // writer refuses the page.
  pg.rows[0].cells.push_back(cell::make(0x4E2D, 0, cell::wide_cell, false, 0, 0));
  pg.rows[0].cells.push_back(cell::make(0, 0, cell::spacer_tail, false, 0, 0));
  pg.rows[1].cells[1] = cell::make('e', 0, 0, true, 1, 0, cell::tag_grapheme);
  // The number in the entry is the column of the cell it belongs to, here column 1, and that cell
  // must carry the grapheme tag.
  pg.rows[1].graphemes.push_back({1, U"\u0301\u0302"});
  pg.rows[1].wrap = true;
  pg.rows[1].semantic_prompt = 1;
  pg.rows[2].wrap_continuation = true;
  // The low two bits of a cell word are its tag and the content starts at bit 2, so a background
  // cell keeps its colour where a text cell keeps its code point.
  pg.rows[2].cells = {cell::make(0x1F600, 0, 0, false, 0, 0), cell::make(0, 0, 0, false, 0, 0, cell::tag_bg_rgb) | (0xABCDEFull << 2)};
  // History: two pages, newest first.
  p.history.push_back(text_page(12, {"older 2", "older 3"}));
  p.history.push_back(text_page(12, {"oldest"}));
  Screen alt;
  alt.key = 1;
  // The alternate screen also needs as many rows as the terminal, so two texts are padded to three
  // rows.
  alt.pages.push_back(text_page(12, {"", "ALT"}, 3));
  alt.pages[0].rows[0].cells = {cell::make('x', 0, 0, false, 0, 0)};
  s.screens.push_back(alt);
  s.continuation = "\x1b]0;half a ti";
  return s;
}

TEST(SnapshotCodec, Crc32cMatchesTheCastagnoliCheckValue) {
  const std::string v = "123456789";
  EXPECT_EQ(crc32c({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()}), 0xE3069283u);
  // Any split of the input gives the same checksum.
  auto* d = reinterpret_cast<const std::uint8_t*>(v.data());
  // The second argument is the checksum of what came before: bytes 0 to 3 are summed first and the
  // result is carried into the sum of bytes 4 to 8.
  EXPECT_EQ(crc32c({d + 4, 5}, crc32c({d, 4})), 0xE3069283u);
  const std::string big(1000, 'z');
  auto* b = reinterpret_cast<const std::uint8_t*>(big.data());
  EXPECT_EQ(crc32c({b + 333, 667}, crc32c({b, 333})), crc32c({b, 1000}));
  // Large inputs, whole and around the sizes where the work is split, against the same bytes fed
  // in small pieces.
  std::vector<std::uint8_t> r(3 * 40000 + 17);
  // A fixed seed makes the same pseudo-random bytes on each run, so a failure can be repeated. The
  // seed must not be zero, because xor and shifts would then yield only zeros.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& byte : r) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  // The sizes sit one below, at and one above 12288, then at 24581, which is twice 12288 plus 5,
  // and at the full 120017 bytes.
  for (std::size_t n : {std::size_t{12287}, std::size_t{12288}, std::size_t{12289}, std::size_t{24581}, r.size()}) {
    std::uint32_t pieces = 0;
    // The last piece is shorter: for 12287 bytes, twelve pieces of 997 cover 11964 and the
    // thirteenth has 323.
    for (std::size_t at = 0; at < n; at += 997) pieces = crc32c({r.data() + at, std::min<std::size_t>(997, n - at)}, pieces);
    EXPECT_EQ(crc32c({r.data(), n}), pieces) << n;
    // Taking 5 bytes first makes the long part start at another address and have another length,
    // yet the result must stay the same.
    EXPECT_EQ(crc32c({r.data() + 5, n - 5}, crc32c({r.data(), 5})), pieces) << n;
  }
  const std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xFF);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
}

TEST(SnapshotCodec, RichTerminalRoundTripsExactly) {
  const Snapshot s = rich();
  const std::string bytes = enc(s);
  Decoder d(bytes);
  auto back = d.decode();
  ASSERT_TRUE(back.has_value()) << error_name(back.error());
  EXPECT_EQ(back->header, s.header);
  ASSERT_EQ(back->screens.size(), 2u);
  // Screens are compared one by one, so a failure tells which of the two lost something.
  EXPECT_EQ(back->screens[0], s.screens[0]);
  EXPECT_EQ(back->screens[1], s.screens[1]);
  EXPECT_EQ(back->continuation, s.continuation);
  EXPECT_EQ(d.source_offset(), bytes.size());
  // Two history pages with two rows and one row make 3. The alternate screen has a history of zero
  // rows, which differs from a screen that does not exist and has no value at all.
  EXPECT_EQ(d.history_rows(0), 3u);
  EXPECT_EQ(d.history_rows(1), 0u);
  EXPECT_EQ(d.state(), Decoder::State::done);
}

TEST(SnapshotCodec, RecordOrderOfTheFile) {
  const auto recs = split(enc(rich()));
  std::vector<std::uint16_t> tags;
  for (const auto& r : recs) tags.push_back(r.tag);
  // After the header (1) come a screen (2) and its page (3) for each of the two screens, then the
  // continuation (7) and the history start (5). The primary history record (4) is followed by its
  // two pages, the alternate one by none, and the end record (6) closes the stream.
  EXPECT_EQ(tags, (std::vector<std::uint16_t>{1, 2, 3, 2, 3, 7, 5, 4, 3, 3, 4, 6}));
  EXPECT_EQ(recs[5].payload, "\x1b]0;half a ti");
  // A history record holds a two-byte screen key and a four-byte page count: key 0, then 2 in
  // little-endian order.
  EXPECT_EQ(recs[7].payload, std::string("\0\0\x02\0\0\0", 6));
}

TEST(SnapshotCodec, ContainerErrors) {
  const std::string good = enc(sample());
  auto recs = split(good);
  struct Case {
    const char* name;
    std::string bytes;
    Error want;
  };
  std::vector<Case> cases;
  // Eight bytes of magic and two of version make up the first 10 bytes, so the stream ends just
  // where the header record should begin.
  cases.push_back({"magic and version only", good.substr(0, 10), Error::EndOfStream});
  cases.push_back({"empty", "", Error::EndOfStream});
  {
    std::string b = good;
    b[7] = 'Q';
    cases.push_back({"magic last byte", b, Error::InvalidMagic});
  }
  {
    std::string b = good;
    b[8] = 2;
    cases.push_back({"version 2", b, Error::UnsupportedVersion});
  }
  {
    auto r = recs;
    // Since join() makes the checksum fit, the decoder can object only to the tag itself.
    r[0].tag = 8;
    cases.push_back({"tag 8 with a right checksum", join(r), Error::InvalidTag});
  }
  {
    auto r = recs;
    r[0].tag = 0;
    cases.push_back({"tag 0", join(r), Error::InvalidTag});
  }
  {
    auto r = recs;
    r.erase(r.begin() + 1, r.begin() + 3);  // screen and page gone: continuation comes next
    cases.push_back({"continuation where a screen is due", join(r), Error::UnexpectedRecordTag});
  }
  {
    auto r = recs;
    r[4].payload = "x";  // history start
    cases.push_back({"history start with a payload", join(r), Error::PayloadNotExhausted});
  }
  {
    auto r = recs;
    r[0].payload += "zz";
    cases.push_back({"header with bytes left over", join(r), Error::PayloadNotExhausted});
  }
  {
    auto r = recs;
    r.back().payload = "x";
    cases.push_back({"end record with a payload", join(r), Error::PayloadNotExhausted});
  }
  {
    std::string b = good;
    // Skips the 10 bytes of file head, the 10 bytes of record head, and the four bytes of columns
    // and rows. The edit is made on the raw bytes, so the stored checksum no longer fits and is
    // the only thing that gives the damage away.
    b[10 + 10 + 4] ^= 0x01;  // a bit of the pixel width: the fields still parse
    cases.push_back({"flipped payload bit", b, Error::InvalidChecksum});
  }
  {
    std::string b = good;
    // The checksum is not renewed here either, yet the expected error is about the tag: a record
    // of the wrong kind is turned away before its checksum matters.
    b[10] = 3;  // the header record claims to be a page record
    cases.push_back({"valid tag swapped", b, Error::UnexpectedRecordTag});
  }
  {
    auto r = recs;
    // The fixed fields alone take 103 bytes, so reading runs out inside the payload although the
    // record itself is complete and its checksum right.
    r[0].payload.resize(40);
    cases.push_back({"header payload cut short", join(r), Error::EndOfStream});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_name(dec_err(c.bytes)), error_name(c.want));
  }
}

TEST(SnapshotCodec, EveryTruncationEndsTheStream) {
  const std::string good = enc(rich());
  // Cuts fall inside the magic, record heads and payloads alike. A partial magic or payload has to
  // count as too short, not as InvalidMagic or InvalidChecksum, so that a caller can tell an
  // unfinished stream from a damaged one.
  for (std::size_t n = 0; n < good.size(); ++n) {
    Decoder d(std::string_view(good).substr(0, n));
    auto r = d.decode();
    ASSERT_FALSE(r.has_value()) << n;
    ASSERT_EQ(error_name(r.error()), "EndOfStream") << n;
  }
}

TEST(SnapshotCodec, TrailingBytesAreNotRead) {
  const std::string good = enc(sample());
  const std::string longer = good + "garbage after the end";
  Decoder d(longer);
  ASSERT_TRUE(d.decode().has_value());
  // The offset stops right behind the end record, which lets a caller find whatever follows the
  // snapshot in the same buffer.
  EXPECT_EQ(d.source_offset(), good.size());
}

TEST(SnapshotCodec, ContinuationLimitIsCheckedBeforeReadingTheBytes) {
  Snapshot s = sample();
  // These are 9 bytes, counting the escape as one, so a limit of 9 still passes and 8 does not.
  s.continuation = "\x1b[1;2;3;4";
  std::string good = enc(s);
  EXPECT_TRUE(dec(good, {.max_continuation_bytes = 9}).has_value());
  EXPECT_EQ(dec_err(good, {.max_continuation_bytes = 8}), Error::ContinuationLimitExceeded);
  // Cut the file inside the continuation bytes: the limit still wins, as nothing was read.
  const auto recs = split(good);
  // Adds up the file head and the first three records (header, screen, page), each with a 10-byte
  // head, to find where the continuation record starts. Cutting at 12 bytes further leaves its
  // head and two payload bytes.
  std::size_t at = 10;
  for (int i = 0; i < 3; ++i) at += 10 + recs[static_cast<std::size_t>(i)].payload.size();
  EXPECT_EQ(dec_err(good.substr(0, at + 12), {.max_continuation_bytes = 3}), Error::ContinuationLimitExceeded);
  EXPECT_EQ(dec_err(good.substr(0, at + 12)), Error::EndOfStream);
}

TEST(SnapshotCodec, EmptyContinuationMeansNoSequence) {
  auto r = dec(enc(sample()));
  ASSERT_TRUE(r.has_value());
  // The continuation record is still in the stream, with an empty payload, and later record
  // numbers rely on it being there.
  EXPECT_TRUE(r->continuation.empty());
}

// ---- terminal header and screen records ---------------------------------------------------

std::string patch(const std::string& good, std::size_t record, std::size_t at, std::string bytes) {
  auto r = split(good);
  // As many bytes are overwritten as are given, so the fields behind them keep their offsets and
  // the payload its length.
  r[record].payload.replace(at, bytes.size(), bytes);
  return join(r);
}
// Gives the bytes of a number as they lie in memory, which is the format's order on a
// little-endian host: le<std::uint16_t>(24) is 18 00 in hex.
template <class T>
std::string le(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(SnapshotRecords, ReaderRepairsOutOfRangeHeaderFields) {
  // Offsets in the cases count from the start of the header payload: columns at 0, rows at 2,
  // pixel sizes at 4 and 8, the scrolling region at 12 to 19, the active screen at 21, the screen
  // count at 23 and the modes at 39.
  const std::string good = enc(sample(80, 24));
  struct Case {
    const char* name;
    std::size_t at;
    std::string bytes;
    std::function<void(const Snapshot&)> check;
  };
  // A bad edge resets its whole pair: left 5 with right 80 on 80 columns gives 0 and 79, even
  // though 5 alone would be fine. Enumerated fields fall back to one fixed value, and bits without
  // a mode are masked off, leaving bits 0 to 42.
  const std::vector<Case> cases = {
      {"region bottom equals rows", 14, le<std::uint16_t>(24),
       [](const Snapshot& s) { EXPECT_EQ(s.header.scroll_top, 0); EXPECT_EQ(s.header.scroll_bottom, 23); }},
      {"region inverted", 12, le<std::uint16_t>(9) + le<std::uint16_t>(3),
       [](const Snapshot& s) { EXPECT_EQ(s.header.scroll_top, 0); EXPECT_EQ(s.header.scroll_bottom, 23); }},
      {"columns region out of range", 16, le<std::uint16_t>(5) + le<std::uint16_t>(80),
       [](const Snapshot& s) { EXPECT_EQ(s.header.scroll_left, 0); EXPECT_EQ(s.header.scroll_right, 79); }},
      {"status display 9", 20, "\x09", [](const Snapshot& s) { EXPECT_EQ(s.header.status_display, 0); }},
      {"alternate active with one screen", 21, le<std::uint16_t>(1),
       [](const Snapshot& s) { EXPECT_EQ(s.header.active_screen, 0); }},
      {"previous code point is a surrogate", 25, le<std::uint32_t>(0xD800),
       [](const Snapshot& s) { EXPECT_FALSE(s.header.previous_codepoint); }},
      {"previous code point above the range", 25, le<std::uint32_t>(0x110000),
       [](const Snapshot& s) { EXPECT_FALSE(s.header.previous_codepoint); }},
      {"previous code point kept", 25, le<std::uint32_t>(0x41),
       [](const Snapshot& s) { EXPECT_EQ(s.header.previous_codepoint, U'A'); }},
      {"cursor style default non-zero", 29, "\x05", [](const Snapshot& s) { EXPECT_TRUE(s.header.cursor_style_default); }},
      {"default cursor style 7", 30, "\x07", [](const Snapshot& s) { EXPECT_EQ(s.header.default_cursor_style, 1); }},
      {"cursor blink 3", 31, "\x03", [](const Snapshot& s) { EXPECT_EQ(s.header.default_cursor_blink, kUnset); }},
      {"flag bits 3", 32, "\x03", [](const Snapshot& s) { EXPECT_EQ(s.header.flag_bits, 0); }},
      {"modify other keys 2 is a boolean", 33, "\x02", [](const Snapshot& s) { EXPECT_FALSE(s.header.modify_other_keys_2); }},
      {"mouse event 5", 34, "\x05", [](const Snapshot& s) { EXPECT_EQ(s.header.mouse_event, 0); }},
      {"mouse format 9", 35, "\x09", [](const Snapshot& s) { EXPECT_EQ(s.header.mouse_format, 0); }},
      {"mouse shape 200", 37, "\xc8", [](const Snapshot& s) { EXPECT_EQ(s.header.mouse_shape, 8); }},
      {"mode bits above 42 dropped", 39, le<std::uint64_t>(~0ull),
       [](const Snapshot& s) { EXPECT_EQ(s.header.modes, (1ull << 43) - 1); }},
      {"colour presence 2 is absent", 63, "\x02", [](const Snapshot& s) { EXPECT_FALSE(s.header.bg.def); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dec(patch(good, 0, c.at, c.bytes));
    ASSERT_TRUE(r.has_value()) << error_name(r.error());
    c.check(*r);
  }
}

TEST(SnapshotRecords, StructuralHeaderErrors) {
  const std::string good = enc(sample(80, 24));
  // Sizes and the screen count cannot be mended, because the layout of everything that follows
  // depends on them.
  EXPECT_EQ(dec_err(patch(good, 0, 0, le<std::uint16_t>(0))), Error::InvalidDimensions);
  EXPECT_EQ(dec_err(patch(good, 0, 2, le<std::uint16_t>(0))), Error::InvalidDimensions);
  EXPECT_EQ(dec_err(patch(good, 0, 23, le<std::uint16_t>(3))), Error::InvalidScreenCount);
  EXPECT_EQ(dec_err(patch(good, 0, 23, le<std::uint16_t>(0))), Error::InvalidScreenCount);
  // Two screens announced, one written: the continuation arrives where a screen is due.
  EXPECT_EQ(dec_err(patch(good, 0, 23, le<std::uint16_t>(2))), Error::UnexpectedRecordTag);
}

TEST(SnapshotRecords, TabStopsAndPaletteLayout) {
  for (std::uint16_t cols : {1, 8, 9, 81}) {
    Snapshot s = sample(cols, 2);
    s.header.tabstops.assign(cols, false);
    // Only the last column gets a stop, so its bit lies at the very end of the packed bytes and a
    // wrong rounding of the byte count would lose it.
    s.header.tabstops[cols - 1] = true;
    auto recs = split(enc(s));
    // Rounds up to whole bytes: 1 and 8 columns need one byte, 9 need two and 81 need eleven.
    const std::size_t tab_bytes = (cols + 7u) / 8u;
    // 103 fixed bytes, tab stops, 768 palette, 32 mask, no overrides, two empty texts.
    EXPECT_EQ(recs[0].payload.size(), 103 + tab_bytes + 768 + 32 + 8) << cols;
    // Column c is bit c % 8 of byte c / 8, lowest bit first. For 81 columns the last one is column
    // 80, so byte 10 holds the value 1.
    EXPECT_EQ(static_cast<std::uint8_t>(recs[0].payload[103 + (cols - 1) / 8]), 1u << ((cols - 1) % 8));
    auto r = dec(join(recs));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.tabstops, s.header.tabstops);
    EXPECT_EQ(r->header.title, "");
  }
}

TEST(SnapshotRecords, ReaderRepairsScreenRecordFields) {
  Snapshot s = sample(80, 24);
  s.screens[0].link.reset();
  const std::string good = enc(s);
  struct Case {
    const char* name;
    std::size_t at;
    std::string bytes;
    std::function<void(const Screen&)> check;
  };
  // Offsets count from the start of the screen payload. Position and flags are judged together, so
  // pending wrap is dropped when the cursor is not in the last column, and the prompt click kind
  // decides which values are allowed: 2 is too large for kind 1, while 3 is fine for kind 2.
  const std::vector<Case> cases = {
      {"cursor row 500", 14, le<std::uint16_t>(500), [](const Screen& c) { EXPECT_EQ(c.cursor_row, 23); }},
      {"cursor column 900", 12, le<std::uint16_t>(900), [](const Screen& c) { EXPECT_EQ(c.cursor_col, 79); }},
      {"visual style 7", 16, "\x07", [](const Screen& c) { EXPECT_EQ(c.cursor_visual, 1); }},
      {"pending wrap away from the last column", 17, "\x01",
       [](const Screen& c) { EXPECT_EQ(c.cursor_flags & cursor_flag::pending_wrap, 0); }},
      {"semantic content 3", 17, "\x0c", [](const Screen& c) { EXPECT_EQ(c.cursor_flags, 0); }},
      {"protection 3", 40, "\x03", [](const Screen& c) { EXPECT_EQ(c.protection, 0); }},
      {"keyboard index 9", 41, "\x09", [](const Screen& c) { EXPECT_EQ(c.kitty_index, 0); }},
      {"keyboard flags masked", 42, "\xff", [](const Screen& c) { EXPECT_EQ(c.kitty_flags[0], 0x1F); }},
      {"prompt click 3", 50, "\x03\x00", [](const Screen& c) { EXPECT_EQ(c.prompt_click, 0); }},
      {"prompt click value out of range", 50, "\x01\x02", [](const Screen& c) { EXPECT_EQ(c.prompt_click, 0); }},
      {"prompt click cl w", 50, "\x02\x03", [](const Screen& c) { EXPECT_EQ(c.prompt_click_value, 3); }},
      {"invalid pen reads as default", 18, std::string("\x05\0\0\0", 4),
       [](const Screen& c) { EXPECT_TRUE(c.pen.is_default()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dec(patch(good, 1, c.at, c.bytes));
    ASSERT_TRUE(r.has_value()) << error_name(r.error());
    c.check(r->screens[0]);
  }
  // Pending wrap survives in the last column.
  auto r = dec(patch(patch(good, 1, 12, le<std::uint16_t>(79)), 1, 17, "\x01"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->screens[0].cursor_flags & cursor_flag::pending_wrap, cursor_flag::pending_wrap);
}

TEST(SnapshotRecords, SavedCursorAndCursorHyperlink) {
  Snapshot s = sample(80, 24);
  s.screens[0].saved = SavedCursor{5, 3, Style{}, 0, Charsets{}};
  std::string good = enc(s);
  // Saved cursor at column 5 with pending wrap: the wrap is dropped.
  auto r = dec(patch(good, 1, 52 + 1 + 4 + 16, "\x07"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->screens[0].saved->flags, saved_flag::protected_ | saved_flag::origin);
  // Unknown hyperlink kind: no link and the rest of the payload is skipped, without error.
  auto recs = split(enc(sample(80, 24)));
  // Without a saved cursor its presence byte at 52 is followed directly by the hyperlink kind at
  // 53.
  recs[1].payload[53] = 7;
  recs[1].payload += "anything at all";
  r = dec(join(recs));
  ASSERT_TRUE(r.has_value()) << error_name(r.error());
  EXPECT_FALSE(r->screens[0].link);
  // Key 2 is no screen.
  EXPECT_EQ(dec_err(patch(good, 1, 0, le<std::uint16_t>(2))), Error::InvalidKey);
  EXPECT_EQ(dec_err(patch(good, 1, 2, le<std::uint16_t>(0))), Error::InvalidPageCount);
}

TEST(SnapshotRecords, ScreensNeedEnoughRowsAndDistinctKeys) {
  Snapshot s = sample(10, 3);
  auto recs = split(enc(s));
  // A page of 2 rows for a terminal of 3.
  Snapshot small = sample(10, 2);
  auto small_recs = split(enc(small));
  // The header still announces 3 rows, while the page that now follows brings 2.
  recs[2] = small_recs[2];
  EXPECT_EQ(dec_err(join(recs)), Error::InsufficientRows);
  // Two primary screens.
  Snapshot two = rich();
  auto two_recs = split(enc(two));
  // Record 3 is the second screen and its payload begins with the key, so clearing the low byte
  // turns the alternate screen into a second primary one.
  two_recs[3].payload[0] = 0;
  EXPECT_EQ(dec_err(join(two_recs)), Error::DuplicateScreen);
}

TEST(SnapshotRecords, WriterRefusesBrokenState) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> edit;
    Error want;
  };
  // Several of these values would be mended on reading. The writer rejects them instead, since
  // they mean that the state given to it is already inconsistent.
  const std::vector<Case> cases = {
      {"zero columns", [](Snapshot& s) { s.header.cols = 0; }, Error::InvalidDimensions},
      {"region bottom = rows", [](Snapshot& s) { s.header.scroll_bottom = 3; }, Error::InvalidScrollingRegion},
      {"region right >= cols", [](Snapshot& s) { s.header.scroll_right = 10; }, Error::InvalidScrollingRegion},
      {"alternate active, none there", [](Snapshot& s) { s.header.active_screen = 1; }, Error::InvalidActiveScreenKey},
      {"surrogate previous", [](Snapshot& s) { s.header.previous_codepoint = 0xDFFF; }, Error::InvalidPreviousCodepoint},
      {"tab stops too short", [](Snapshot& s) { s.header.tabstops.pop_back(); }, Error::InvalidTabStops},
      {"unmarked palette change", [](Snapshot& s) { s.header.palette[7] = {0, 0, 0}; }, Error::InvalidPalette},
      {"charset 4", [](Snapshot& s) { s.screens[0].charsets.g[2] = 4; }, Error::InvalidCharsetState},
      {"saved GL slot 4",
       [](Snapshot& s) {
         s.screens[0].saved = SavedCursor{};
         s.screens[0].saved->charsets.gl = 4;
       },
       Error::InvalidCharsetState},
      {"no pages", [](Snapshot& s) { s.screens[0].pages.clear(); }, Error::NoPages},
      {"too few rows", [](Snapshot& s) { s.screens[0].pages[0].rows.pop_back(); }, Error::InsufficientRows},
      {"cursor link without uri", [](Snapshot& s) { s.screens[0].link = Hyperlink{"x", 0, ""}; }, Error::InvalidUri},
      {"wide in the last column",
       [](Snapshot& s) {
         auto& c = s.screens[0].pages[0].rows[0].cells;
         // Filling the row to 10 cells makes index 9 the last column, where a wide character has
         // no room for its tail.
         c.resize(10, cell::make('.', 0, 0, false, 0, 0));
         c[9] = cell::make(0x4E2D, 0, cell::wide_cell, false, 0, 0);
       },
       Error::InvalidWideCell},
      {"tail in column 0",
       [](Snapshot& s) { s.screens[0].pages[0].rows[0].cells[0] = cell::make(0, 0, cell::spacer_tail, false, 0, 0); },
       Error::InvalidWideCell},
      {"wide without tail",
       [](Snapshot& s) { s.screens[0].pages[0].rows[0].cells[1] = cell::make(0x4E2D, 0, cell::wide_cell, false, 0, 0); },
       Error::InvalidWideCell},
      {"head without wrap",
       [](Snapshot& s) {
         auto& c = s.screens[0].pages[0].rows[0].cells;
         c.resize(10, cell::make('.', 0, 0, false, 0, 0));
         c[9] = cell::make(0, 0, cell::spacer_head, false, 0, 0);
       },
       Error::InvalidWideCell},
      {"page link without uri",
       [](Snapshot& s) {
         auto& p = s.screens[0].pages[0];
         p.links.push_back(Hyperlink{"", 3, ""});
         // The cell points at link 1, so the new entry is in use when the page is written.
         p.rows[0].cells[0] = cell::make('a', 0, 0, false, 0, 1);
       },
       Error::InvalidUri},
      {"continuation that prints", [](Snapshot& s) { s.continuation = "ab\xe2"; }, Error::NonCanonicalContinuation},
      {"continuation in ground", [](Snapshot& s) { s.continuation = "["; }, Error::NoPendingState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own fresh sample, so exactly one thing is wrong and the error can come
    // from nothing else.
    Snapshot s = sample(10, 3);
    c.edit(s);
    auto r = encode(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_name(r.error()), error_name(c.want));
  }
  // A spacer head in the last column of a wrapped row is accepted.
  Snapshot s = sample(10, 3);
  auto& row = s.screens[0].pages[0].rows[0];
  row.cells.resize(10, cell::make('.', 0, 0, false, 0, 0));
  row.cells[9] = cell::make(0, 0, cell::spacer_head, false, 0, 0);
  row.wrap = true;
  EXPECT_TRUE(encode(s).has_value());
}

// ---- continuation check -------------------------------------------------------------------

TEST(SnapshotContinuation, CheckTable) {
  // No value in want means the bytes are accepted. They must be empty or stop inside one sequence
  // with nothing before it: finished input leaves no pending state, earlier text or an abandoned
  // sequence is not canonical, and a control such as backspace inside "\x1b[1" would take effect
  // as soon as it was replayed.
  struct Case {
    std::string bytes;
    std::optional<Error> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"\x1b[", std::nullopt},
      {"\x1b[?1049", std::nullopt},
      {"\x1b]0;a title with \x07", Error::NoPendingState},
      {"\x1b]0;a title", std::nullopt},
      {"\x1bP1$q", std::nullopt},
      {"\x1b_Gpayload", std::nullopt},
      {"\x1b", std::nullopt},
      {"\x1b(", std::nullopt},
      {"[", Error::NoPendingState},
      {"abc", Error::NoPendingState},
      {"\x1b[1m", Error::NoPendingState},
      {"\x1b[\x1b[", Error::NonCanonicalContinuation},
      {"x\x1b[", Error::NonCanonicalContinuation},
      {"\xe2", std::nullopt},
      {"\xe2\x94", std::nullopt},
      {"\xf0\x9f\x98", std::nullopt},
      {"a\xe2", Error::NonCanonicalContinuation},
      {"\xc3\xa9", Error::NoPendingState},
      {"\x1b[1\x08", Error::ReplayWouldCommit},
      {"\x1b[1\x18\x1b[", Error::NonCanonicalContinuation},
  };
  for (const auto& c : cases) {
    auto r = check_continuation(c.bytes);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(error_name(r.error()), error_name(*c.want)) << ::testing::PrintToString(c.bytes);
    } else {
      EXPECT_TRUE(r.has_value()) << ::testing::PrintToString(c.bytes) << " " << error_name(r.error());
    }
  }
}

TEST(SnapshotContinuation, CanonicalFormKeepsOnlyTheSequenceInProgress) {
  // Whatever has been completed or broken off is dropped. In the last case the lead byte e2 is cut
  // short by "A", so just the final c3 is still waiting for more bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", ""},
      {"text\x1b[1;", "\x1b[1;"},
      {"\x1b[1\x08;2", "\x1b[1;2"},  // a control executed inside the sequence is not replayed
      {"\x1b[1m\x1b]2;ti", "\x1b]2;ti"},
      {"\x1b]0;title\x1b", "\x1b"},  // the string ended; only the new escape is in progress
      {"ok \xe2\x94", "\xe2\x94"},
      {"\xe2\x94\x80", ""},
      {"\xe2\x41\xc3", "\xc3"},
  };
  for (const auto& [raw, want] : cases) {
    const std::string got = canonical_continuation(raw);
    EXPECT_EQ(got, want) << ::testing::PrintToString(raw);
    // Both functions must agree: whatever the canonical form yields has to pass the check that the
    // writer and the decoder apply.
    EXPECT_TRUE(check_continuation(got).has_value()) << ::testing::PrintToString(raw);
  }
}

TEST(SnapshotContinuation, DecoderChecksTheStoredBytes) {
  Snapshot s = sample();
  auto recs = split(enc(s));
  // Record 3 is the continuation. join() gives it a fitting checksum, so the error comes from
  // checking the content.
  recs[3].payload = "a\xe2";
  EXPECT_EQ(dec_err(join(recs)), Error::NonCanonicalContinuation);
  recs[3].payload = "\x1b[1\x07";
  EXPECT_EQ(dec_err(join(recs)), Error::ReplayWouldCommit);
}

}  // namespace
}  // namespace zc::vt::snapshot
