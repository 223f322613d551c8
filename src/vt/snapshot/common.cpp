// Checksums, mode order, charset words and the error names shared by the writer and the reader.
#include <cstring>

#include "vt/packed_row.hpp"
#include "vt/snapshot/snapshot.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace zc::vt::snapshot {

namespace {

// Computes CRC-32C over byte spans, gives terminal modes and charset state fixed bit positions,
// and counts rows and bytes for the history limits. The public crc32c inverts the register on the
// way in and out, and between those it runs either the hardware path or the table path, which pass
// the raw register along. Lookup tables are built on first use as function statics. The row_bytes
// overloads, for page rows and for store rows, feed one cost formula, so the decoder can measure
// either kind against the same limit.
struct CrcTables {
  std::uint32_t t[8][256];
  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // One step for each bit, low bit first, with the reflected CRC-32C polynomial. For i = 128,
      // seven shifts bring the bit down to 1 and the eighth gives 0x82F63B78 itself.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // t[s][i] is byte i's effect after s further zero bytes, got by pushing one more zero byte
    // through t[s - 1][i]. That lets eight bytes be looked up independently and joined by xor.
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

std::uint32_t crc_tables(const std::uint8_t* p, std::size_t n, std::uint32_t c) {
  static const CrcTables tab;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The register folds into the first four bytes, which a little-endian load puts in the low
    // half of w. The first byte has seven after it in the block and so uses t[7]; the last has
    // none and uses t[0].
    w ^= c;
    c = tab.t[7][w & 0xFF] ^ tab.t[6][(w >> 8) & 0xFF] ^ tab.t[5][(w >> 16) & 0xFF] ^ tab.t[4][(w >> 24) & 0xFF] ^
        tab.t[3][(w >> 32) & 0xFF] ^ tab.t[2][(w >> 40) & 0xFF] ^ tab.t[1][(w >> 48) & 0xFF] ^ tab.t[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ tab.t[0][(c ^ *p++) & 0xFF];
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc_hw_serial(const std::uint8_t* p, std::size_t n, std::uint32_t c) {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    c64 = _mm_crc32_u64(c64, w);
    p += 8;
    n -= 8;
  }
  // The 64-bit instruction leaves its result in the low 32 bits with zeros above, so narrowing
  // loses nothing.
  auto c32 = static_cast<std::uint32_t>(c64);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

// Each crc32 instruction waits for the one before; three lanes of a block run side by side and
// are joined after. Moving a register over a lane of zero bytes is linear in the register, so it
// is four table lookups, the tables made once from the 32 single-bit registers.
constexpr std::size_t kLane = 4096;

struct LaneShift {
  std::uint32_t t[4][256];
  LaneShift() {
    static const std::uint8_t zeros[kLane] = {};
    std::uint32_t basis[32];
    for (int i = 0; i < 32; ++i) basis[i] = crc_hw_serial(zeros, kLane, 1u << i);
    for (int j = 0; j < 4; ++j)
      for (std::uint32_t v = 0; v < 256; ++v) {
        // By linearity, a byte's result is the xor of its set bits' results: j = 1, v = 5 joins
        // basis[8] and basis[10].
        std::uint32_t r = 0;
        for (int b = 0; b < 8; ++b)
          if ((v >> b) & 1) r ^= basis[8 * j + b];
        t[j][v] = r;
      }
  }
  std::uint32_t operator()(std::uint32_t c) const {
    return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
  }
};

__attribute__((target("sse4.2"))) std::uint32_t crc_hw(const std::uint8_t* p, std::size_t n, std::uint32_t c) {
  // Building the shift tables runs 32 lanes of zeros through the serial loop, so they are made
  // only once an input fills a block of 12288 bytes.
  if (n >= 3 * kLane) {
    static const LaneShift shift;
    while (n >= 3 * kLane) {
      // Only the first lane carries the incoming register; the other two start at zero and are
      // joined by xor.
      std::uint64_t a = c, b = 0, d = 0;
      for (std::size_t i = 0; i < kLane; i += 8) {
        std::uint64_t wa, wb, wd;
        std::memcpy(&wa, p + i, 8);
        std::memcpy(&wb, p + kLane + i, 8);
        std::memcpy(&wd, p + 2 * kLane + i, 8);
        a = _mm_crc32_u64(a, wa);
        b = _mm_crc32_u64(b, wb);
        d = _mm_crc32_u64(d, wd);
      }
      // Lane a is moved over two lanes and lane b over one, since that many bytes follow each; d
      // ends the block and is not moved.
      c = shift(shift(static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b)) ^ static_cast<std::uint32_t>(d);
      p += 3 * kLane;
      n -= 3 * kLane;
    }
  }
  return crc_hw_serial(p, n, c);
}
// Reads as false until start-up has set it; crc32c then takes the table path, with the same
// result.
const bool kHaveHw = __builtin_cpu_supports("sse4.2");
#endif

// The format's bit order, fixed: a mode added to what the emulator keeps is not in it.
constexpr std::array<Mode, kModeBits> kModes = {{
    Mode::keyboard_locked, Mode::insert, Mode::send_receive, Mode::newline,
    Mode::cursor_keys, Mode::column_132, Mode::smooth_scroll, Mode::reverse_video, Mode::origin, Mode::autowrap,
    Mode::autorepeat, Mode::mouse_x10, Mode::cursor_blink, Mode::cursor_visible, Mode::allow_column_switch,
    Mode::reverse_wrap, Mode::alt_screen, Mode::application_keypad, Mode::backarrow_key, Mode::left_right_margins,
    Mode::mouse_normal, Mode::mouse_button, Mode::mouse_any, Mode::focus_events, Mode::mouse_utf8, Mode::mouse_sgr,
    Mode::alternate_scroll, Mode::mouse_urxvt, Mode::mouse_sgr_pixels, Mode::num_lock, Mode::meta_sends_escape,
    Mode::alt_sends_escape, Mode::extended_reverse_wrap, Mode::alt_screen_clear, Mode::save_cursor,
    Mode::alt_screen_save_cursor, Mode::bracketed_paste, Mode::synchronized_output, Mode::grapheme_clusters,
    Mode::color_scheme_updates, Mode::mode_2033, Mode::in_band_resize, Mode::paste_events,
}};

}  // namespace

// Calls can be chained: passing an earlier result as crc undoes its final inversion and goes on
// from there. An empty span returns crc unchanged.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  std::uint32_t c = ~crc;
#if defined(__x86_64__)
  if (kHaveHw) return ~crc_hw(bytes.data(), bytes.size(), c);
#endif
  return ~crc_tables(bytes.data(), bytes.size(), c);
}

const std::array<Mode, kModeBits>& mode_order() { return kModes; }

// Gives -1 for a mode the format does not hold, so test the result before shifting by it.
int mode_bit(Mode m) {
  for (std::size_t i = 0; i < kModes.size(); ++i)
    if (kModes[i] == m) return static_cast<int>(i);
  return -1;
}

int mode_bit(std::uint16_t number, bool dec) {
  const auto m = find_mode(number, dec);
  return m ? mode_bit(*m) : -1;
}

// Bits 0-7 hold the four g slots, 8-9 gl, 10-11 gr, and 12-14 single_shift. Values out of range
// are refused because they would spill into the next field. With g = {0, 1, 0, 0}, gl = 0, gr = 2
// and no shift, the word is 0x0804.
Result<std::uint16_t> charset_word(const Charsets& c) {
  for (auto g : c.g)
    if (g > 3) return std::unexpected(Error::InvalidCharsetState);
  if (c.gl > 3 || c.gr > 3 || c.single_shift > 4) return std::unexpected(Error::InvalidCharsetState);
  return static_cast<std::uint16_t>(c.g[0] | (c.g[1] << 2) | (c.g[2] << 4) | (c.g[3] << 6) | (c.gl << 8) |
                                    (c.gr << 10) | (c.single_shift << 12));
}

Charsets charsets_from_word(std::uint16_t w) {
  Charsets c;
  for (int i = 0; i < 4; ++i) c.g[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((w >> (2 * i)) & 3);
  c.gl = static_cast<std::uint8_t>((w >> 8) & 3);
  c.gr = static_cast<std::uint8_t>((w >> 10) & 3);
  c.single_shift = static_cast<std::uint8_t>((w >> 12) & 7);
  if (c.single_shift > 4) c.single_shift = 0;  // a slot above 3 names nothing
  return c;
}

// Rows above the active area: 100 stored rows on a 24-row screen give 76, and fewer rows than the
// screen give 0 instead of wrapping.
std::uint64_t history_rows(const Screen& s, std::uint16_t rows) {
  std::uint64_t total = 0;
  for (const auto& p : s.pages) total += p.rows.size();
  for (const auto& p : s.history) total += p.rows.size();
  return total > rows ? total - rows : 0;
}

namespace {
// What a row costs in the screen store's packed history at the least: the packed row, its three
// header bytes, a byte for each cell up to the last one in use and for each grapheme's marks. A
// file within its limit by this count restores whole; the store then holds its own limit exactly.
std::uint64_t least_packed_bytes(std::size_t used_cells, std::size_t marks) {
  return sizeof(PackedRow) + 3 + used_cells + marks;
}
}  // namespace

// Trailing zero cells cost nothing: a row of 80 whose last non-zero cell is at index 9 counts 10
// cells.
std::uint64_t row_bytes(const PageRow& r) {
  std::size_t used = r.cells.size();
  while (used > 0 && r.cells[used - 1] == 0) --used;
  std::size_t marks = 0;
  for (const auto& g : r.graphemes) marks += 2 + g.second.size();
  return least_packed_bytes(used, marks);
}

std::uint64_t row_bytes(const Row& r) {
  std::size_t used = r.cells.size();
  while (used > 0 && r.cells[used - 1].empty()) --used;
  std::size_t marks = 0;
  for (const auto& g : r.graphemes) marks += 2 + g.rest.size();
  return least_packed_bytes(used, marks);
}

std::uint64_t page_bytes(const Page& p) {
  std::uint64_t n = 0;
  for (const auto& r : p.rows) n += row_bytes(r);
  return n;
}

std::string_view error_name(Error e) {
  switch (e) {
#define ZC_E(x) \
  case Error::x: return #x;
    ZC_E(InvalidMagic) ZC_E(UnsupportedVersion) ZC_E(InvalidTag) ZC_E(UnexpectedRecordTag)
    ZC_E(PayloadNotExhausted) ZC_E(InvalidChecksum) ZC_E(EndOfStream) ZC_E(ReadFailed) ZC_E(PayloadTooLarge)
    ZC_E(ContinuationLimitExceeded) ZC_E(OutOfMemory) ZC_E(InvalidDimensions) ZC_E(InvalidScrollingRegion)
    ZC_E(InvalidActiveScreenKey) ZC_E(InvalidPreviousCodepoint) ZC_E(InvalidTabStops) ZC_E(StringTooLong)
    ZC_E(InvalidPalette) ZC_E(InvalidCharsetState) ZC_E(InvalidScreenCount) ZC_E(InvalidKey)
    ZC_E(InvalidPageCount) ZC_E(NoPages) ZC_E(InvalidPageDimensions) ZC_E(InsufficientRows)
    ZC_E(DuplicateScreen) ZC_E(Overflow) ZC_E(NoPendingState) ZC_E(NonCanonicalContinuation)
    ZC_E(ReplayWouldCommit) ZC_E(InvalidContinuation) ZC_E(ContinuationDisabled) ZC_E(ContinuationUnavailable)
    ZC_E(PageCountOverflow) ZC_E(InvalidWideCell) ZC_E(TooManyGraphemes) ZC_E(InvalidUri)
    ZC_E(InvalidExplicitId) ZC_E(InvalidKind) ZC_E(InvalidRowCellCount) ZC_E(InvalidDestinationCapacity)
    ZC_E(UnexpectedHistoryKey) ZC_E(DuplicateHistory) ZC_E(RowCountOverflow) ZC_E(PageSizeOverflow)
    ZC_E(MaxSizeExceeded) ZC_E(MaxLinesExceeded) ZC_E(DecoderNotReady) ZC_E(DecoderFailed)
#undef ZC_E
  }
  return "Unknown";
}

}  // namespace zc::vt::snapshot
