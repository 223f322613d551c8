// Reading a snapshot. Every record's checksum is verified before any of its sizes is trusted,
// and nothing is allocated beyond what the bytes at hand can fill.
#include <algorithm>
#include <cstring>

#include "vt/snapshot/snapshot.hpp"

namespace zc::vt::snapshot {

namespace {

// Turns a snapshot's bytes into a Snapshot in two phases: begin reads the header, the screens with
// their pages, the continuation and the history-start record, then each step reads one history
// page until the end record. Source::open verifies a record and hands its payload to a View, from
// which the readers either clamp a bad value or return an error. PageDecoder translates a page's
// style and link ids through per-thread Tables and writes rows for a Page or for the store.
// Position and running totals live in Decoder between calls, so begin must come first, and a
// failure is final.
constexpr std::uint16_t kTagHeader = 1, kTagScreen = 2, kTagPage = 3, kTagHistory = 4, kTagHistoryStart = 5,
                        kTagEnd = 6, kTagContinuation = 7;

// A bounded view of one payload. Reading past its end marks it short and yields zeros; callers
// check `short_` where it matters and report EndOfStream.
struct View {
  const std::uint8_t* p;
  const std::uint8_t* end;
  // Once set it stays set, so a run of reads can be made first and checked once at the end.
  bool short_ = false;

  std::size_t left() const { return static_cast<std::size_t>(end - p); }
  bool need(std::size_t n) {
    if (left() < n) {
      short_ = true;
      // Moving to the end makes each later read of one byte or more fail too, so nothing is picked
      // up from the middle of a field.
      p = end;
      return false;
    }
    return true;
  }
  std::uint8_t u8() { return need(1) ? *p++ : 0; }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    p += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    p += 8;
    return v;
  }
  std::string str(std::size_t n) {
    // An empty result can mean n was 0 or the bytes ran out; callers that must tell these apart
    // call need(n) first.
    if (!need(n)) return {};
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
  void skip(std::size_t n) {
    if (need(n)) p += n;
  }
  Rgb rgb() {
    Rgb c;
    c.r = u8();
    c.g = u8();
    c.b = u8();
    return c;
  }
};

#define ZC_TRY(expr)                                  \
  do {                                                \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

// The source: the whole snapshot in memory.
struct Source {
  std::span<const std::uint8_t> bytes;
  // Refers to the decoder's own position, so progress outlives this object, which is made anew for
  // each phase and step.
  std::size_t& pos;

  // Reads a record header and hands out its payload once the checksum holds. `limit` bounds
  // the payload length before anything else is looked at (for the continuation record).
  Result<View> open(std::uint16_t expected, std::optional<std::uint64_t> limit = std::nullopt) {
    // A record header is 10 bytes: a 2-byte tag, a 4-byte length and a 4-byte checksum. pos never
    // passes the end, so the subtraction cannot wrap. A truncated record moves pos to the end,
    // while the other failures leave it at the record's start.
    if (bytes.size() - pos < 10) {
      pos = bytes.size();
      return std::unexpected(Error::EndOfStream);
    }
    const std::uint8_t* h = bytes.data() + pos;
    const std::uint16_t tag = static_cast<std::uint16_t>(h[0] | (h[1] << 8));
    if (tag == 0 || tag > 7) return std::unexpected(Error::InvalidTag);
    if (tag != expected) return std::unexpected(Error::UnexpectedRecordTag);
    std::uint32_t len, crc;
    std::memcpy(&len, h + 2, 4);
    std::memcpy(&crc, h + 6, 4);
    if (limit && len > *limit) return std::unexpected(Error::ContinuationLimitExceeded);
    // Compares len with what remains instead of adding it to pos, so that a huge length cannot
    // wrap the test.
    if (bytes.size() - pos - 10 < len) {
      pos = bytes.size();
      return std::unexpected(Error::EndOfStream);
    }
    // The checksum covers the tag and length, bytes 0 to 5, then the payload, and steps over its
    // own four bytes. A damaged length is therefore caught here, before the payload is parsed.
    std::uint32_t c = crc32c({h, 6});
    c = crc32c({h + 10, len}, c);
    if (c != crc) return std::unexpected(Error::InvalidChecksum);
    // Only a verified record moves the position on. The View points into the snapshot's bytes and
    // owns nothing.
    pos += 10 + len;
    return View{h + 10, h + 10 + len};
  }
};

Result<void> close(const View& v) {
  // Shortness is tested first, because a short view has already been moved to its end and would
  // pass as fully read.
  if (v.short_) return std::unexpected(Error::EndOfStream);
  if (v.left() != 0) return std::unexpected(Error::PayloadNotExhausted);
  return {};
}

bool valid_scalar(std::uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Stored cells of each width, the k-th of a row's run: a 16-bit one is a code point (a surrogate
// becomes U+FFFD), the others are cell words.
inline std::uint32_t cell16(const std::uint8_t* in, std::size_t k) {
  const auto cp = static_cast<std::uint32_t>(in[2 * k] | (in[2 * k + 1] << 8));
  return cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp;
}
inline std::uint32_t cell32(const std::uint8_t* in, std::size_t k) {
  std::uint32_t x;
  std::memcpy(&x, in + 4 * k, 4);
  return x;
}
inline std::uint64_t cell64(const std::uint8_t* in, std::size_t k) {
  std::uint64_t w;
  std::memcpy(&w, in + 8 * k, 8);
  return w;
}
// A word's content bits, whatever its tag.
inline std::uint32_t content(std::uint64_t w) { return static_cast<std::uint32_t>((w & cell::content_mask) >> cell::content_shift); }

// The common cell: a character word (`cp` its content) holding a valid scalar, no placeholder.
[[gnu::always_inline]] inline bool plain_character(std::uint64_t w, std::uint32_t cp) {
  // One unsigned comparison shuts out the surrogates: U+DFFF gives 0x7FF and fails, U+E000 gives
  // 0x800 and passes, and U+0041 wraps to a huge value and passes.
  return cell::tag(w) == cell::tag_codepoint && cp <= 0x10FFFF && (cp - 0xD800) >= 0x800 && cp != cell::placeholder;
}

// The commonest cell of all: a character word below U+D800 (or none), so valid and no
// placeholder. Looks at the tag and content bits only.
constexpr std::uint32_t kLow26 = (1u << cell::style_shift) - 1;
[[gnu::always_inline]] inline bool common_character(std::uint64_t w) {
  const std::uint32_t low = static_cast<std::uint32_t>(w) & kLow26;
  // With the tag bits known to be zero, the content can be compared where it stands, against a
  // bound shifted up to match.
  return (low & cell::tag_mask) == 0 && low < (0xD800u << cell::content_shift);
}
// A word's wide, protected and semantic fields shifted down 21 bits land on the cell's; the
// hyperlink bit would land on the grapheme bit and is left out.
constexpr std::uint32_t kWordFlags = Cell::wide_mask | (1u << Cell::protected_shift) | (3u << Cell::semantic_shift);
// StoreCells moves all three fields with a single shift by 21. If either layout changes, the build
// stops here instead of cells getting wrong flags.
static_assert(cell::wide_shift - 21 == Cell::wide_shift && cell::protected_shift - 21 == Cell::protected_shift &&
              cell::semantic_shift - 21 == Cell::semantic_shift);

// Whether the wide field of stored cell `k` (64-bit words) already is what repair_wide leaves: a
// wide cell followed by its tail, a tail after its wide cell, a spacer head in the last column of
// a wrapped row. A row whose every such cell is in place needs no mending.
inline bool wide_in_place(const std::uint8_t* in, std::size_t k, std::size_t count, std::size_t cols, bool wrap) {
  // Looks at the stored words, not at decoded cells, and the bounds tests come first so that no
  // neighbour outside the row's run is read. A wide cell that ends the run has no stored tail and
  // counts as out of place.
  switch (cell::wide(cell64(in, k))) {
    case cell::wide_cell: return k + 1 < count && cell::wide(cell64(in, k + 1)) == cell::spacer_tail;
    case cell::spacer_tail: return k > 0 && cell::wide(cell64(in, k - 1)) == cell::wide_cell;
    case cell::spacer_head: return k + 1 == cols && wrap;
    default: return true;
  }
}

// 16 bytes; nullopt when they hold no valid style.
std::optional<Style> read_style(View& v) {
  std::uint8_t b[16];
  if (!v.need(16)) return std::nullopt;
  std::memcpy(b, v.p, 16);
  // All 16 bytes are consumed before any is judged, so an invalid style does not shift the fields
  // after it. Callers tell an invalid style from a truncated one by v.short_.
  v.p += 16;
  Style s;
  StyleColor* colors[3] = {&s.fg, &s.bg, &s.underline_color};
  for (int i = 0; i < 3; ++i) {
    const std::uint8_t* c = b + 4 * i;
    switch (c[0]) {
      case 0:
        // Bytes a colour kind does not use must be zero, or the whole style is refused; a palette
        // colour likewise uses only its index byte.
        if (c[1] | c[2] | c[3]) return std::nullopt;
        break;
      case 1:
        if (c[2] | c[3]) return std::nullopt;
        colors[i]->tag = StyleColor::Tag::palette;
        colors[i]->index = c[1];
        break;
      case 2:
        colors[i]->tag = StyleColor::Tag::rgb;
        colors[i]->rgb = {c[1], c[2], c[3]};
        break;
      default:
        return std::nullopt;
    }
  }
  const std::uint16_t flags = static_cast<std::uint16_t>(b[12] | (b[13] << 8));
  if (flags > 2047) return std::nullopt;
  // Bits 8 to 10 form one field with valid values 0 to 5: flags of 0x0500 pass, 0x0600 are
  // refused.
  if (((flags >> 8) & 7) >= 6) return std::nullopt;
  if (b[14] | b[15]) return std::nullopt;
  s.flags = flags;
  return s;
}

ColorPair read_colorpair(View& v) {
  ColorPair p;
  for (auto* c : {&p.def, &p.override_}) {
    const std::uint8_t present = v.u8();
    // The colour bytes are read even when the colour is absent, so a pair takes 8 bytes whatever
    // it holds.
    const Rgb rgb = v.rgb();
    if (present == 1) *c = rgb;
  }
  return p;
}

std::uint8_t read_optbool(View& v) {
  const std::uint8_t b = v.u8();
  return b > 2 ? kUnset : b;
}

std::uint32_t units(std::uint64_t bytes, std::uint32_t unit) {
  // Rounds up to whole units: 17 bytes in units of 16 cost 32, and 0 bytes cost 0. The cap keeps
  // the narrowing to 32 bits from wrapping a large cost to a small one.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((bytes + unit - 1) / unit * unit, 0xFFFFFFFFull));
}

struct PageHeader {
  std::uint16_t cols, rows, styles, links;
  PageCapacity cap;
};

Result<PageHeader> read_page_header(View& v) {
  PageHeader h;
  h.cols = v.u16();
  h.rows = v.u16();
  h.styles = v.u16();
  h.links = v.u16();
  h.cap.styles = v.u16();
  h.cap.hyperlink_bytes = v.u16();
  h.cap.grapheme_bytes = v.u32();
  h.cap.string_bytes = v.u32();
  // Tested before the dimensions, since a short read yields zeros and would otherwise be reported
  // as InvalidDimensions.
  if (v.short_) return std::unexpected(Error::EndOfStream);
  if (h.cols == 0 || h.rows == 0) return std::unexpected(Error::InvalidDimensions);
  return h;
}

// Id translation for one page record; kept across pages so the 128 KiB tables are made once.
struct Tables {
  // Indexed by the file's id. The value is first the page's own id and, when decoding for the
  // store, is later replaced by the store's; 0 means no style or link.
  std::vector<std::uint16_t> style, link;
  // Marks ids already defined, even those whose entry was dropped and maps to 0, so the first
  // definition of an id wins.
  std::vector<std::uint8_t> style_seen, link_seen;
  std::vector<std::uint16_t> touched_styles, touched_links;
  // Clears only the entries this page set, so a page with three styles does not pay for 65536.
  void reset() {
    for (auto id : touched_styles) style[id] = 0, style_seen[id] = 0;
    for (auto id : touched_links) link[id] = 0, link_seen[id] = 0;
    touched_styles.clear();
    touched_links.clear();
  }
  void ensure() {
    // The four tables are sized together, so testing one is enough. At 65536 entries, any 16-bit
    // id can index them without a bounds check.
    if (style.empty()) {
      style.assign(65536, 0);
      link.assign(65536, 0);
      style_seen.assign(65536, 0);
      link_seen.assign(65536, 0);
    }
  }
};

Tables& tables() {
  // One set for each thread. The entries must be zero again between pages, which read_page_into
  // sees to.
  thread_local Tables t;
  return t;
}

// A row's header: its flags (applied to the row) and how many cells of which width follow. `empty`
// marks a row stored as nothing at all.
struct RowHead {
  std::uint16_t count = 0;
  unsigned width = 0;
  bool empty = false;
};

template <class R>
std::expected<RowHead, Error> read_row_head(View& v, std::uint32_t cols, R& row) {
  const std::uint8_t flags = v.u8();
  const std::uint16_t count = v.u16();
  // Must come before the empty-row test, as a truncated header reads as zeros and would look like
  // an empty row.
  if (v.short_) return std::unexpected(Error::EndOfStream);
  if (flags == 0 && count == 0) return RowHead{0, 0, true};
  row.wrap = flags & 1;
  row.wrap_continuation = flags & 2;
  row.semantic_prompt = static_cast<std::uint8_t>((flags >> 2) & 3);
  if (row.semantic_prompt == 3) row.semantic_prompt = 0;
  if (count > cols) return std::unexpected(Error::InvalidRowCellCount);
  // Bits 4 and 5 give the cell size as a power of two. Flags 0x21 mean a wrapped row with width 2,
  // so 80 cells need 4 * 80 = 320 bytes. The cells are only checked for here; the caller steps
  // over them.
  const unsigned width = (flags >> 4) & 3;
  if (!v.need((std::size_t{1} << width) * count)) return std::unexpected(Error::EndOfStream);
  return RowHead{count, width, false};
}

// Reads one cell's combining marks (invalid ones skipped) within the page's grapheme budget.
// False when the budget runs out; the cell is then charged nothing.
bool read_marks(const std::uint8_t* cps, std::size_t n, std::uint64_t& used, std::uint64_t budget,
                std::u32string& extra) {
  std::uint64_t cost_before = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t cp;
    std::memcpy(&cp, cps + 4 * k, 4);
    if (cp == 0 || !valid_scalar(cp)) continue;
    // The charge is for the cell's whole list, not for one mark, so the earlier charge is taken
    // back before the new one is added. With a 16-byte unit, say, one to four marks cost 16 and a
    // fifth raises that to 32.
    const std::uint64_t cost = units((extra.size() + 1) * 4, kGraphemeUnit);
    if (used - cost_before + cost > budget) {
      // Gives back what this cell had been charged. extra may be partly filled by now, so the
      // caller must drop it when the result is false.
      used -= cost_before;
      return false;
    }
    used = used - cost_before + cost;
    cost_before = cost;
    extra.push_back(static_cast<char32_t>(cp));
  }
  return true;
}

// Makes wide cells, tails and spacer heads agree by turning each misplaced one narrow while
// keeping its content. Column 0 is settled first because it has no left neighbour; the loop then
// checks each cell against the one after it. A row of wide, narrow, tail ends up all narrow.
void repair_wide(PageRow& row, std::size_t cols) {
  auto& c = row.cells;
  const std::size_t count = c.size();
  if (count == 0) return;
  auto wd = [&](std::size_t k) { return cell::wide(c[k]); };
  auto clear = [&](std::size_t k) { c[k] = cell::with_wide(c[k], cell::narrow); };
  if (wd(0) == cell::wide_cell && cols == 1) clear(0);
  if (wd(0) == cell::spacer_tail) clear(0);
  if (wd(0) == cell::spacer_head && !(cols == 1 && row.wrap)) clear(0);
  for (std::size_t k = 0; k + 1 < count; ++k) {
    if (wd(k) == cell::wide_cell && wd(k + 1) != cell::spacer_tail) clear(k);
    const std::size_t n = k + 1;
    // A wide cell in the last column has no room for its tail.
    if (wd(n) == cell::wide_cell && n == cols - 1) clear(n);
    if (wd(n) == cell::spacer_tail && wd(k) != cell::wide_cell) clear(n);
    if (wd(n) == cell::spacer_head && !(n == cols - 1 && row.wrap)) clear(n);
  }
  // The loop tests a cell's tail only when another stored cell follows, so the last cell of a run
  // shorter than the row is checked here.
  if (count < cols && wd(count - 1) == cell::wide_cell) clear(count - 1);
}

// A normalised cell word whose style and link ids are already the store's, as a store cell.
[[gnu::always_inline]] inline Cell store_cell(std::uint64_t w, Decoder::RowTarget& target) {
  Cell c;
  if (w == 0) return c;
  c.style = cell::style(w);
  c.link = cell::link(w);
  std::uint32_t cp = 0;
  // The two character tags pass this test. Any other word has a background colour and no
  // character, so the target is asked for a style id made from the word and its present style.
  if (cell::tag(w) <= cell::tag_grapheme) {
    cp = cell::codepoint(w);
    // A store cell gets U+FFFD for the placeholder, whereas a Page keeps the code point and sets
    // the row's kitty_placeholder.
    if (cp == cell::placeholder) cp = 0xFFFD;
  } else {
    c.style = target.background(w, c.style);
  }
  c.bits = cell::store_bits(w, cp);
  return c;
}

// repair_wide on store cells: the same mending, read and written in the cells' own wide bits.
void repair_wide_cells(Row& row, std::size_t cols) {
  Cell* c = row.cells.data();
  const std::size_t count = row.cells.size();
  if (count == 0) return;
  // A cell's wide bits are copied unchanged from the stored word's field, so the word constants
  // can be compared with them directly.
  auto wd = [&](std::size_t k) { return (c[k].bits >> Cell::wide_shift) & 3; };
  auto clear = [&](std::size_t k) { c[k].bits &= ~Cell::wide_mask; };
  if (wd(0) == cell::wide_cell && cols == 1) clear(0);
  if (wd(0) == cell::spacer_tail) clear(0);
  if (wd(0) == cell::spacer_head && !(cols == 1 && row.wrap)) clear(0);
  for (std::size_t k = 0; k + 1 < count; ++k) {
    // Two narrow cells in a row leave nothing to mend.
    if (((c[k].bits | c[k + 1].bits) & Cell::wide_mask) == 0) continue;
    if (wd(k) == cell::wide_cell && wd(k + 1) != cell::spacer_tail) clear(k);
    const std::size_t n = k + 1;
    if (wd(n) == cell::wide_cell && n == cols - 1) clear(n);
    if (wd(n) == cell::spacer_tail && wd(k) != cell::wide_cell) clear(n);
    if (wd(n) == cell::spacer_head && !(n == cols - 1 && row.wrap)) clear(n);
  }
  if (count < cols && wd(count - 1) == cell::wide_cell) clear(count - 1);
}

// Decodes one page record. run reads the style and link tables, then read_rows does the rows and
// marks through PageCells or StoreCells. The usage counters start at zero, so an object must not
// be used for a second page.
struct PageDecoder {
  Tables& t;
  // Receives the style and link tables in both modes; with a target set, they are what the target
  // is given to assign store ids.
  Page& page;
  // Set when the rows go straight into store rows (`out`) instead of the page.
  Decoder::RowTarget* target = nullptr;
  std::vector<Row>* out_rows = nullptr;
  std::uint16_t key = 0;
  std::vector<std::uint16_t>* store_styles = nullptr;
  std::vector<std::uint16_t>* store_links = nullptr;
  // Without styles or links the translation tables may not be allocated yet, so read_cell asks
  // these before indexing.
  bool have_styles = false, have_links = false;
  std::uint32_t live_styles = 0, live_links = 0;
  std::uint64_t string_used = 0, grapheme_used = 0;

  // Brings one stored word to a canonical form: an invalid code point becomes U+FFFD, a semantic
  // value of 3 becomes 0, and file ids become translated ones. An id the page did not define, or
  // whose entry was dropped, leaves the cell without that style or link.
  [[gnu::always_inline]] std::uint64_t read_cell(PageRow& row, std::uint64_t w) {
    if (w == 0) return 0;
    const std::uint64_t tag = cell::tag(w);
    if (tag == cell::tag_bg_palette) {
      // Only the index's byte is content.
      w &= ~(0xFFFFull << cell::bg_green_shift);
    } else if (tag == cell::tag_codepoint || tag == cell::tag_grapheme) {
      std::uint32_t cp = static_cast<std::uint32_t>((w & cell::content_mask) >> cell::content_shift);
      if (!valid_scalar(cp)) cp = 0xFFFD;
      // Clearing the tag turns a grapheme word into a plain character. add_marks sets the grapheme
      // tag again only if marks really arrive, so no cell claims marks it lacks.
      w = (w & ~cell::content_mask & ~cell::tag_mask) | (static_cast<std::uint64_t>(cp) << cell::content_shift);
      if (cp == cell::placeholder) row.kitty_placeholder = true;
    }
    // The link id has to be taken out before its bits are cleared on the next line.
    const std::uint16_t h = cell::link_field(w);
    w &= ~cell::link_fields;
    if (cell::semantic(w) == 3) w &= ~cell::semantic_mask;
    const std::uint16_t s = cell::style(w);
    if (s) w = cell::with_style(w, have_styles ? t.style[s] : 0);
    if (h && have_links && t.link[h]) w = cell::with_link(w, t.link[h]);
    return w;
  }

  Result<void> run_store(View& v, const PageHeader& h);

  Result<void> run(View& v, const PageHeader& h) {
    page.cols = h.cols;
    page.capacity = h.cap;
    // Slot 0 of both tables is the default entry, so the page's own ids start at 1 and 0 can stand
    // for none.
    page.styles.assign(1, Style{});
    page.links.assign(1, Hyperlink{});
    // A reused page keeps its rows' buffers, not their content.
    for (auto& r : page.rows) {
      r.wrap = r.wrap_continuation = r.kitty_placeholder = false;
      r.semantic_prompt = 0;
      r.cells.clear();
      r.graphemes.clear();
    }
    have_styles = h.styles != 0;
    have_links = h.links != 0;
    if (have_styles || have_links) t.ensure();
    for (std::uint32_t i = 0; i < h.styles; ++i) {
      const std::uint16_t id = v.u16();
      const auto st = read_style(v);
      if (v.short_) return std::unexpected(Error::EndOfStream);
      // Id 0 is reserved for the default, and a repeated id is ignored. The entry's bytes have
      // been read by now, so skipping it keeps the position right.
      if (id == 0 || t.style_seen[id]) continue;
      std::uint16_t local = 0;
      // A style that is invalid, default or beyond the page's stated capacity gets no slot, and
      // its id maps to 0. If file id 7 is the first accepted, it becomes local id 1.
      if (st && !st->is_default() && live_styles < h.cap.styles && page.styles.size() < 0xFFFF) {
        local = static_cast<std::uint16_t>(page.styles.size());
        page.styles.push_back(*st);
        ++live_styles;
      }
      t.style[id] = local;
      t.style_seen[id] = 1;
      t.touched_styles.push_back(id);
    }
    for (std::uint32_t i = 0; i < h.links; ++i) {
      const std::uint16_t id = v.u16();
      const std::uint8_t kind = v.u8();
      if (v.short_) return std::unexpected(Error::EndOfStream);
      // What follows depends on the kind, so after an unknown one the start of the next entry
      // cannot be found, and the page fails.
      if (kind != 1 && kind != 2) return std::unexpected(Error::InvalidKind);
      Hyperlink l;
      // A link that breaks a limit or lacks a URI is still read to its end, to reach the next
      // entry; it then maps to 0 instead of failing the page.
      bool ok = true;
      std::uint64_t cost = 0;
      if (kind == 1) {
        l.implicit_id = v.u32();
      } else {
        const std::uint32_t n = v.u32();
        if (!v.need(n)) return std::unexpected(Error::EndOfStream);
        l.id = v.str(n);
        if (l.id.empty()) ok = false;
        cost += units(n, kStringUnit);
      }
      const std::uint32_t n = v.u32();
      if (!v.need(n)) return std::unexpected(Error::EndOfStream);
      l.uri = v.str(n);
      if (l.uri.empty()) ok = false;
      cost += units(n, kStringUnit);
      if (string_used + cost > h.cap.string_bytes) ok = false;
      // Counts the link being added as well, so the entries never take more than the stated
      // hyperlink bytes. The product is made in 64 bits.
      if ((std::uint64_t{live_links} + 1) * kHyperlinkEntryBytes > h.cap.hyperlink_bytes) ok = false;
      if (page.links.size() >= 0xFFFF) ok = false;
      std::uint16_t local = 0;
      if (ok && id != 0 && !t.link_seen[id]) {
        local = static_cast<std::uint16_t>(page.links.size());
        page.links.push_back(std::move(l));
        ++live_links;
        // Only accepted links are charged, so a dropped one does not use up string space for those
        // after it.
        string_used += cost;
      }
      if (id != 0 && !t.link_seen[id]) {
        t.link[id] = local;
        t.link_seen[id] = 1;
        t.touched_links.push_back(id);
      }
    }
    // Each row costs at least 3 bytes, so the row list cannot outgrow the payload.
    if (v.left() / 3 < h.rows) return std::unexpected(Error::EndOfStream);
    if (target) return run_store(v, h);
    PageCells cells{*this};
    return read_rows(v, h, page.rows, cells);
  }

  // The rows section and grapheme entries of a page, for both ways of decoding it: `W` writes a
  // row's stored cells into `Rows`' own row type (cell words for a Page, cells for the store).
  template <class W, class Rows>
  Result<void> read_rows(View& v, const PageHeader& h, Rows& rows, W& w) {
    rows.resize(h.rows);
    for (std::uint32_t y = 0; y < h.rows; ++y) {
      auto& row = rows[y];
      auto head = read_row_head(v, h.cols, row);
      if (!head) return std::unexpected(head.error());
      if (head->empty) continue;
      const std::uint8_t* in = v.p;
      // read_row_head has already checked that this many bytes are there.
      v.p += (std::size_t{1} << head->width) * head->count;
      w.cells(row, head->width, in, head->count, h.cols);
    }
    const std::uint32_t entries = v.u32();
    if (v.short_) return std::unexpected(Error::EndOfStream);
    for (std::uint32_t i = 0; i < entries; ++i) {
      // The three reads run left to right, in the file's order: row, column, number of marks.
      const std::uint16_t ry = v.u16(), rx = v.u16(), n = v.u16();
      if (v.short_ || !v.need(std::size_t{n} * 4)) return std::unexpected(Error::EndOfStream);
      const std::uint8_t* cps = v.p;
      v.p += std::size_t{n} * 4;
      // An entry outside the page is ignored, but only after its marks have been stepped over.
      if (ry >= h.rows || rx >= h.cols) continue;
      auto& row = rows[ry];
      // A second entry for the same cell is refused too, since add_marks changes what takes_marks
      // tests. Each column thus appears at most once in a row's list.
      if (rx >= row.cells.size() || !W::takes_marks(row, rx)) continue;
      std::u32string extra;
      // Running out of budget loses this cell's marks only; a later, smaller entry may still fit.
      if (!read_marks(cps, n, grapheme_used, h.cap.grapheme_bytes, extra) || extra.empty()) continue;
      W::add_marks(row, rx, std::move(extra));
    }
    // Entries may come in any order in the file, but each row's list is left sorted by column.
    for (auto& row : rows)
      if (row.graphemes.size() > 1)
        std::stable_sort(row.graphemes.begin(), row.graphemes.end(),
                         [](const auto& a, const auto& b) { return W::col(a) < W::col(b); });
    return close(v);
  }

  // Cell words of a Page, with the page's own style and link ids.
  struct PageCells {
    PageDecoder& d;
    [[gnu::always_inline]] void cells(PageRow& row, unsigned width, const std::uint8_t* in, std::size_t count,
                                       std::size_t cols) {
      // The row was cleared beforehand, so this reuses its buffer and leaves no cell of an earlier
      // page.
      row.cells.resize(count);
      std::uint64_t* out = row.cells.data();
      bool any_wide = false;
      switch (width) {
        case 0:
          // One-byte and two-byte cells are bare characters, with no style, link or wide field to
          // translate.
          for (std::size_t k = 0; k < count; ++k) out[k] = std::uint64_t{in[k]} << cell::content_shift;
          break;
        case 1:
          for (std::size_t k = 0; k < count; ++k) out[k] = std::uint64_t{cell16(in, k)} << cell::content_shift;
          break;
        case 2:
          for (std::size_t k = 0; k < count; ++k) {
            const std::uint32_t x = cell32(in, k);
            // Most cells are a valid code point in some style: translate the style and go on.
            const std::uint32_t cp = content(x);
            if (plain_character(x, cp)) {
              const std::uint32_t st = x >> cell::style_shift;
              out[k] = (std::uint64_t{cp} << cell::content_shift) |
                       (st && d.have_styles ? std::uint64_t{d.t.style[st]} << cell::style_shift : 0);
            } else {
              out[k] = d.read_cell(row, x);
            }
          }
          break;
        default:
          for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t w = cell64(in, k);
            any_wide |= cell::wide(w) != 0;
            out[k] = d.read_cell(row, w);
          }
          break;
      }
      // In a four-byte word all the bits above the content are the style id, so only eight-byte
      // words can carry a wide field that needs mending.
      if (width == 3 && any_wide) repair_wide(row, cols);
    }
    static bool takes_marks(const PageRow& row, std::size_t x) {
      const std::uint64_t w = row.cells[x];
      return cell::tag(w) == cell::tag_codepoint && cell::codepoint(w) != 0;
    }
    static void add_marks(PageRow& row, std::uint16_t x, std::u32string extra) {
      row.cells[x] = (row.cells[x] & ~cell::tag_mask) | cell::tag_grapheme;
      row.graphemes.emplace_back(x, std::move(extra));
    }
    static std::uint16_t col(const std::pair<std::uint16_t, std::u32string>& g) { return g.first; }
  };

  // Store cells, with the store's style and link ids.
  struct StoreCells {
    PageDecoder& d;
    // These point at the full 65536-entry tables, already holding store ids, so any style or link
    // field can index them unchecked. Undefined ids read 0.
    const std::uint16_t* style_of;
    const std::uint16_t* link_of;
    // read_cell wants a row on which to set kitty_placeholder. Store rows do not take that flag
    // from here, so it lands on this one and is left unused.
    PageRow scratch_row;
    [[gnu::always_inline]] void cells(Row& row, unsigned width, const std::uint8_t* in, std::size_t count,
                                       std::size_t cols) {
      const std::uint16_t* const styles = style_of;
      const std::uint16_t* const links = link_of;
      row.cells.resize(count);
      Cell* out = row.cells.data();
      switch (width) {
        case 0:
          // Only bits needs writing: the row was cleared before the resize, so style and link hold
          // their default values.
          for (std::size_t k = 0; k < count; ++k) out[k].bits = in[k];
          break;
        case 1:
          for (std::size_t k = 0; k < count; ++k) out[k].bits = cell16(in, k);
          break;
        case 2:
          for (std::size_t k = 0; k < count; ++k) {
            const std::uint32_t x = cell32(in, k);
            if (common_character(x)) {
              out[k] = Cell{(x & kLow26) >> cell::content_shift, styles[x >> cell::style_shift], 0};
              continue;
            }
            const std::uint32_t cp = content(x);
            if (plain_character(x, cp)) {
              out[k] = Cell{cp, styles[x >> cell::style_shift], 0};
            } else {
              out[k] = store_cell(d.read_cell(scratch_row, x), *d.target);
            }
          }
          break;
        default: {
          // Stays false while every wide field seen is in place, which spares the row a second
          // pass.
          bool mend = false;
          for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t w = cell64(in, k);
            if (w & cell::wide_mask) [[unlikely]]
              mend |= !wide_in_place(in, k, count, cols, row.wrap);
            if (common_character(w)) {
              // The word's wide, protected and semantic fields are the cell's, 21 bits down.
              std::uint32_t bits = static_cast<std::uint32_t>((w & kLow26) >> cell::content_shift) |
                                   (static_cast<std::uint32_t>(w >> 21) & kWordFlags);
              // A semantic value of 3 becomes 0, as read_cell would make it.
              if ((w & cell::semantic_mask) == cell::semantic_mask) bits &= ~(3u << Cell::semantic_shift);
              out[k] = Cell{bits, styles[cell::style(w)], links[cell::link_field(w)]};
              continue;
            }
            // Characters from U+E000 up arrive here, such as U+1F600, because common_character
            // stops at U+D800.
            const std::uint32_t cp = content(w);
            if (plain_character(w, cp)) {
              // A character (or nothing) in some style: what read_cell would make, without its detours.
              const std::uint32_t semantic = cell::semantic(w);
              out[k] = Cell{cell::store_bits(w & ~cell::semantic_mask, cp) | (semantic == 3 ? 0 : semantic << Cell::semantic_shift),
                            styles[cell::style(w)], links[cell::link_field(w)]};
            } else {
              // What is left, such as surrogates, placeholders, background colours and grapheme
              // words, goes through the full normalising path.
              out[k] = store_cell(d.read_cell(scratch_row, w), *d.target);
            }
          }
          // Has to wait until the whole row is written, as mending reads both neighbours of a
          // cell.
          if (mend) repair_wide_cells(row, cols);
          break;
        }
      }
    }
    // Only a plain character takes marks: not a background-only cell, not one that has some.
    static bool takes_marks(const Row& row, std::size_t x) {
      const Cell& c = row.cells[x];
      return !c.has_grapheme() && c.codepoint() != 0;
    }
    static void add_marks(Row& row, std::uint16_t x, std::u32string extra) {
      row.cells[x].bits |= Cell::grapheme_bit;
      // A copy, sized to its content as the store's own marks are: the history limit counts what
      // a row holds.
      row.graphemes.push_back(Grapheme{x, std::u32string(extra)});
    }
    static std::uint16_t col(const Grapheme& g) { return g.col; }
  };
};

// A page's rows as store rows with the store's style and link ids, checked and mended exactly
// as for a Page.
Result<void> PageDecoder::run_store(View& v, const PageHeader& h) {
  auto& ss = *store_styles;
  auto& sl = *store_links;
  ss.assign(page.styles.size(), 0);
  sl.assign(page.links.size(), 0);
  // Given the page's tables, the target fills ss and sl with store ids, indexed by the page's own
  // ids.
  target->tables(key, page, ss, sl);
  // Dropped and undefined ids were mapped to 0, so slot 0 must stay 0 in the store's numbering as
  // well.
  ss[0] = 0;
  sl[0] = 0;
  // From here on the translation tables give store ids.
  for (auto id : t.touched_styles) t.style[id] = ss[t.style[id]];
  // Joins two translations into one: a file id that mapped to local id 1 now maps to sl[1]. Going
  // by the touched list changes each id just once; a second pass would take store ids for local
  // ones.
  for (auto id : t.touched_links) t.link[id] = sl[t.link[id]];
  // With the tables made, ids a page does not define translate to 0 without asking whether the
  // page has any.
  t.ensure();
  // The pointers are taken after ensure, which may have only just allocated the tables.
  StoreCells cells{*this, t.style.data(), t.link.data(), {}};
  // The last page's rows keep their buffers for this one's, so a row's cells cost no allocation.
  for (Row& r : *out_rows) {
    r.cells.clear();
    r.graphemes.clear();
    r.wrap = r.wrap_continuation = r.double_width = false;
    r.semantic_prompt = 0;
  }
  return read_rows(v, h, *out_rows, cells);
}

// Without `store`, the page's rows go into `page`; with it, into store->rows (and `page` keeps
// only the page's tables).
struct StoreRows {
  Decoder::RowTarget& target;
  std::uint16_t key;
  std::vector<Row>& rows;
  std::vector<std::uint16_t>& styles;
  std::vector<std::uint16_t>& links;
};

// Opens the next page record and decodes it into page or, with store set, into store->rows. Errors
// come back unchanged and may leave the output partly filled, so callers must not use it then.
Result<void> read_page_into(Source& src, Tables& t, Page& page, StoreRows* store = nullptr) {
  auto v = src.open(kTagPage);
  if (!v) return std::unexpected(v.error());
  auto h = read_page_header(*v);
  if (!h) return std::unexpected(h.error());
  PageDecoder d{t, page};
  if (store) {
    d.target = &store->target;
    d.key = store->key;
    d.out_rows = &store->rows;
    d.store_styles = &store->styles;
    d.store_links = &store->links;
  }
  auto r = d.run(*v, *h);
  // Runs before the result is looked at, so a page that fails halfway leaves no ids behind in the
  // shared tables.
  t.reset();
  return r;
}

Result<Page> read_page(Source& src, Tables& t) {
  Page page;
  if (auto r = read_page_into(src, t, page); !r) return std::unexpected(r.error());
  return page;
}

Result<std::optional<Hyperlink>> read_cursor_link(View& v) {
  const std::uint8_t kind = v.u8();
  if (kind == 0) return std::optional<Hyperlink>{};
  if (kind != 1 && kind != 2) {
    v.p = v.end;  // unknown: the rest of the record is skipped
    return std::optional<Hyperlink>{};
  }
  Hyperlink l;
  if (kind == 1) {
    l.implicit_id = v.u32();
  } else {
    const std::uint32_t n = v.u32();
    if (!v.need(n)) return std::unexpected(Error::EndOfStream);
    l.id = v.str(n);
  }
  const std::uint32_t n = v.u32();
  if (!v.need(n)) return std::unexpected(Error::EndOfStream);
  l.uri = v.str(n);
  // A link without a URI, or an explicit one without an id, counts as no link. Only truncation is
  // an error here.
  if (l.uri.empty() || (kind == 2 && l.id.empty())) return std::optional<Hyperlink>{};
  return std::optional<Hyperlink>{std::move(l)};
}

// The header record; gives the number of screen records that follow.
Result<std::uint16_t> read_header(Source& src, Header& h) {
  auto opened = src.open(kTagHeader);
  if (!opened) return std::unexpected(opened.error());
  View& v = *opened;
  h.cols = v.u16();
  h.rows = v.u16();
  h.width_px = v.u32();
  h.height_px = v.u32();
  h.scroll_top = v.u16();
  h.scroll_bottom = v.u16();
  h.scroll_left = v.u16();
  h.scroll_right = v.u16();
  h.status_display = v.u8();
  if (h.status_display > 1) h.status_display = 0;
  h.active_screen = v.u16();
  const std::uint16_t screen_count = v.u16();
  const std::uint32_t prev = v.u32();
  if (prev != 0xFFFFFFFFu && valid_scalar(prev)) h.previous_codepoint = static_cast<char32_t>(prev);
  h.cursor_style_default = v.u8() != 0;
  h.default_cursor_style = v.u8();
  if (h.default_cursor_style > 3) h.default_cursor_style = 1;
  h.default_cursor_blink = read_optbool(v);
  h.flag_bits = v.u8();
  if (h.flag_bits > 2) h.flag_bits = 0;
  h.modify_other_keys_2 = v.u8() == 1;
  h.mouse_event = v.u8();
  if (h.mouse_event > 4) h.mouse_event = 0;
  h.mouse_format = v.u8();
  if (h.mouse_format > 4) h.mouse_format = 0;
  h.mouse_shift_capture = read_optbool(v);
  h.mouse_shape = v.u8();
  if (h.mouse_shape > 33) h.mouse_shape = 8;
  h.password_input = v.u8() == 1;
  constexpr std::uint64_t mask = (1ull << kModeBits) - 1;
  // Bits beyond the modes the format defines are dropped.
  h.modes = v.u64() & mask;
  h.saved_modes = v.u64() & mask;
  h.default_modes = v.u64() & mask;
  h.bg = read_colorpair(v);
  h.fg = read_colorpair(v);
  h.cursor = read_colorpair(v);
  h.scrollback_max_bytes = v.u64();
  h.scrollback_max_lines = v.u64();
  // Comes before the dimension and count tests, which would otherwise judge the zeros of a short
  // read.
  if (v.short_) return std::unexpected(Error::EndOfStream);
  if (h.cols == 0 || h.rows == 0) return std::unexpected(Error::InvalidDimensions);
  if (screen_count != 1 && screen_count != 2) return std::unexpected(Error::InvalidScreenCount);
  // The margins are inclusive. On 24 rows, a region from 5 to 30 is replaced as a whole by 0 to
  // 23, not clamped at one end.
  if (h.scroll_bottom < h.scroll_top || h.scroll_bottom >= h.rows) h.scroll_top = 0, h.scroll_bottom = h.rows - 1;
  if (h.scroll_right < h.scroll_left || h.scroll_right >= h.cols) h.scroll_left = 0, h.scroll_right = h.cols - 1;
  // The second screen can be active only if the file says it holds two.
  if (h.active_screen > 1 || (h.active_screen == 1 && screen_count != 2)) h.active_screen = 0;
  // One bit for each column, rounded up to bytes: 80 columns take 10 bytes and 81 take 11. Column
  // 9 is bit 1 of byte 1.
  const std::size_t tab_bytes = (h.cols + 7u) / 8u;
  if (!v.need(tab_bytes)) return std::unexpected(Error::EndOfStream);
  h.tabstops.assign(h.cols, false);
  for (std::size_t i = 0; i < h.cols; ++i) h.tabstops[i] = (v.p[i / 8] >> (i % 8)) & 1;
  v.p += tab_bytes;
  for (auto& c : h.default_palette) c = v.rgb();
  std::uint8_t mask_bytes[32] = {};
  for (auto& b : mask_bytes) b = v.u8();
  for (std::size_t i = 0; i < 256; ++i) {
    h.palette_changed[i] = (mask_bytes[i / 8] >> (i % 8)) & 1;
    // The file holds colours only for entries marked as changed, so this section's length depends
    // on the mask just read. The others take the default palette's colour.
    h.palette[i] = h.palette_changed[i] ? v.rgb() : h.default_palette[i];
  }
  std::uint32_t n = v.u32();
  if (!v.need(n)) return std::unexpected(Error::EndOfStream);
  h.title = v.str(n);
  n = v.u32();
  if (!v.need(n)) return std::unexpected(Error::EndOfStream);
  h.pwd = v.str(n);
  ZC_TRY(close(v));
  return screen_count;
}

// A screen record, its pages not yet read; gives the number of pages that follow.
// `have`: the screens already read, each key allowed once.
Result<std::uint16_t> read_screen_record(Source& src, const Header& h, const std::array<bool, 2>& have, Screen& sc,
                                         std::uint64_t& history_rows) {
  auto opened = src.open(kTagScreen);
  if (!opened) return std::unexpected(opened.error());
  View& v = *opened;
  sc.key = v.u16();
  if (v.short_) return std::unexpected(Error::EndOfStream);
  // The key is checked before it is used as an index into have.
  if (sc.key > 1) return std::unexpected(Error::InvalidKey);
  if (have[sc.key]) return std::unexpected(Error::DuplicateScreen);
  const std::uint16_t pages = v.u16();
  history_rows = v.u64();
  // read_header refuses zero dimensions, so subtracting 1 cannot wrap. On 80 columns, a stored
  // column of 200 becomes 79.
  sc.cursor_col = std::min<std::uint16_t>(v.u16(), h.cols - 1);
  sc.cursor_row = std::min<std::uint16_t>(v.u16(), h.rows - 1);
  sc.cursor_visual = v.u8();
  if (sc.cursor_visual > 3) sc.cursor_visual = 1;
  std::uint8_t flags = v.u8() & 0x1F;
  if (((flags >> 2) & 3) == 3) flags &= static_cast<std::uint8_t>(~(3 << 2));
  // A pending wrap makes sense only in the last column. The test uses the clamped column, so a
  // cursor pulled back to the edge keeps the flag.
  if (sc.cursor_col != h.cols - 1) flags &= static_cast<std::uint8_t>(~cursor_flag::pending_wrap);
  sc.cursor_flags = flags;
  sc.pen = read_style(v).value_or(Style{});
  sc.next_implicit_link = v.u32();
  sc.charsets = charsets_from_word(v.u16());
  sc.protection = v.u8();
  if (sc.protection > 2) sc.protection = 0;
  sc.kitty_index = v.u8();
  if (sc.kitty_index > 7) sc.kitty_index = 0;
  for (auto& f : sc.kitty_flags) f = v.u8() & 0x1F;
  sc.prompt_click = v.u8();
  sc.prompt_click_value = v.u8();
  // The value's valid range depends on the kind, so a bad pair is reset together.
  if (sc.prompt_click > 2 || (sc.prompt_click == 0 && sc.prompt_click_value != 0) ||
      (sc.prompt_click == 1 && sc.prompt_click_value > 1) || (sc.prompt_click == 2 && sc.prompt_click_value > 3))
    sc.prompt_click = 0, sc.prompt_click_value = 0;
  if (v.u8() != 0) {
    SavedCursor saved;
    saved.col = std::min<std::uint16_t>(v.u16(), h.cols - 1);
    saved.row = std::min<std::uint16_t>(v.u16(), h.rows - 1);
    saved.pen = read_style(v).value_or(Style{});
    saved.flags = v.u8() & 7;
    if (saved.col != h.cols - 1) saved.flags &= static_cast<std::uint8_t>(~saved_flag::pending_wrap);
    saved.charsets = charsets_from_word(v.u16());
    sc.saved = saved;
  }
  // Must precede the link, whose kind byte would read as 0, meaning no link, on a short record.
  if (v.short_) return std::unexpected(Error::EndOfStream);
  auto link = read_cursor_link(v);
  if (!link) return std::unexpected(link.error());
  sc.link = std::move(*link);
  ZC_TRY(close(v));
  if (pages == 0) return std::unexpected(Error::InvalidPageCount);
  return pages;
}

}  // namespace

// ---- Decoder ----------------------------------------------------------------------------------

Decoder::Decoder(std::span<const std::uint8_t> bytes) : src_(bytes) {}
// The decoder reads from the caller's buffer, so the bytes must stay alive until the last step.
Decoder::Decoder(std::string_view bytes)
    : src_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}

bool Decoder::set_options(const Options& o) {
  // Options count only before begin, which is where the continuation limit is applied.
  if (state_ != State::ready) return false;
  opts_ = o;
  return true;
}

std::optional<std::uint64_t> Decoder::history_rows(std::uint16_t key) const {
  // Also empty for a screen the file did not hold, since decode_main resets that count.
  if (!have_counts_ || key > 1) return std::nullopt;
  return hist_rows_[key];
}

std::optional<Progress> Decoder::progress() const {
  if (state_ != State::history) return std::nullopt;
  return progress_;
}

// Works once for each decoder. Success opens the history phase; any error makes later calls return
// DecoderFailed.
Result<Snapshot> Decoder::begin() {
  if (state_ == State::failed) return std::unexpected(Error::DecoderFailed);
  if (state_ != State::ready) return std::unexpected(Error::DecoderNotReady);
  auto r = decode_main();
  state_ = r ? State::history : State::failed;
  return r;
}

// Does begin and all the steps in one go. An error in the history discards the whole snapshot, so
// callers who want to keep the screens should use begin and step themselves.
Result<Snapshot> Decoder::decode() {
  auto s = begin();
  if (!s) return s;
  for (;;) {
    auto st = step(*s);
    if (!st) return std::unexpected(st.error());
    if (!*st) break;
  }
  return s;
}

Result<std::optional<Progress>> Decoder::step(Snapshot& s) { return step_with(s, nullptr, nullptr); }

Result<std::optional<Progress>> Decoder::step(Snapshot& s, const HistorySink& sink) { return step_with(s, &sink, nullptr); }

Result<std::optional<Progress>> Decoder::step(Snapshot& s, RowTarget& target) { return step_with(s, nullptr, &target); }

// Turns the result of step_inner into the next state: an error fails the decoder, an empty value
// ends it, and a Progress is kept for progress(). Calls after the end return an empty value again
// and read nothing.
Result<std::optional<Progress>> Decoder::step_with(Snapshot& s, const HistorySink* sink, RowTarget* target) {
  switch (state_) {
    case State::ready: return std::unexpected(Error::DecoderNotReady);
    case State::failed: return std::unexpected(Error::DecoderFailed);
    case State::done: return std::optional<Progress>{};
    case State::history: break;
  }
  auto r = step_inner(s, sink, target);
  if (!r) {
    state_ = State::failed;
    progress_.reset();
  } else if (!*r) {
    state_ = State::done;
    progress_.reset();
  } else {
    progress_ = **r;
  }
  return r;
}

Result<Snapshot> Decoder::decode_main() {
  Source src{src_, pos_};
  if (src_.size() < 8) {
    pos_ = src_.size();
    return std::unexpected(Error::EndOfStream);
  }
  if (std::memcmp(src_.data(), "GHOSTSNP", 8) != 0) return std::unexpected(Error::InvalidMagic);
  pos_ = 8;
  if (src_.size() < 10) {
    pos_ = src_.size();
    return std::unexpected(Error::EndOfStream);
  }
  if ((src_[8] | (src_[9] << 8)) != 1) return std::unexpected(Error::UnsupportedVersion);
  pos_ = 10;

  Snapshot snap;
  Header& h = snap.header;
  auto screen_count = read_header(src, h);
  if (!screen_count) return std::unexpected(screen_count.error());

  std::array<bool, 2> have{};
  for (std::uint16_t i = 0; i < *screen_count; ++i) {
    Screen sc;
    std::uint64_t history_rows = 0;
    auto pages = read_screen_record(src, h, have, sc, history_rows);
    if (!pages) return std::unexpected(pages.error());
    hist_rows_[sc.key] = history_rows;
    std::uint64_t rows = 0;
    // The page count is a claim, so the reservation is also bounded by the bytes left. A page
    // takes at least 33: 10 of record header, 20 of page header and 3 for one row. With 330 bytes
    // left, a claim of 65535 pages reserves 11.
    sc.pages.reserve(std::min<std::size_t>(*pages, (src_.size() - pos_) / 33 + 1));
    for (std::uint16_t k = 0; k < *pages; ++k) {
      auto p = read_page(src, tables());
      if (!p) return std::unexpected(p.error());
      rows += p->rows.size();
      sc.pages.push_back(std::move(*p));
    }
    if (sc.pages.empty()) return std::unexpected(Error::NoPages);
    // The pages must at least fill the active area.
    if (rows < h.rows) return std::unexpected(Error::InsufficientRows);
    have[sc.key] = true;
    restored_[sc.key] = true;
    total_rows_[sc.key] = rows;
    // Only rows above the active area count against the history's byte limit.
    std::uint64_t bytes = 0, skip = h.rows;
    // Walks from the last row upwards, skipping a screenful first. With 30 rows on a 24-row
    // screen, only the top 6 are counted.
    for (auto it = sc.pages.rbegin(); it != sc.pages.rend(); ++it)
      for (auto r = it->rows.rbegin(); r != it->rows.rend(); ++r) {
        if (skip) {
          --skip;
          continue;
        }
        bytes += row_bytes(*r);
      }
    total_bytes_[sc.key] = bytes;
    snap.screens.push_back(std::move(sc));
  }
  std::sort(snap.screens.begin(), snap.screens.end(), [](const Screen& a, const Screen& b) { return a.key < b.key; });
  if (snap.screens.front().key == 1) {
    // The terminal always has a primary screen; one the file does not hold starts blank.
    Screen primary;
    Page blank;
    blank.cols = h.cols;
    blank.styles.assign(1, Style{});
    blank.links.assign(1, Hyperlink{});
    blank.rows.resize(h.rows);
    primary.pages.push_back(std::move(blank));
    snap.screens.insert(snap.screens.begin(), std::move(primary));
  }
  // A blank primary added above is not marked as restored, so it has no history count and a
  // history record for it will be refused.
  for (std::uint16_t k = 0; k < 2; ++k)
    if (!restored_[k]) hist_rows_[k].reset();
  have_counts_ = true;

  {
    auto v = src.open(kTagContinuation, opts_.max_continuation_bytes);
    if (!v) return std::unexpected(v.error());
    snap.continuation.assign(reinterpret_cast<const char*>(v->p), v->left());
    v->p = v->end;
    ZC_TRY(close(*v));
    // A continuation that is not in canonical form, or whose replay would already act, makes begin
    // fail.
    ZC_TRY(check_continuation(snap.continuation));
  }
  {
    auto v = src.open(kTagHistoryStart);
    if (!v) return std::unexpected(v.error());
    ZC_TRY(close(*v));
  }
  // Every screen in the file must have its own history record, even one with no pages.
  records_expected_ = *screen_count;
  rows_at_restore_ = h.rows;
  return snap;
}

Result<std::optional<Progress>> Decoder::step_inner(Snapshot& s, const HistorySink* sink, RowTarget* target) {
  Source src{src_, pos_};
  // Each pass either returns or moves to the next record, so a history record without pages is
  // passed over within the same call.
  for (;;) {
    if (!record_open_) {
      if (records_expected_ == 0) {
        auto v = src.open(kTagEnd);
        if (!v) return std::unexpected(v.error());
        ZC_TRY(close(*v));
        return std::optional<Progress>{};
      }
      --records_expected_;
      auto v = src.open(kTagHistory);
      if (!v) return std::unexpected(v.error());
      const std::uint16_t key = v->u16();
      const std::uint32_t pages = v->u32();
      // Closing first turns a short record into an error before its zero key or page count can be
      // used.
      ZC_TRY(close(*v));
      if (key > 1) return std::unexpected(Error::InvalidKey);
      if (!restored_[key]) return std::unexpected(Error::UnexpectedHistoryKey);
      if (seen_[key]) return std::unexpected(Error::DuplicateHistory);
      seen_[key] = true;
      record_open_ = true;
      key_ = key;
      pages_left_ = pages;
      applying_ = true;
    }
    if (pages_left_ == 0) {
      record_open_ = false;
      continue;
    }
    // Counted down before reading, so the reported number is what remains after this page.
    --pages_left_;
    Screen* screen = nullptr;
    // Looked up afresh each time, because the caller owns the snapshot and may have changed its
    // screens between steps.
    for (auto& sc : s.screens)
      if (sc.key == key_) screen = &sc;
    Progress none{key_, 0, pages_left_};
    // Once a page is not applied, the rest of its record is not either, so the history has no gap.
    // Those pages are still opened, which checks their checksums and moves the position on, and
    // they report 0 rows.
    if (!applying_ || s.header.rows != rows_at_restore_ || !screen) {
      applying_ = false;
      auto v = src.open(kTagPage);
      if (!v) return std::unexpected(v.error());
      return std::optional<Progress>{none};
    }
    std::uint64_t prows = 0, pbytes = 0;
    if (target) {
      StoreRows store{*target, key_, rows_, store_styles_, store_links_};
      if (auto r = read_page_into(src, tables(), scratch_, &store); !r) return std::unexpected(r.error());
      prows = rows_.size();
      for (const auto& r : rows_) pbytes += row_bytes(r);
    } else {
      if (auto r = read_page_into(src, tables(), scratch_); !r) return std::unexpected(r.error());
      prows = scratch_.rows.size();
      pbytes = page_bytes(scratch_);
    }
    Page* page = &scratch_;
    if (prows == 0 || page->cols == 0) return std::unexpected(Error::InvalidPageDimensions);
    // An unsigned sum smaller than one of its parts has wrapped.
    if (total_rows_[key_] + prows < total_rows_[key_]) return std::unexpected(Error::RowCountOverflow);
    if (total_bytes_[key_] + pbytes < total_bytes_[key_]) return std::unexpected(Error::PageSizeOverflow);
    const std::uint64_t new_bytes = total_bytes_[key_] + pbytes;
    const std::uint64_t new_rows = total_rows_[key_] + prows;
    // A page goes in whole or not at all. Total rows include the active area, which is taken off
    // before the line limit is tested: 1000 rows plus a page of 50 on a 24-row screen make 1026
    // lines.
    if (new_bytes > s.header.scrollback_max_bytes || new_rows - s.header.rows > s.header.scrollback_max_lines) {
      applying_ = false;
      return std::optional<Progress>{none};
    }
    total_bytes_[key_] = new_bytes;
    total_rows_[key_] = new_rows;
    if (target) {
      // A false return from the target, or from the sink below, stops this screen's history
      // without failing the decoder; the next record starts applying again.
      if (!target->take(key_, rows_)) {
        applying_ = false;
        return std::optional<Progress>{none};
      }
    } else if (sink) {
      if (!(*sink)(key_, *page)) {
        applying_ = false;
        return std::optional<Progress>{none};
      }
    } else {
      screen->history.push_back(std::move(*page));
      // The page was moved out, so a fresh one replaces it. The other two paths keep scratch_, and
      // its buffers serve the next page.
      scratch_ = Page{};
    }
    return std::optional<Progress>{Progress{key_, prows, pages_left_}};
  }
}

}  // namespace zc::vt::snapshot
