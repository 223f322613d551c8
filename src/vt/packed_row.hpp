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

  bool empty() const { return !data_; }  // moved from or default: decodes as an empty row
  bool wrap() const { return data_ && (data_[0] & kWrap); }
  void set_wrap(bool on);
  std::size_t size() const;  // encoded bytes
  // What the row holds, the unit of the history limit.
  std::size_t bytes() const { return sizeof(PackedRow) + size(); }

  static constexpr std::uint8_t kWrap = 1;

 private:
  static PackedRow encode(const Row& row, std::size_t width, bool all_graphemes);
  std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace zc::vt
