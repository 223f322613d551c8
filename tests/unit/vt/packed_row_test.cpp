// Scrollback rows kept packed: every row comes back equal, and a log line costs about a byte a
// character.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "vt/emulator.hpp"
#include "vt/packed_row.hpp"
#include "vt/screen_store.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"

namespace zc::vt {
namespace {

Cell cell(char32_t cp, std::uint16_t style = 0, std::uint16_t link = 0, Wide w = Wide::narrow, bool prot = false,
          bool grapheme = false, Semantic sem = Semantic::output) {
  Cell c;
  c.set(cp, w, prot, grapheme, sem);
  c.style = style;
  c.link = link;
  return c;
}

// A row as the screen makes them, and some it never does: runs of one pen, blanks in the middle
// and at the end, wide pairs and lone halves, every cell flag, graphemes, any row flags.
Row random_row(std::mt19937& rng) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Row r;
  const std::size_t width = pick(4) == 0 ? pick(8) : pick(320);
  std::uint16_t style = 0, link = 0;
  std::uint32_t attrs = 0;
  while (r.cells.size() < width) {
    if (pick(6) == 0) {  // a new pen
      style = pick(3) == 0 ? 0 : static_cast<std::uint16_t>(pick(2) ? pick(200) : pick(0x10000));
      link = pick(3) == 0 ? static_cast<std::uint16_t>(1 + pick(0xFFFF)) : 0;
      attrs = pick(3) == 0 ? (pick(0x800) << Cell::wide_shift) : 0;
    }
    const std::uint32_t kind = pick(12);
    char32_t cp = U'a' + pick(26);
    if (kind == 0) cp = 0;                                       // a blank
    if (kind == 1) cp = 0x80 + pick(0x10FF80);                   // anything
    if (kind == 2) cp = pick(Cell::cp_mask + 1);                 // beyond Unicode
    if (kind == 3 && r.cells.size() + 1 < width) {               // a wide character and its tail
      const bool prot = pick(2), gr = pick(2);
      const auto sem = static_cast<Semantic>(pick(3));
      r.cells.push_back(cell(0x4E00 + pick(0x5000), style, link, Wide::wide, prot, gr, sem));
      Cell tail = cell(0, style, link, Wide::spacer_tail, prot, gr, sem);
      if (pick(8) == 0) tail.style ^= 1;  // a tail that does not match its head
      r.cells.push_back(tail);
      continue;
    }
    Cell c = cell(cp, style, link);
    c.bits |= attrs;
    if (kind == 4) c = Cell{};  // empty in the middle
    r.cells.push_back(c);
  }
  if (pick(3) == 0)
    for (std::uint32_t n = pick(60); n > 0 && !r.cells.empty(); --n) r.cells[r.cells.size() - n % r.cells.size() - 1] = Cell{};
  if (pick(2) == 0) r.cells.resize(r.cells.size() + pick(100));  // trailing empty cells
  for (std::size_t col = 0; col < r.cells.size(); ++col) {
    if (pick(40) != 0) continue;
    std::u32string rest;
    for (std::uint32_t n = 1 + pick(6); n > 0; --n) rest.push_back(static_cast<char32_t>(pick(4) ? 0x300 + pick(0x70) : rng()));
    r.graphemes.push_back({static_cast<std::uint16_t>(col), rest});
  }
  r.wrap = pick(2);
  r.wrap_continuation = pick(2);
  r.double_width = pick(2);
  r.semantic_prompt = static_cast<std::uint8_t>(pick(4) ? pick(3) : pick(256));
  return r;
}

TEST(PackedRow, RandomRowsComeBackEqual) {
  std::mt19937 rng(20261217);
  Row reused;
  for (int i = 0; i < 4000; ++i) {
    const Row r = random_row(rng);
    const PackedRow p = PackedRow::pack(r);
    ASSERT_EQ(p.unpack(), r) << "row " << i;
    // Decoding into a row that held another leaves nothing of it behind.
    p.unpack(reused);
    ASSERT_EQ(reused, r) << "row " << i;
    EXPECT_EQ(p.bytes(), sizeof(PackedRow) + p.size());
    EXPECT_EQ(p.wrap(), r.wrap);
    // The runs name every style and link the cells up to the last used one have, and no other.
    std::size_t used = r.cells.size();
    while (used > 0 && r.cells[used - 1].empty()) --used;
    std::set<std::pair<std::uint16_t, std::uint16_t>> want, got;
    for (std::size_t x = 0; x < used; ++x) want.insert({r.cells[x].style, r.cells[x].link});
    p.for_each_run([&](std::uint16_t style, std::uint16_t link) { got.insert({style, link}); });
    ASSERT_EQ(got, want) << "row " << i;
  }
}

TEST(PackedRow, EdgeRowsComeBackEqual) {
  auto with = [](std::vector<Cell> cells, auto&& f) {
    Row r;
    r.cells = std::move(cells);
    f(r);
    return r;
  };
  auto none = [](Row&) {};
  Cell max = cell(Cell::cp_mask, 0xFFFF, 0xFFFF);
  max.bits = 0xFFFFFFFFu;
  const struct {
    const char* name;
    Row row;
  } cases[] = {
      {"no cells", Row{}},
      {"no cells, flags", with({}, [](Row& r) { r.wrap = r.wrap_continuation = r.double_width = true; r.semantic_prompt = 2; })},
      {"all empty", with(std::vector<Cell>(200), none)},
      {"styled blanks at the end", with({cell('a'), cell(0, 3), cell(0, 3)}, none)},
      {"wide pair in the last two cells", with({cell('a'), cell(0x4E2D, 0, 0, Wide::wide), cell(0, 0, 0, Wide::spacer_tail)}, none)},
      {"wide cell cut from its tail", with({cell(0x4E2D, 0, 0, Wide::wide)}, none)},
      {"tail alone", with({cell(0, 5, 0, Wide::spacer_tail), cell('x', 5)}, none)},
      {"spacer head", with({cell('a'), cell(0, 0, 0, Wide::spacer_head)}, none)},
      {"every bit set", with({max, max, cell('z')}, none)},
      {"long run", with(std::vector<Cell>(20000, cell('=', 7, 9)), none)},
      {"prompt byte", with({cell('$')}, [](Row& r) { r.semantic_prompt = 255; })},
      {"prompt three", with({cell('$')}, [](Row& r) { r.semantic_prompt = 3; })},
      {"grapheme past the cells", with({cell('e')}, [](Row& r) { r.graphemes.push_back({9, U"\u0301"}); })},
      {"grapheme on a blank", with({cell(0), cell('e', 0, 0, Wide::narrow, false, true)},
                                   [](Row& r) { r.graphemes = {{0, U"\u0301\u0302\u0303\u0304"}, {1, U"\u20DD"}}; })},
      {"empty grapheme", with({cell('e')}, [](Row& r) { r.graphemes.push_back({0, U""}); })},
  };
  for (const auto& c : cases) {
    const PackedRow p = PackedRow::pack(c.row);
    EXPECT_EQ(p.unpack(), c.row) << c.name;
  }
}

TEST(PackedRow, PrefixKeepsItsWidthAndDropsWhatLiesBeyond) {
  Row r;
  r.cells = {cell('a'), cell(0x4E2D, 2, 0, Wide::wide, false, true), cell(0, 2, 0, Wide::spacer_tail, false, true),
             cell(0), cell('b', 1), cell('c', 1)};
  r.graphemes = {{1, U"\u0301"}, {4, U"\u0302"}};
  r.semantic_prompt = 1;
  const Row got = PackedRow::pack(r, 4).unpack();
  Row want = r;
  want.cells.resize(4);
  want.graphemes.pop_back();
  EXPECT_EQ(got, want);
  // A width past the row's end is the row's end.
  EXPECT_EQ(PackedRow::pack(r, 100).unpack(), r);
}

TEST(PackedRow, WrapChangesInPlace) {
  Row r;
  r.cells = {cell('a', 4), cell('b')};
  r.wrap_continuation = true;
  r.semantic_prompt = 2;
  PackedRow p = PackedRow::pack(r);
  const std::size_t size = p.size();
  p.set_wrap(true);
  r.wrap = true;
  EXPECT_TRUE(p.wrap());
  EXPECT_EQ(p.unpack(), r);
  EXPECT_EQ(p.size(), size);
  p.set_wrap(false);
  r.wrap = false;
  EXPECT_EQ(p.unpack(), r);
  PackedRow none;
  none.set_wrap(true);
  EXPECT_TRUE(none.unpack().wrap);
}

TEST(PackedRow, ColouredLogLineCostsAboutAByteACharacter) {
  // 110 characters in six pens at the start of a 200-column row.
  Row r;
  r.cells.resize(200);
  const std::uint16_t pens[] = {3, 0, 5, 0, 6, 0};
  const std::size_t ends[] = {24, 25, 30, 31, 44, 110};
  std::size_t x = 0;
  for (int run = 0; run < 6; ++run)
    for (; x < ends[run]; ++x) r.cells[x] = cell(U'a' + static_cast<char32_t>(x % 26), pens[run]);
  const PackedRow p = PackedRow::pack(r);
  EXPECT_LE(p.size(), 110u + 6 * 3 + 8);
  EXPECT_EQ(p.unpack(), r);
}

std::string row_text(const Row& r) {
  std::string s;
  for (const Cell& c : r.cells)
    if (c.codepoint()) s.push_back(static_cast<char>(c.codepoint()));
  return s;
}

TEST(PackedHistory, LinksStillMatchTheirRowsAfterTheTableIsCompacted) {
  // Every line its own link, until the table is compacted while rows sit packed in history.
  auto emu = Emulator::create(20, 3, 8192);
  const auto& s = emu.screen();
  int compactions = 0;
  for (int i = 0; i < 20000 && compactions < 2; ++i) {
    const std::string n = std::to_string(i);
    const std::size_t before = s.hyperlink_count();
    emu.write("\x1b]8;;http://h/" + n + "\x07" + n + "\x1b]8;;\x07\r\n");
    if (s.hyperlink_count() < before) ++compactions;
  }
  ASSERT_EQ(compactions, 2);
  ASSERT_GT(s.history_size(), 50u);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < s.history_size(); ++i) {
    const Row r = s.history_row(i);
    ASSERT_FALSE(r.cells.empty());
    ASSERT_NE(r.cells[0].link, 0) << i;
    ASSERT_LT(r.cells[0].link, s.hyperlink_count()) << i;
    EXPECT_EQ(s.hyperlink(r.cells[0].link).uri, "http://h/" + row_text(r)) << i;
    bytes += s.packed_history_row(i).bytes();
  }
  EXPECT_EQ(bytes, s.history_bytes());
  EXPECT_LE(bytes, 8192u);
}

TEST(PackedHistory, ByteLimitHoldsPackedRows) {
  // The limit counts packed bytes: a 200-column terminal keeps far more coloured lines than rows
  // of full cells would fit.
  const std::uint64_t limit = 64 * 1024;
  auto emu = Emulator::create(200, 10, limit);
  std::string line = "\x1b[2m2026-12-16T04:00:00.000Z\x1b[0m \x1b[32mINFO \x1b[0m \x1b[36mvt::relay\x1b[0m: ";
  while (line.size() < 150) line += "request handled ";
  for (int i = 0; i < 3000; ++i) emu.write(line + std::to_string(i) + "\r\n");
  const auto& s = emu.screen();
  EXPECT_LE(s.history_bytes(), limit);
  EXPECT_GT(s.history_size(), limit / 200);  // under 200 bytes a row: not 8 bytes a cell
  // The newest lines are the ones kept, in order.
  const std::string last = row_text(s.history_row(s.history_size() - 1));
  EXPECT_NE(last.find("2990"), std::string::npos) << last;
}

TEST(PackedHistory, ARestoreBringsBackAHistoryFullToItsLimit) {
  // Saved and restored with the same limit, a full history comes back whole: the snapshot reader
  // counts rows as the packed history does, not as rows of full cells.
  const std::uint64_t limit = 64 * 1024;
  auto a = Emulator::create(200, 10, limit);
  for (int i = 0; i < 3000; ++i)
    a.write("\x1b[33m" + std::to_string(i) + "\x1b[0m \xe4\xb8\xad e\xcc\x81 a line of the log that is written again and again\r\n");
  ASSERT_GT(a.screen().history_bytes(), limit - 512);
  const auto bytes = snapshot::save(a);
  ASSERT_TRUE(bytes.has_value());
  auto b = snapshot::restore(*bytes, limit);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->screen().history_size(), a.screen().history_size());
  EXPECT_EQ(b->screen().history_bytes(), a.screen().history_bytes());
  EXPECT_EQ(b->history_text(1 << 20), a.history_text(1 << 20));
}

}  // namespace
}  // namespace zc::vt
