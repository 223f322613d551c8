// Helpers for snapshot tests: small terminals in plain data, and record-level surgery on files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vt/snapshot/snapshot.hpp"

namespace zc::vt::snapshot::testing {

// Builds a page with one cell for each byte, so the lines should be ASCII. A line is cut at cols,
// lines past the last row are dropped, and a row holds only as many cells as it has text: "hello"
// at 10 columns gives 5 cells. With rows 0 the page has one row per line.
inline Page text_page(std::uint16_t cols, const std::vector<std::string>& lines, std::size_t rows = 0) {
  Page p;
  p.cols = cols;
  p.capacity = {16, 256, 1024, 1024};
  p.styles.assign(1, Style{});
  p.links.assign(1, Hyperlink{});
  p.rows.resize(rows ? rows : lines.size());
  for (std::size_t y = 0; y < lines.size() && y < p.rows.size(); ++y)
    for (unsigned char ch : lines[y].substr(0, cols)) p.rows[y].cells.push_back(cell::make(ch, 0, 0, false, 0, 0));
  return p;
}

// Both sizes must be at least 1, because the last row and column are found by subtracting one in
// unsigned 16 bits.
inline Snapshot sample(std::uint16_t cols = 10, std::uint16_t rows = 3) {
  Snapshot s;
  Header& h = s.header;
  h.cols = cols;
  h.rows = rows;
  h.scroll_bottom = static_cast<std::uint16_t>(rows - 1);
  h.scroll_right = static_cast<std::uint16_t>(cols - 1);
  h.tabstops.assign(cols, false);
  for (std::size_t i = 8; i < cols; i += 8) h.tabstops[i] = true;
  // No two entries are alike (entry 3 is {3, 252, 7}), so a shifted or swapped one shows up in a
  // comparison.
  for (std::size_t i = 0; i < 256; ++i)
    h.default_palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7};
  h.palette = h.default_palette;
  h.scrollback_max_bytes = 5u << 20;
  Screen sc;
  sc.pages.push_back(text_page(cols, {"hello", "world"}, rows));
  s.screens.push_back(std::move(sc));
  return s;
}

// Holds neither length nor checksum; frame() works both out again, so a test can edit the payload
// freely.
struct Rec {
  std::uint16_t tag;
  std::string payload;
};

// Lays out the tag at byte 0, low byte first, the payload length at 2, the checksum at 6 and the
// payload from 10.
inline std::string frame(std::uint16_t tag, const std::string& payload) {
  std::string h(10, '\0');
  h[0] = static_cast<char>(tag);
  h[1] = static_cast<char>(tag >> 8);
  const auto len = static_cast<std::uint32_t>(payload.size());
  std::memcpy(h.data() + 2, &len, 4);
  std::uint32_t crc = crc32c({reinterpret_cast<const std::uint8_t*>(h.data()), 6});
  // The first result seeds the second call, so one checksum covers tag, length and payload but not
  // its own field.
  crc = crc32c({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, crc);
  std::memcpy(h.data() + 6, &crc, 4);
  return h + payload;
}

// Skips the 10-byte file prefix and checks no checksum. A payload cut short by the end of the file
// comes back shorter than its length field says.
inline std::vector<Rec> split(const std::string& f) {
  std::vector<Rec> out;
  std::size_t pos = 10;
  while (pos + 10 <= f.size()) {
    Rec r;
    r.tag = static_cast<std::uint16_t>(static_cast<std::uint8_t>(f[pos]) | (static_cast<std::uint8_t>(f[pos + 1]) << 8));
    std::uint32_t len;
    std::memcpy(&len, f.data() + pos + 2, 4);
    r.payload = f.substr(pos + 10, len);
    out.push_back(r);
    pos += 10 + len;
  }
  return out;
}

inline std::string join(const std::vector<Rec>& recs) {
  // The explicit length 2 keeps the zero byte, which would otherwise end the literal.
  std::string f = std::string("GHOSTSNP") + std::string("\x01\x00", 2);
  for (const auto& r : recs) f += frame(r.tag, r.payload);
  return f;
}

// The type of v sets how many bytes are overwritten, so a plain 5 writes four; they must all lie
// inside s, which does not grow.
template <class T>
void put(std::string& s, std::size_t at, T v) {
  std::memcpy(s.data() + at, &v, sizeof v);
}

struct PageBytes {
  std::string b;
  void u8(std::uint8_t v) { b.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); }
  void u32(std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
  void u64(std::uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); }
  // Appends 20 bytes; the last four numbers are the capacity that text_page() sets.
  void header(std::uint16_t cols, std::uint16_t rows, std::uint16_t styles = 0, std::uint16_t links = 0) {
    u16(cols);
    u16(rows);
    u16(styles);
    u16(links);
    u16(16);
    u16(256);
    u32(1024);
    u32(1024);
  }
};

}  // namespace zc::vt::snapshot::testing
