// GHOSTSNP: the byte image of one terminal's whole state (settings, both screens with their
// active rows and history, and the control sequence the program was in the middle of sending).
// This header is the codec over plain data; capture from and restore into an Emulator live in
// emulator_snapshot.hpp.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/model.hpp"
#include "vt/modes.hpp"

namespace zc::vt::snapshot {

enum class Error : std::uint8_t {
  // container
  InvalidMagic, UnsupportedVersion, InvalidTag, UnexpectedRecordTag, PayloadNotExhausted,
  InvalidChecksum, EndOfStream, ReadFailed, PayloadTooLarge, ContinuationLimitExceeded, OutOfMemory,
  // terminal header and screen records
  InvalidDimensions, InvalidScrollingRegion, InvalidActiveScreenKey, InvalidPreviousCodepoint,
  InvalidTabStops, StringTooLong, InvalidPalette, InvalidCharsetState, InvalidScreenCount, InvalidKey,
  InvalidPageCount, NoPages, InvalidPageDimensions, InsufficientRows, DuplicateScreen,
  // continuation
  Overflow, NoPendingState, NonCanonicalContinuation, ReplayWouldCommit, InvalidContinuation,
  ContinuationDisabled, ContinuationUnavailable,
  // pages
  PageCountOverflow, InvalidWideCell, TooManyGraphemes, InvalidUri, InvalidExplicitId, InvalidKind,
  InvalidRowCellCount, InvalidDestinationCapacity,
  // history
  UnexpectedHistoryKey, DuplicateHistory, RowCountOverflow, PageSizeOverflow, MaxSizeExceeded,
  MaxLinesExceeded, DecoderNotReady, DecoderFailed,
};

std::string_view error_name(Error e);

template <class T>
using Result = std::expected<T, Error>;

std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// ---- cell words -------------------------------------------------------------------------------
// A cell is one 64-bit word: content tag (0-1), content (2-25), style id (26-41), wide (42-43),
// protected (44), hyperlink (45), semantic content (46-47). In a Page the hyperlink's page-local id
// sits in bits 48-63 whenever bit 45 is set.
namespace cell {
inline constexpr std::uint64_t tag_codepoint = 0, tag_grapheme = 1, tag_bg_palette = 2, tag_bg_rgb = 3;
inline constexpr std::uint64_t tag_mask = 3;
inline constexpr int content_shift = 2;
inline constexpr std::uint64_t content_mask = 0xFFFFFFull << content_shift;    // bits 2-25, whatever the tag
inline constexpr std::uint64_t codepoint_mask = 0x1FFFFFull << content_shift;  // a character's 21 bits
inline constexpr std::uint64_t narrow8_mask = 0xFFull << content_shift;        // a code point below U+0100
inline constexpr std::uint64_t narrow16_mask = 0xFFFFull << content_shift;     // a code point below U+10000
inline constexpr int style_shift = 26;
inline constexpr std::uint64_t style_mask = 0xFFFFull << style_shift;
inline constexpr int wide_shift = 42;
inline constexpr std::uint64_t wide_mask = 3ull << wide_shift;
inline constexpr int protected_shift = 44;
inline constexpr std::uint64_t hyperlink_bit = 1ull << 45;
inline constexpr int semantic_shift = 46;
inline constexpr std::uint64_t semantic_mask = 3ull << semantic_shift;
inline constexpr int link_shift = 48;
inline constexpr std::uint64_t link_mask = 0xFFFFull << link_shift;
inline constexpr std::uint64_t link_fields = hyperlink_bit | link_mask;
// A kitty image placeholder character: kept in pages, shown as U+FFFD by the store.
inline constexpr std::uint32_t placeholder = 0x10EEEE;
// A background-only cell's colour in its content: a palette index, or red, green and blue.
inline constexpr int bg_red_shift = 2, bg_green_shift = 10, bg_blue_shift = 18;

inline std::uint64_t tag(std::uint64_t w) { return w & tag_mask; }
inline std::uint32_t codepoint(std::uint64_t w) { return static_cast<std::uint32_t>((w & codepoint_mask) >> content_shift); }
inline std::uint16_t style(std::uint64_t w) { return static_cast<std::uint16_t>(w >> style_shift); }
inline unsigned wide(std::uint64_t w) { return static_cast<unsigned>((w >> wide_shift) & 3); }
inline bool is_protected(std::uint64_t w) { return (w >> protected_shift) & 1; }
inline unsigned semantic(std::uint64_t w) { return static_cast<unsigned>((w >> semantic_shift) & 3); }
inline std::uint16_t link_field(std::uint64_t w) { return static_cast<std::uint16_t>(w >> link_shift); }
inline std::uint16_t link(std::uint64_t w) { return (w & hyperlink_bit) ? link_field(w) : 0; }
inline std::uint64_t make(std::uint32_t cp, std::uint16_t style, unsigned wide, bool prot, unsigned semantic,
                          std::uint16_t link, std::uint64_t tag = tag_codepoint) {
  return tag | (static_cast<std::uint64_t>(cp & 0x1FFFFF) << content_shift) | (static_cast<std::uint64_t>(style) << style_shift) |
         (static_cast<std::uint64_t>(wide & 3) << wide_shift) | (static_cast<std::uint64_t>(prot) << protected_shift) |
         (static_cast<std::uint64_t>(semantic & 3) << semantic_shift) |
         (link ? (hyperlink_bit | (static_cast<std::uint64_t>(link) << link_shift)) : 0);
}
inline std::uint64_t with_style(std::uint64_t w, std::uint16_t s) {
  return (w & ~style_mask) | (static_cast<std::uint64_t>(s) << style_shift);
}
inline std::uint64_t with_wide(std::uint64_t w, unsigned wide) {
  return (w & ~wide_mask) | (static_cast<std::uint64_t>(wide & 3) << wide_shift);
}
inline std::uint64_t with_link(std::uint64_t w, std::uint16_t l) {
  w &= ~link_fields;
  return l ? (w | hyperlink_bit | (static_cast<std::uint64_t>(l) << link_shift)) : w;
}
// A store cell's bits: code point `cp` with the word's wide, protected and semantic fields.
inline std::uint32_t store_bits(std::uint64_t w, std::uint32_t cp) {
  return cp | (static_cast<std::uint32_t>((w >> wide_shift) & 3) << Cell::wide_shift) |
         (static_cast<std::uint32_t>((w >> protected_shift) & 1) << Cell::protected_shift) |
         (static_cast<std::uint32_t>((w >> semantic_shift) & 3) << Cell::semantic_shift);
}
inline constexpr unsigned narrow = 0, wide_cell = 1, spacer_tail = 2, spacer_head = 3;
}  // namespace cell

// ---- pages ------------------------------------------------------------------------------------
struct PageRow {
  bool wrap = false;
  bool wrap_continuation = false;
  std::uint8_t semantic_prompt = 0;  // 0 none, 1 prompt, 2 prompt continuation
  bool kitty_placeholder = false;    // a cell holds U+10EEEE
  // The leading cells; the rest of the row, up to the page's cols, is empty.
  std::vector<std::uint64_t> cells;
  // Extra code points of grapheme cells (tag 1), by column, in column order.
  std::vector<std::pair<std::uint16_t, std::u32string>> graphemes;
  friend bool operator==(const PageRow&, const PageRow&) = default;
};

struct PageCapacity {
  std::uint16_t styles = 0;           // live styles the page can hold
  std::uint16_t hyperlink_bytes = 0;  // kHyperlinkEntryBytes per live hyperlink
  std::uint32_t grapheme_bytes = 0;   // kGraphemeUnit units per grapheme cell
  std::uint32_t string_bytes = 0;     // kStringUnit units per hyperlink text
  friend bool operator==(const PageCapacity&, const PageCapacity&) = default;
};
inline constexpr std::uint32_t kHyperlinkEntryBytes = 16;
inline constexpr std::uint32_t kGraphemeUnit = 16;
inline constexpr std::uint32_t kStringUnit = 32;

struct Page {
  std::uint16_t cols = 0;
  PageCapacity capacity;            // raised by the writer to what the content needs
  std::vector<Style> styles;        // index = page-local style id; index 0 unused (default style)
  std::vector<Hyperlink> links;     // index = page-local hyperlink id; index 0 unused
  std::vector<PageRow> rows;
  friend bool operator==(const Page&, const Page&) = default;
};

// ---- terminal state ---------------------------------------------------------------------------
struct ColorPair {
  std::optional<Rgb> def;       // what the host configured
  std::optional<Rgb> override_;  // what the program set; wins when present
  friend bool operator==(const ColorPair&, const ColorPair&) = default;
};

// Optional boolean byte: 0 not set, 1 false, 2 true.
inline constexpr std::uint8_t kUnset = 0, kFalse = 1, kTrue = 2;

inline constexpr std::uint64_t kNoLimit = ~0ull;

struct Header {
  std::uint16_t cols = 80, rows = 24;
  std::uint32_t width_px = 0, height_px = 0;
  std::uint16_t scroll_top = 0, scroll_bottom = 23, scroll_left = 0, scroll_right = 79;
  std::uint8_t status_display = 0;
  std::uint16_t active_screen = 0;  // 0 primary, 1 alternate
  std::optional<char32_t> previous_codepoint;
  bool cursor_style_default = true;
  std::uint8_t default_cursor_style = 1;  // 0 bar, 1 block, 2 underline, 3 hollow block
  std::uint8_t default_cursor_blink = kUnset;
  std::uint8_t flag_bits = 0;  // 0..2
  bool modify_other_keys_2 = false;
  std::uint8_t mouse_event = 0;   // MouseEvent
  std::uint8_t mouse_format = 0;  // MouseFormat
  std::uint8_t mouse_shift_capture = kUnset;
  std::uint8_t mouse_shape = 8;
  bool password_input = false;
  std::uint64_t modes = 0, saved_modes = 0, default_modes = 0;  // see mode_bit()
  ColorPair bg, fg, cursor;
  std::uint64_t scrollback_max_bytes = kNoLimit;
  std::uint64_t scrollback_max_lines = kNoLimit;
  std::vector<bool> tabstops;  // one per column
  std::array<Rgb, 256> default_palette{};
  std::array<Rgb, 256> palette{};  // current colours
  std::bitset<256> palette_changed;
  std::string title;
  std::string pwd;
  friend bool operator==(const Header&, const Header&) = default;
};

// The bit of a mode in a mode set, or -1 when the set does not track it.
int mode_bit(Mode m);
int mode_bit(std::uint16_t number, bool dec);
// The mode of each bit, in bit order.
inline constexpr std::size_t kModeBits = 43;
const std::array<Mode, kModeBits>& mode_order();

// Charset state word: designations of G0..G3 (2 bits each), GL and GR slots, single shift + 1.
struct Charsets {
  std::array<std::uint8_t, 4> g{};  // 0..3
  std::uint8_t gl = 0, gr = 2;
  std::uint8_t single_shift = 0;  // 0 none, else slot + 1
  friend bool operator==(const Charsets&, const Charsets&) = default;
};
Result<std::uint16_t> charset_word(const Charsets& c);
Charsets charsets_from_word(std::uint16_t w);

namespace cursor_flag {
inline constexpr std::uint8_t pending_wrap = 1, protected_ = 2, prompt = 16;
inline constexpr int semantic_shift = 2;
}  // namespace cursor_flag
namespace saved_flag {
inline constexpr std::uint8_t protected_ = 1, pending_wrap = 2, origin = 4;
}

struct SavedCursor {
  std::uint16_t col = 0, row = 0;
  Style pen;
  std::uint8_t flags = 0;  // saved_flag
  Charsets charsets;
  friend bool operator==(const SavedCursor&, const SavedCursor&) = default;
};

struct Screen {
  std::uint16_t key = 0;  // 0 primary, 1 alternate
  std::uint16_t cursor_col = 0, cursor_row = 0;
  std::uint8_t cursor_visual = 1;
  std::uint8_t cursor_flags = 0;  // cursor_flag
  Style pen;
  std::uint32_t next_implicit_link = 1;
  Charsets charsets;
  std::uint8_t protection = 0;
  std::uint8_t kitty_index = 0;
  std::array<std::uint8_t, 8> kitty_flags{};
  std::uint8_t prompt_click = 0, prompt_click_value = 0;
  std::optional<SavedCursor> saved;
  std::optional<Hyperlink> link;  // the cursor's hyperlink; implicit when id is empty
  // Active pages, oldest first; the active area is their last `rows` rows, and rows above it are
  // the newest history rows.
  std::vector<Page> pages;
  // History pages, newest first (each page's rows are still top to bottom).
  std::vector<Page> history;
  friend bool operator==(const Screen&, const Screen&) = default;
};

struct Snapshot {
  Header header;
  std::vector<Screen> screens;  // primary first; the alternate only when the terminal has one
  std::string continuation;     // the sequence in progress; empty when none
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Rows a screen holds beyond its active area.
std::uint64_t history_rows(const Screen& s, std::uint16_t rows);

// ---- continuation -----------------------------------------------------------------------------
// Checks that replaying `bytes` into a fresh parser only puts it back in the middle of one
// sequence (or one UTF-8 character) and does nothing else.
Result<void> check_continuation(std::string_view bytes);
// The canonical continuation of raw held bytes: the last sequence in progress, without the
// controls that were executed inside it. Empty when the bytes leave the parser in ground state.
std::string canonical_continuation(std::string_view raw);

// ---- encoding ---------------------------------------------------------------------------------
Result<std::string> encode(const Snapshot& s);

// ---- decoding ---------------------------------------------------------------------------------
inline constexpr std::uint64_t kDefaultMaxContinuation = 0x4100000;

struct Progress {
  std::uint32_t screen = 0;
  std::uint64_t rows = 0;       // rows the step added (0 when it skipped a page or added none)
  std::uint32_t remaining = 0;  // page records left in the open history record
};

// Decodes a snapshot held in memory: whole (decode), or the terminal first (begin) and then the
// history one page per step. The bytes are borrowed and must outlive the decoder.
class Decoder {
 public:
  enum class State : std::uint8_t { ready, history, done, failed };
  struct Options {
    std::uint64_t max_continuation_bytes = kDefaultMaxContinuation;
    bool retain_continuation = false;
    bool compress_history = false;  // accepted; history pages are never compressed here
  };

  explicit Decoder(std::span<const std::uint8_t> bytes);
  explicit Decoder(std::string_view bytes);

  // Only while ready; false otherwise.
  bool set_options(const Options& o);
  const Options& options() const { return opts_; }

  Result<Snapshot> decode();
  Result<Snapshot> begin();
  // One history step into `s` (the snapshot begin returned): progress, or nullopt once the end
  // record has been read.
  Result<std::optional<Progress>> step(Snapshot& s);
  // The same, but each page that would be added goes to `sink` instead (the page is the
  // decoder's scratch, reused by the next step); a sink that returns false takes no more pages of
  // that screen, and the rest of its history is still read and checked.
  using HistorySink = std::function<bool(std::uint16_t key, const Page& page)>;
  Result<std::optional<Progress>> step(Snapshot& s, const HistorySink& sink);

  // Where history pages go when they are read straight into the screen store's rows, with no
  // page of cell words in between. Every check of the other steps still applies.
  class RowTarget {
   public:
    virtual ~RowTarget() = default;
    // The store's ids of the page's styles and links (page-local id = index; index 0 stays 0),
    // given with the page's tables read and its rows not yet.
    virtual void tables(std::uint16_t key, const Page& page, std::vector<std::uint16_t>& styles,
                        std::vector<std::uint16_t>& links) = 0;
    // The store's style for a background-only cell (tag 2 or 3 word) drawn in store style `style`.
    virtual std::uint16_t background(std::uint64_t word, std::uint16_t style) = 0;
    // The page's rows, top to bottom, each holding the page's stored cells; the target may move
    // them out. False: take no more pages of that screen.
    virtual bool take(std::uint16_t key, std::vector<Row>& rows) = 0;
  };
  Result<std::optional<Progress>> step(Snapshot& s, RowTarget& target);

  State state() const { return state_; }
  std::uint64_t source_offset() const { return pos_; }
  std::optional<std::uint64_t> history_rows(std::uint16_t key) const;
  std::optional<Progress> progress() const;

 private:
  Result<Snapshot> decode_main();
  Result<std::optional<Progress>> step_inner(Snapshot& s, const HistorySink* sink, RowTarget* target);
  Result<std::optional<Progress>> step_with(Snapshot& s, const HistorySink* sink, RowTarget* target);

  std::span<const std::uint8_t> src_;
  std::size_t pos_ = 0;
  Options opts_;
  State state_ = State::ready;
  bool have_counts_ = false;
  std::array<std::optional<std::uint64_t>, 2> hist_rows_{};
  // history restore state
  std::uint32_t records_expected_ = 0;
  std::array<bool, 2> restored_{};
  std::array<bool, 2> seen_{};
  std::uint16_t rows_at_restore_ = 0;
  bool record_open_ = false;
  std::uint16_t key_ = 0;
  std::uint32_t pages_left_ = 0;
  bool applying_ = false;
  std::array<std::uint64_t, 2> total_rows_{};
  std::array<std::uint64_t, 2> total_bytes_{};
  std::optional<Progress> progress_;
  Page scratch_;
  std::vector<Row> rows_;
  std::vector<std::uint16_t> store_styles_, store_links_;
};

// Bytes a page counts against a screen's history byte limit.
std::uint64_t page_bytes(const Page& p);
// Bytes a row counts against it, the same for a page's row and the store's row made from it.
std::uint64_t row_bytes(const PageRow& r);
std::uint64_t row_bytes(const Row& r);

}  // namespace zc::vt::snapshot
