/*
 * Encodes a row into one exactly sized byte block and decodes it back. encode() writes the body to
 * a per-thread scratch buffer, then copies it behind a flag byte and the body's length. unpack()
 * reads the same fields in the same order, so a change to the layout must be made in both, and in
 * for_each_run(), which walks the runs too.
 */
#include "vt/packed_row.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace zc::vt {

namespace {

constexpr std::uint32_t kAttrMask = ~Cell::cp_mask;
constexpr std::uint32_t kTailWide = static_cast<std::uint32_t>(Wide::spacer_tail) << Cell::wide_shift;

// Low seven bits go first, and the high bit marks that more follow: 300 becomes 0xAC 0x02. A
// 32-bit value takes at most five bytes.
inline std::uint8_t* put(std::uint8_t* p, std::uint32_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline std::size_t varint_size(std::uint32_t v) {
  std::size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

// A cell as one word: its bits in the low half, style and link above. Cells of one run share
// everything but the code point.
static_assert(offsetof(Cell, bits) == 0 && offsetof(Cell, style) == 4 && offsetof(Cell, link) == 6);
constexpr std::uint64_t kRunKey = ~std::uint64_t{Cell::cp_mask};

inline std::uint64_t word(const Cell& c) {
  std::uint64_t w;
  std::memcpy(&w, &c, sizeof w);
  return w;
}

// The word of the tail a wide cell of run key `key` would have: same style, link and flags, no
// code point.
inline std::uint64_t tail_word(std::uint64_t key) { return (key & ~std::uint64_t{Cell::wide_mask}) | kTailWide; }
}  // namespace

PackedRow PackedRow::pack(const Row& row) { return encode(row, row.cells.size(), true); }

PackedRow PackedRow::pack(const Row& row, std::size_t width) {
  return encode(row, std::min(width, row.cells.size()), false);
}

PackedRow PackedRow::encode(const Row& row, std::size_t width, bool all_graphemes) {
  const Cell* cells = row.cells.data();
  std::size_t used = width;
  while (used > 0 && cells[used - 1].empty()) --used;

  // Worst case: every cell its own run (header, style, link, flags, code point).
  std::size_t bound = 24 + used * 18;
  std::size_t graphemes = 0;
  for (const auto& g : row.graphemes)
    if (all_graphemes || g.col < width) {
      ++graphemes;
      bound += 8 + g.rest.size() * 5;
    }
  // The buffer only grows, so once it is large enough a row costs just the final allocation. Take
  // pointers into it after the resize, which may move it.
  thread_local std::vector<std::uint8_t> scratch;
  if (scratch.size() < bound) scratch.resize(bound);

  std::uint8_t* const body = scratch.data();
  std::uint8_t* p = body;
  p = put(p, static_cast<std::uint32_t>(used));
  // The width is stored only when empty cells were trimmed, and kTrailing tells the reader so: 5
  // used cells in a row of 80 store 5, then 80.
  if (used != width) p = put(p, static_cast<std::uint32_t>(width));
  // Values 0 to 2 fit in the flag byte; 3 and above, 3 included, store 3 there and a byte of their
  // own here.
  const std::uint8_t prompt = row.semantic_prompt < 3 ? row.semantic_prompt : 3;
  if (prompt == 3) *p++ = row.semantic_prompt;

  for (std::size_t i = 0; i < used;) {
    const std::uint64_t key = word(cells[i]) & kRunKey;
    const std::uint64_t tail = tail_word(key);
    // Only a tail that can be rebuilt exactly from the wide cell's key may be dropped. A wide cell
    // with any other neighbour, or at the end of the used cells, goes into an ordinary run, so it
    // still decodes unchanged.
    const bool pairs = cells[i].wide() == Wide::wide && i + 1 < used && word(cells[i + 1]) == tail;
    std::size_t n, j;
    if (pairs) {
      n = 1, j = i + 2;
      while (j + 1 < used && (word(cells[j]) & kRunKey) == key && word(cells[j + 1]) == tail) j += 2, ++n;
    } else {
      j = i + 1;
      while (j < used && (word(cells[j]) & kRunKey) == key) ++j;
      n = j - i;
    }
    const Cell& c = cells[i];
    // Shifted down to keep the varint short; unpack() shifts it back, so cell flags must not lie
    // below wide_shift.
    const std::uint32_t attr = (c.bits & kAttrMask) >> Cell::wide_shift;
    const std::uint32_t head = (c.style ? kRunStyle : 0) | (c.link ? kRunLink : 0) | (attr ? kRunAttr : 0) |
                               (pairs ? kRunPairs : 0);
    // In a paired run n counts pairs, not cells. Up to seven fit a one-byte header (7 << 4 | 15 =
    // 127); eight need two bytes.
    p = put(p, static_cast<std::uint32_t>(n) << kRunShift | head);
    if (c.style) p = put(p, c.style);
    if (c.link) p = put(p, c.link);
    if (attr) p = put(p, attr);
    const std::size_t step = pairs ? 2 : 1;
    for (std::size_t k = i; k < j; k += step) {
      const std::uint32_t cp = cells[k].bits & Cell::cp_mask;
      if (cp < 0x80)
        *p++ = static_cast<std::uint8_t>(cp);
      else
        p = put(p, cp);
    }
    i = j;
  }

  if (graphemes) {
    p = put(p, static_cast<std::uint32_t>(graphemes));
    for (const auto& g : row.graphemes) {
      // Must match the filter of the counting loop above, or the stored count would be wrong.
      if (!all_graphemes && g.col >= width) continue;
      p = put(p, g.col);
      p = put(p, static_cast<std::uint32_t>(g.rest.size()));
      for (char32_t cp : g.rest) p = put(p, static_cast<std::uint32_t>(cp));
    }
  }

  const auto len = static_cast<std::uint32_t>(p - body);
  const std::uint8_t flags = static_cast<std::uint8_t>(
      (row.wrap ? kWrap : 0) | (row.wrap_continuation ? kContinuation : 0) | (row.double_width ? kDoubleWidth : 0) |
      (graphemes ? kGraphemes : 0) | (prompt << kPromptShift) | (used != width ? kTrailing : 0));
  PackedRow out;
  // Left uninitialised because the flag byte, length and body overwrite all of it.
  out.data_ = std::make_unique_for_overwrite<std::uint8_t[]>(1 + varint_size(len) + len);
  std::uint8_t* q = out.data_.get();
  *q++ = flags;
  q = put(q, len);
  std::memcpy(q, body, len);
  return out;
}

std::size_t PackedRow::size() const {
  if (!data_) return 0;
  const std::uint8_t* p = data_.get() + 1;
  // read() moves p past the length, so the difference below covers the header: a 300-byte body
  // gives 1 + 2 + 300 = 303.
  const std::uint32_t len = read(p);
  return static_cast<std::size_t>(p - data_.get()) + len;
}

void PackedRow::set_wrap(bool on) {
  // An empty object has no flag byte to change, so it first becomes an encoded default row, even
  // when `on` is false.
  if (!data_) *this = pack(Row{});
  data_[0] = static_cast<std::uint8_t>(on ? (data_[0] | kWrap) : (data_[0] & ~kWrap));
}

void PackedRow::unpack(Row& out) const {
  out.cells.clear();
  out.graphemes.clear();
  if (!data_) {
    out.wrap = out.wrap_continuation = out.double_width = false;
    out.semantic_prompt = 0;
    return;
  }
  const std::uint8_t* p = data_.get();
  const std::uint8_t flags = *p++;
  (void)read(p);
  const std::uint32_t used = read(p);
  const std::uint32_t width = (flags & kTrailing) ? read(p) : used;
  std::uint8_t prompt = static_cast<std::uint8_t>((flags & kPromptMask) >> kPromptShift);
  if (prompt == 3) prompt = *p++;
  out.wrap = flags & kWrap;
  out.wrap_continuation = flags & kContinuation;
  out.double_width = flags & kDoubleWidth;
  out.semantic_prompt = prompt;

  // The cells were cleared first, so resizing makes them all default ones: nothing of the old row
  // remains, and those past `used` need no further work.
  out.cells.resize(width);
  Cell* cells = out.cells.data();
  for (std::uint32_t x = 0; x < used;) {
    const std::uint32_t head = read(p);
    const std::uint32_t n = head >> kRunShift;
    Cell proto;
    if (head & kRunStyle) proto.style = static_cast<std::uint16_t>(read(p));
    if (head & kRunLink) proto.link = static_cast<std::uint16_t>(read(p));
    // The code point bits stay zero here, so each cell can OR its own in below.
    if (head & kRunAttr) proto.bits = read(p) << Cell::wide_shift;
    if (head & kRunPairs) {
      Cell tail = proto;
      // Mirrors tail_word(): the tail keeps the style, link and other flags and gets no code
      // point.
      tail.bits = (proto.bits & ~Cell::wide_mask) | kTailWide;
      for (std::uint32_t k = 0; k < n; ++k) {
        cells[x] = proto;
        cells[x].bits |= read(p);
        cells[x + 1] = tail;
        x += 2;
      }
    } else {
      for (std::uint32_t k = 0; k < n; ++k) {
        cells[x] = proto;
        cells[x].bits |= read(p);
        ++x;
      }
    }
  }

  if (flags & kGraphemes) {
    const std::uint32_t n = read(p);
    out.graphemes.resize(n);
    for (auto& g : out.graphemes) {
      g.col = static_cast<std::uint16_t>(read(p));
      g.rest.resize(read(p));
      for (auto& cp : g.rest) cp = static_cast<char32_t>(read(p));
    }
  }
}

}  // namespace zc::vt
