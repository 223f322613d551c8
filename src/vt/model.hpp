// The cell model shared by the screen store, text output and snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zc::vt {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct StyleColor {
  enum class Tag : std::uint8_t { none = 0, palette = 1, rgb = 2 };
  Tag tag = Tag::none;
  std::uint8_t index = 0;  // palette
  Rgb rgb;                 // rgb
  friend bool operator==(const StyleColor&, const StyleColor&) = default;
};

enum class Underline : std::uint8_t { none = 0, single = 1, double_ = 2, curly = 3, dotted = 4, dashed = 5 };

namespace style_flag {
inline constexpr std::uint16_t bold = 1u << 0;
inline constexpr std::uint16_t italic = 1u << 1;
inline constexpr std::uint16_t faint = 1u << 2;
inline constexpr std::uint16_t blink = 1u << 3;
inline constexpr std::uint16_t inverse = 1u << 4;
inline constexpr std::uint16_t invisible = 1u << 5;
inline constexpr std::uint16_t strikethrough = 1u << 6;
inline constexpr std::uint16_t overline = 1u << 7;
inline constexpr int underline_shift = 8;
inline constexpr std::uint16_t underline_mask = 7u << 8;
}  // namespace style_flag

// A pen: three colours and the attribute bits (style_flag), interned by the screen store.
struct Style {
  StyleColor fg, bg, underline_color;
  std::uint16_t flags = 0;
  Underline underline() const { return static_cast<Underline>((flags & style_flag::underline_mask) >> style_flag::underline_shift); }
  void set_underline(Underline u) {
    flags = static_cast<std::uint16_t>((flags & ~style_flag::underline_mask) | (static_cast<unsigned>(u) << style_flag::underline_shift));
  }
  bool is_default() const { return *this == Style{}; }
  friend bool operator==(const Style&, const Style&) = default;
};

enum class Wide : std::uint8_t { narrow = 0, wide = 1, spacer_tail = 2, spacer_head = 3 };
enum class Semantic : std::uint8_t { output = 0, input = 1, prompt = 2 };

// One cell in 8 bytes. A zero cell is empty (prints as a blank, default style).
struct Cell {
  std::uint32_t bits = 0;    // code point (21) | wide (2) | protected (1) | grapheme (1) | semantic (2)
  std::uint16_t style = 0;   // interned style id, 0 = default
  std::uint16_t link = 0;    // hyperlink id, 0 = none

  static constexpr std::uint32_t cp_mask = 0x1FFFFF;
  static constexpr int wide_shift = 21, protected_shift = 23, grapheme_shift = 24, semantic_shift = 25;
  static constexpr std::uint32_t wide_mask = 3u << wide_shift;
  static constexpr std::uint32_t grapheme_bit = 1u << grapheme_shift;
  char32_t codepoint() const { return static_cast<char32_t>(bits & cp_mask); }
  Wide wide() const { return static_cast<Wide>((bits >> wide_shift) & 3); }
  bool is_protected() const { return (bits >> protected_shift) & 1; }
  bool has_grapheme() const { return (bits >> grapheme_shift) & 1; }
  Semantic semantic() const { return static_cast<Semantic>((bits >> semantic_shift) & 3); }
  void set(char32_t cp, Wide w, bool prot, bool grapheme, Semantic sem) {
    bits = (static_cast<std::uint32_t>(cp) & cp_mask) | (static_cast<std::uint32_t>(w) << wide_shift) |
           (static_cast<std::uint32_t>(prot) << protected_shift) | (static_cast<std::uint32_t>(grapheme) << grapheme_shift) |
           (static_cast<std::uint32_t>(sem) << semantic_shift);
  }
  bool empty() const { return bits == 0 && style == 0 && link == 0; }
  friend bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 8);

// Code points that follow a cell's own (combining marks), for cells with has_grapheme().
struct Grapheme {
  std::uint16_t col = 0;
  std::u32string rest;
  friend bool operator==(const Grapheme&, const Grapheme&) = default;
};

struct Row {
  std::vector<Cell> cells;
  std::vector<Grapheme> graphemes;  // sorted by column; usually empty
  bool wrap = false;                // the line goes on in the next row (soft wrap)
  bool wrap_continuation = false;   // this row continues the previous one
  std::uint8_t semantic_prompt = 0; // 0 none, 1 prompt, 2 prompt continuation
  bool double_width = false;

  const std::u32string* grapheme_at(std::size_t col) const {
    for (const auto& g : graphemes)
      if (g.col == col) return &g.rest;
    return nullptr;
  }
  // Bytes this row holds on the heap and in itself.
  std::size_t bytes() const {
    std::size_t n = sizeof(Row) + cells.capacity() * sizeof(Cell) + graphemes.capacity() * sizeof(Grapheme);
    for (const auto& g : graphemes)
      if (g.rest.size() > 3) n += (g.rest.capacity() + 1) * sizeof(char32_t);
    return n;
  }
  friend bool operator==(const Row&, const Row&) = default;
};

struct Hyperlink {
  std::string id;   // explicit id given by the program; empty for an implicit one
  std::uint32_t implicit_id = 0;
  std::string uri;
  friend bool operator==(const Hyperlink&, const Hyperlink&) = default;
};

enum class MouseEvent : std::uint8_t { none = 0, x10 = 1, normal = 2, button = 3, any = 4 };
enum class MouseFormat : std::uint8_t { x10 = 0, utf8 = 1, sgr = 2, urxvt = 3, sgr_pixels = 4 };
enum class CursorShape : std::uint8_t { bar = 0, block = 1, underline = 2, hollow_block = 3 };

struct Cursor {
  int col = 0;
  int row = 0;
  bool visible = true;
  bool blink = false;
  CursorShape shape = CursorShape::block;
  bool pending_wrap = false;  // the next printable character wraps first
};

}  // namespace zc::vt
