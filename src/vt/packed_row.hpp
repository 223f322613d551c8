// A scrollback row in a few bytes per character: the history holds thousands of rows that are
// read rarely, so they are kept encoded and decoded on access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vt/model.hpp"

namespace zc::vt {

// One allocation: a flag byte, the length of what follows, then the cells as runs that share
// style, link and cell flags, each code point a varint; trailing empty cells are only counted.
class PackedRow {
 public:
  PackedRow() = default;
  // The row whole: decoding gives back an equal row.
  static PackedRow pack(const Row& row);
  // The first `width` cells of the row and the graphemes on them.
  static PackedRow pack(const Row& row, std::size_t width);

  void unpack(Row& out) const;  // reuses out's storage
  Row unpack() const {
    Row r;
    unpack(r);
    return r;
  }

  // f(style, link) for each run of cells sharing them, without decoding the cells.
  template <class F>
  void for_each_run(F&& f) const;

  bool empty() const { return !data_; }  // moved from or default: decodes as an empty row
  bool wrap() const { return data_ && (data_[0] & kWrap); }
  void set_wrap(bool on);
  std::size_t size() const;  // encoded bytes
  // What the row holds, the unit of the history limit.
  std::size_t bytes() const { return sizeof(PackedRow) + size(); }

  static constexpr std::uint8_t kWrap = 1;

 private:
  // Flag byte: the row's own flags, whether graphemes follow the runs, whether empty cells follow
  // the encoded ones; semantic_prompt in two bits, 3 meaning a byte of its own follows.
  static constexpr std::uint8_t kContinuation = 1u << 1;
  static constexpr std::uint8_t kDoubleWidth = 1u << 2;
  static constexpr std::uint8_t kGraphemes = 1u << 3;
  static constexpr int kPromptShift = 4;
  static constexpr std::uint8_t kPromptMask = 3u << kPromptShift;
  static constexpr std::uint8_t kTrailing = 1u << 6;
  // Run header: count << kRunShift | these.
  static constexpr std::uint32_t kRunStyle = 1, kRunLink = 2, kRunAttr = 4;
  static constexpr std::uint32_t kRunPairs = 8;  // each code point is a wide cell and its spacer tail
  static constexpr int kRunShift = 4;

  static PackedRow encode(const Row& row, std::size_t width, bool all_graphemes);
  static std::uint32_t read(const std::uint8_t*& p) {
    std::uint32_t v = *p++;
    if (v < 0x80) return v;
    v &= 0x7F;
    for (int shift = 7;; shift += 7) {
      const std::uint32_t b = *p++;
      v |= (b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }
  std::unique_ptr<std::uint8_t[]> data_;
};

template <class F>
void PackedRow::for_each_run(F&& f) const {
  if (!data_) return;
  const std::uint8_t* p = data_.get();
  const std::uint8_t flags = *p++;
  (void)read(p);
  const std::uint32_t used = read(p);
  if (flags & kTrailing) (void)read(p);
  if ((flags & kPromptMask) == kPromptMask) ++p;
  for (std::uint32_t x = 0; x < used;) {
    const std::uint32_t head = read(p);
    const std::uint32_t n = head >> kRunShift;
    const std::uint16_t style = (head & kRunStyle) ? static_cast<std::uint16_t>(read(p)) : 0;
    const std::uint16_t link = (head & kRunLink) ? static_cast<std::uint16_t>(read(p)) : 0;
    if (head & kRunAttr) (void)read(p);
    f(style, link);
    for (std::uint32_t k = 0; k < n; ++k)
      while (*p++ >= 0x80) {
      }
    x += (head & kRunPairs) ? 2 * n : n;
  }
}

}  // namespace zc::vt
