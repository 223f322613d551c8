#include <gtest/gtest.h>

#include <random>

#include "vt/emulator.hpp"
#include "vt/screen_store.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"

namespace zc::vt::snapshot {
namespace {

// Everything a viewer, a reader or the key encoder can see of a terminal.
void expect_same(const Emulator& a, const Emulator& b, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(a.plain_text(), b.plain_text());
  EXPECT_EQ(a.screen_lines(), b.screen_lines());
  EXPECT_EQ(a.history_text(1 << 20), b.history_text(1 << 20));
  // (A repaint writes mode 25 from the shadow's record, so it is compared only where that record
  // agrees with the cursor.)
  if (a.mode(25, true) == a.cursor().visible) {
    const std::string ra = a.repaint_bytes(1 << 20), rb = b.repaint_bytes(1 << 20);
    std::size_t i = 0;
    while (i < ra.size() && i < rb.size() && ra[i] == rb[i]) ++i;
    const std::size_t from = i > 40 ? i - 40 : 0;
    EXPECT_EQ(ra, rb) << "first difference at " << i << ": " << ::testing::PrintToString(ra.substr(from, 120))
                      << " vs " << ::testing::PrintToString(rb.substr(from, 120));
  }
  const Cursor ca = a.cursor(), cb = b.cursor();
  EXPECT_EQ(ca.col, cb.col);
  EXPECT_EQ(ca.row, cb.row);
  EXPECT_EQ(ca.visible, cb.visible);
  EXPECT_EQ(ca.blink, cb.blink);
  EXPECT_EQ(ca.shape, cb.shape);
  EXPECT_EQ(ca.pending_wrap, cb.pending_wrap);
  EXPECT_EQ(a.alternate_screen(), b.alternate_screen());
  // Mode 25 is the cursor's visibility above; the shadow's own record of it can lag libvterm
  // (a cursor restore brings back the saved visibility), and the snapshot keeps what is seen.
  for (const Mode m : mode_order()) {
    if (m == Mode::cursor_visible) continue;
    EXPECT_EQ(a.mode(m), b.mode(m)) << mode_info(m).number;
  }
  EXPECT_EQ(a.kitty_flags(), b.kitty_flags());
  EXPECT_EQ(a.modify_other_keys_2(), b.modify_other_keys_2());
  EXPECT_EQ(a.mouse_event(), b.mouse_event());
  EXPECT_EQ(a.mouse_format(), b.mouse_format());
  EXPECT_EQ(a.title(), b.title());
  EXPECT_EQ(a.pwd(), b.pwd());
  EXPECT_EQ(continuation(a), continuation(b));
  EXPECT_EQ(a.screen().full_pen(), b.screen().full_pen());
}

Emulator round_trip(const Emulator& e, std::uint64_t limit = kDefaultHistoryBytes) {
  auto bytes = save(e);
  EXPECT_TRUE(bytes.has_value());
  auto r = restore(bytes ? *bytes : std::string(), limit);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : Emulator::create(2, 2);
}

// Bytes that probe what the program would notice next: replies, where text lands, which pen and
// charset it gets, where saved cursors and margins are.
const std::string kProbe =
    "\x1b[6n\x1b[?2004$p\x1b[?1$p\x1b[?1049$p\x1b[5n\x1b]4;3;?\x07\x1b[?u"
    "Z\xe2\x94\x80wrap-me-around-the-edge-of-the-screen-and-further\tT\r\n"
    "\x1b" "8X\x1b[1;1H\x1b[Lline\x1b[2;1H\x1b[M\x1b[?1049l\x1b" "8Y\x1b[6n\r\n\x1b[3Sabc\x1b[r\x1b[6n";

// The same without cursor restores, for terminals whose saved cursor's looks are not known (libvterm
// brings back the visibility and shape a save had; which those were is not recorded).
const std::string kProbeNoRestore =
    "\x1b[6n\x1b[?2004$p\x1b[?1$p\x1b[?1049$p\x1b[5n\x1b]4;3;?\x07\x1b[?u"
    "Z\xe2\x94\x80wrap-me-around-the-edge-of-the-screen-and-further\tT\r\n"
    "X\x1b[1;1H\x1b[Lline\x1b[2;1H\x1b[MY\x1b[6n\r\n\x1b[3Sabc\x1b[r\x1b[6n";

void check_case(const std::string& stream, int cols, int rows, const std::string& name) {
  Emulator a = Emulator::create(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows), 64 * 1024);
  a.write(stream);
  a.take_effects();
  Emulator b = round_trip(a, 64 * 1024);
  EXPECT_TRUE(b.effects().replies.empty()) << name;
  expect_same(a, b, name + " after restore");
  a.write(kProbe);
  b.write(kProbe);
  EXPECT_EQ(a.effects().replies, b.effects().replies) << name;
  expect_same(a, b, name + " after more output");
}

TEST(SnapshotRoundTrip, RealOutputStreams) {
  struct Case {
    const char* name;
    std::string stream;
    int cols = 40, rows = 10;
  };
  std::string shell;
  for (int i = 0; i < 60; ++i)
    shell += "\x1b]133;A\x07\x1b[1;32muser@host\x1b[0m:\x1b[34m~/src\x1b[0m$ \x1b]133;B\x07ls -la " + std::to_string(i) +
             "\r\n\x1b]133;C\x07total " + std::to_string(i * 7) + "\r\n-rw-r--r-- 1 user user  " + std::to_string(i * 131) +
             " Dec 16 file" + std::to_string(i) + ".txt\r\n";
  std::string log;
  for (int i = 0; i < 200; ++i)
    log += "\x1b[2m03:" + std::to_string(i % 60) + "\x1b[22m \x1b[38;5;" + std::to_string(i % 256) + "mlevel\x1b[39m a line that is long enough to wrap at forty columns #" + std::to_string(i) + "\r\n";
  const std::vector<Case> cases = {
      {"shell session with prompts", shell},
      {"coloured log that wraps", log},
      {"full-screen program on the alternate screen",
       "before\r\n\x1b[?1049h\x1b[?1h\x1b=\x1b[?25l\x1b[?1006h\x1b[?1002h\x1b[2;9r\x1b[H\x1b[2J\x1b[7m top bar \x1b[27m"
       "\x1b[5;3H\x1b[48;2;10;20;30m\x1b[K menu \x1b[0m\x1b[9;1Hstatus\x1b[3;1H\x1b[?7l" + std::string(60, '=') +
       "\x1b[?7h\x1b[>1u\x1b[>4;2m\x1b[4 q"},
      {"wide and combining characters", "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x98\x80 ok\r\n" + std::string(39, 'x') + "\xe4\xb8\xad\r\nafter", 40, 5},
      {"hyperlinks", "\x1b]8;id=a;https://one/\x1b\\one\x1b]8;;\x1b\\ \x1b]8;;https://two/\x07two\x1b]8;;\x07 \x1b]8;;https://open/\x1b\\still"},
      {"tabs, charsets and insert mode", "\x1b[3g\x1b[1;5H\x1bH\x1b[1;13H\x1bH\r\ta\tb\r\n\x1b(0lqqk\x1b(B \x1b)0\x0eqq\x0f\x1b[4hIN\x1b[2D+"},
      {"origin mode inside margins", "\x1b[3;7r\x1b[?6h\x1b[2;4Hin region\x1b[1;31m"},
      {"left and right margins", "\x1b[?69h\x1b[5;20s\x1b[3;10r\x1b[?6h\x1b[1;1Hmargins"},
      {"pending wrap in the last column", std::string(40, 'w'), 40, 4},
      {"pending wrap after a wide character", std::string(38, 'v') + "\xe4\xb8\xad", 40, 4},
      {"saved cursor with a pen", "\x1b[3;7H\x1b[1;4;35m\x1b" "7\x1b[0m\x1b[1;1Hmoved"},
      {"saved cursor on both screens", "\x1b[2;2H\x1b" "7\x1b[?1049h\x1b[4;4H\x1b[3m\x1b" "7\x1b[1;1Halt"},
      {"colours, title and directory",
       "\x1b]4;3;rgb:11/22/33\x07\x1b]10;#abcdef\x07\x1b]11;rgb:0/0/0\x1b\\\x1b]2;a title\x07\x1b]7;file://host/tmp\x07\x1b[?2031h"},
      {"mid CSI", "text\x1b[1;3"},
      {"mid OSC title", "text\x1b]2;half a ti"},
      {"mid UTF-8", "text\xe2\x94"},
      {"mid DCS", "text\x1bP$q"},
      {"mid escape", "text\x1b"},
      {"protected and faint", "\x1b[1\"q\x1b[2;8;53mfaint\x1b[0\"q\x1b[58;5;3m"},
      {"scrolled history with a region", log + "\x1b[5;8r\x1b[8;1H\r\n\r\n\r\n"},
  };
  for (const auto& c : cases) check_case(c.stream, c.cols, c.rows, c.name);
}

TEST(SnapshotRoundTrip, CutSequenceCompletesAfterRestore) {
  Emulator a = Emulator::create(20, 4);
  a.write("\x1b]2;first half");
  Emulator b = round_trip(a);
  EXPECT_EQ(b.continuation(), "\x1b]2;first half");
  b.write(" and the rest\x07ok");
  EXPECT_EQ(b.title(), "first half and the rest");
  EXPECT_EQ(b.screen_lines()[0], "ok                  ");
}

// Random output cut at random places: restoring at the cut and feeding both the rest gives the
// same terminal and the same replies. (No cursor restore before the cut, by ESC 8 or by leaving
// the alternate screen through 1049: libvterm brings back the saved cursor's visibility but not
// its origin mode, and the shadow the other way round, so such a terminal is already of two minds
// about both and a snapshot can keep only one of them. Nor a way back from the alternate screen:
// libvterm keeps one saved cursor for both screens and which screen saved last is not recorded.
// Left and right margins are left to the fixed cases: libvterm lets the cursor stand outside them
// in origin mode, where no cursor movement can put it again. Combining marks too: which glyph
// libvterm lets the next mark join is its own state.)
TEST(SnapshotRoundTrip, RandomStreamsCutAnywhere) {
  static const char* pieces[] = {
      "hello", "wide\xe4\xb8\xad", "\xc3\xa9", "\r\n", "\n", "\r", "\t", "\b", "\x1b[A", "\x1b[2B", "\x1b[5C", "\x1b[3D",
      "\x1b[H", "\x1b[3;5H", "\x1b[2J", "\x1b[K", "\x1b[1K", "\x1b[2L", "\x1b[M", "\x1b[3@", "\x1b[2P", "\x1b[S", "\x1b[T",
      "\x1b[1;31m", "\x1b[0m", "\x1b[7;4m", "\x1b[38;2;1;2;3m", "\x1b[48;5;200m", "\x1b[2m", "\x1b[58;5;9m",
      "\x1b[2;5r", "\x1b[r", "\x1b" "7", "\x1b[?1049h",
      "\x1b[?6h", "\x1b[?6l", "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l", "\x1b[?25l", "\x1b[?25h", "\x1b(0", "\x1b(B",
      "\x0e", "\x0f", "\x1bH", "\x1b[g", "\x1b[3g", "\x1b]8;;https://x/\x07", "\x1b]8;;\x07", "\x1b]2;t\x07",
      "\x1b[6n", "\x1b[?2004h", "\x1b[1 q", "\x1b[>3u", "\x1b[<u", "\x1b[?1000h", "\x1b[?1006h", "\x1bM", "\x1b" "D",
      "\x1b]4;1;#102030\x07", "0123456789abcdefghijklmnopqrstuvwxyz", "\x1b[1\"q", "\x1b[0\"q",
  };
  constexpr int kPieces = sizeof pieces / sizeof *pieces;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    std::mt19937_64 rng(seed);
    std::string stream;
    const int n = 40 + static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) stream += pieces[rng() % kPieces];
    const std::size_t cut = rng() % (stream.size() + 1);
    Emulator a = Emulator::create(static_cast<std::uint16_t>(8 + rng() % 30), static_cast<std::uint16_t>(3 + rng() % 10), 4096);
    a.write(std::string_view(stream).substr(0, cut));
    a.take_effects();
    Emulator b = round_trip(a, 4096);
    const std::string where = "seed " + std::to_string(seed) + " cut " + std::to_string(cut) + " " +
                              ::testing::PrintToString(stream.substr(cut > 30 ? cut - 30 : 0, 60));
    expect_same(a, b, where);
    a.write(std::string_view(stream).substr(cut));
    b.write(std::string_view(stream).substr(cut));
    a.write(kProbeNoRestore);
    b.write(kProbeNoRestore);
    EXPECT_EQ(a.effects().replies, b.effects().replies) << where;
    expect_same(a, b, where + " after the rest");
    if (::testing::Test::HasFailure()) break;
  }
}

// Modes saved with XTSAVE come back with XTRESTORE after a restore as they would have here.
TEST(SnapshotRoundTrip, SavedModesSurvive) {
  Emulator a = Emulator::create(20, 5);
  a.write("\x1b[?2004h\x1b[?1000h\x1b[?2004;1000s\x1b[?2004l\x1b[?1000l");
  Emulator b = round_trip(a);
  for (Emulator* e : {&a, &b}) {
    EXPECT_FALSE(e->mode(Mode::bracketed_paste));
    e->write("\x1b[?2004;1000r");
    EXPECT_TRUE(e->mode(Mode::bracketed_paste));
    EXPECT_TRUE(e->mode(Mode::mouse_normal));
    EXPECT_EQ(e->mouse_event(), MouseEvent::normal);
  }
}

TEST(SnapshotRoundTrip, RejectedBytesGiveNoEmulator) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string junk(rng() % 300, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    if (i % 2) junk.replace(0, std::min<std::size_t>(10, junk.size()), std::string("GHOSTSNP\x01\x00", 10).substr(0, std::min<std::size_t>(10, junk.size())));
    EXPECT_FALSE(restore(junk).has_value());
  }
  // A terminal too large for the cell bound is refused before anything is allocated for it.
  Snapshot big;
  big.header.cols = 4096;
  big.header.rows = 1025;
  big.header.tabstops.assign(4096, false);
  EXPECT_FALSE(restore(big).has_value());
}

TEST(SnapshotRoundTrip, HistoryLimitOfTheNewEmulatorApplies) {
  Emulator a = Emulator::create(30, 5, 1 << 20);
  for (int i = 0; i < 500; ++i) a.write("line " + std::to_string(i) + "\r\n");
  const std::size_t full = a.screen().history_size();
  auto bytes = save(a);
  ASSERT_TRUE(bytes.has_value());
  auto same = restore(*bytes, 1 << 20);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->screen().history_size(), full);
  auto small = restore(*bytes, 4096);
  ASSERT_TRUE(small.has_value());
  EXPECT_LT(small->screen().history_size(), full);
  EXPECT_GT(small->screen().history_size(), 0u);
  EXPECT_LE(small->screen().history_bytes(), 4096u);
  // The newest history is the part kept.
  EXPECT_EQ(small->history_text(1), a.history_text(1));
}

TEST(SnapshotRoundTrip, HistoryBeyondTheLimitIsStillChecked) {
  Emulator a = Emulator::create(30, 5, 1 << 20);
  for (int i = 0; i < 2000; ++i) a.write("line " + std::to_string(i) + " of a long enough history\r\n");
  auto bytes = save(a);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(restore(*bytes, 4096).has_value());
  // Damage the oldest history page, which a small limit never takes: the snapshot is refused all
  // the same.
  std::string bad = *bytes;
  bad[bad.size() - 10 - 20] ^= 0x01;
  EXPECT_FALSE(restore(bad, 4096).has_value());
  EXPECT_FALSE(restore(bad, 1 << 20).has_value());
}

}  // namespace
}  // namespace zc::vt::snapshot
