/*
 * Checks that a terminal's screen, written to disk as an emulator snapshot, reads back as the
 * plain text the emulator itself gives. The tests feed an Emulator, serialise it with save, store
 * the bytes under a numeric id with write_snapshot_file, and read them through saved_screen_text
 * or screen_text. Every such test has its own temporary state folder, and settings exist there
 * only once the test writes them. Damaged snapshots, unfinished escape sequences, history limits
 * and the mark that may follow a snapshot are covered too.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vt/emulator.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"
#include "runtime/saved_screen.hpp"

namespace zc::runtime {
namespace {

using vt::Emulator;
using vt::snapshot::save;

namespace fs = std::filesystem;

struct StateDir : test::TempDir {
  // Only names the path. Nothing creates the file, so a test can read once without settings, then
  // write them and read again.
  std::string config() const { return *this / "config.toml"; }
};

Emulator finished_terminal() {
  Emulator e = Emulator::create(30, 4);
  e.write("$ make\r\n\x1b[32mok\x1b[0m built 3 targets\r\n$ exit\r\n");
  return e;
}

TEST(SnapshotSavedScreen, PathIsBuiltFromTheId) {
  EXPECT_EQ(screen_snapshot_path("/state", 7), "/state/screens/t7.snap");
  EXPECT_EQ(screen_snapshot_path("/state", 10), "/state/screens/t10.snap");
}

TEST(SnapshotSavedScreen, FinishedTerminalReadsLikeTheLiveOne) {
  StateDir st;
  Emulator e = finished_terminal();
  ASSERT_TRUE(write_snapshot_file(st.path(), 7, *save(e)));
  struct stat sb {};
  ASSERT_EQ(::stat(screen_snapshot_path(st.path(), 7).c_str(), &sb), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: owner only, for the
  // file and for its folder.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((st.path() + "/screens").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(saved_screen_text(st.path(), st.config(), 7), e.plain_text());
  // With no live emulator, screen_text has to fall back to the file.
  EXPECT_EQ(screen_text(nullptr, st.path(), st.config(), 7), e.plain_text());
}

TEST(SnapshotSavedScreen, LiveEmulatorWinsOverItsFile) {
  StateDir st;
  Emulator old = finished_terminal();
  ASSERT_TRUE(write_snapshot_file(st.path(), 3, *save(old)));
  Emulator live = Emulator::create(30, 4);
  live.write("still running");
  EXPECT_EQ(screen_text(&live, st.path(), st.config(), 3), "still running");
}

TEST(SnapshotSavedScreen, MissingOrDamagedFilesGiveNothing) {
  StateDir st;
  EXPECT_FALSE(saved_screen_text(st.path(), st.config(), 4));
  const std::string good = *save(finished_terminal());
  ASSERT_TRUE(write_snapshot_file(st.path(), 4, good.substr(0, good.size() / 2)));
  EXPECT_FALSE(saved_screen_text(st.path(), st.config(), 4));
  std::string flipped = good;
  // One flipped bit keeps the length intact, so unlike the halved file above this one can only be
  // refused by its content.
  flipped[good.size() / 3] ^= 0x10;
  ASSERT_TRUE(write_snapshot_file(st.path(), 4, flipped));
  EXPECT_FALSE(saved_screen_text(st.path(), st.config(), 4));
  // An unreadable settings file still reads the screen, with the default history.
  std::ofstream(st.config()) << "history_mb = \"lots\"\n";
  ASSERT_TRUE(write_snapshot_file(st.path(), 4, good));
  EXPECT_TRUE(saved_screen_text(st.path(), st.config(), 4));
}

TEST(SnapshotSavedScreen, ProgramThatEndedMidSequence) {
  StateDir st;
  Emulator e = Emulator::create(30, 4);
  // The title sequence (ESC ] 2 ;) has no terminator, so its text is still pending when the
  // snapshot is taken and must not show up on the screen.
  e.write("last words\r\n\x1b]2;never fini");
  ASSERT_TRUE(write_snapshot_file(st.path(), 9, *save(e)));
  EXPECT_EQ(saved_screen_text(st.path(), st.config(), 9), "last words");
}

TEST(SnapshotSavedScreen, HistoryLimitComesFromTheSettings) {
  StateDir st;
  Emulator e = Emulator::create(20, 3, 1 << 20);
  for (int i = 0; i < 3000; ++i) e.write("history line " + std::to_string(i) + "\r\n");
  ASSERT_TRUE(write_snapshot_file(st.path(), 5, *save(e)));
  const auto full = saved_screen_text(st.path(), st.config(), 5);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, e.plain_text());
  // Only the settings change between the two reads of the same file, so the limit must be applied
  // while reading, not while saving.
  std::ofstream(st.config()) << "history_mb = 0.01\n";
  const auto small = saved_screen_text(st.path(), st.config(), 5);
  ASSERT_TRUE(small);
  EXPECT_LT(small->size(), full->size());
  // The shorter text has to be the tail of the full one: the oldest lines go, the newest stay.
  EXPECT_TRUE(full->ends_with(*small));
}

// A screen file carries where its screen stands in the program's output after the snapshot; the
// file still reads as the screen, with or without the mark being looked at.
TEST(SnapshotSavedScreen, AMarkFollowsTheSnapshotAndIsReadBack) {
  StateDir st;
  Emulator e = finished_terminal();
  const std::string plain = *save(e);
  // The last number is 2^64 - 1, the largest uint64_t, so the round trip covers the top of the
  // range.
  const ScreenMark mark{"0123456789abcdef0123456789abcdef", 4242, 18446744073709551615u};
  const std::string file = marked_snapshot(plain, mark);
  EXPECT_EQ(screen_mark(file), mark);
  EXPECT_EQ(snapshot_part(file), plain);
  ASSERT_TRUE(write_snapshot_file(st.path(), 7, file));
  EXPECT_EQ(saved_screen_text(st.path(), st.config(), 7), e.plain_text());
  // Readers that know nothing of the mark decode the file as the screen as well.
  auto whole = Emulator::from_snapshot(file);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->plain_text(), e.plain_text());

  // What is not a whole mark is no mark, and the file stays as it is.
  const std::string cut = file.substr(0, file.size() - 1);
  std::string long_length = file;
  // The file ends in a two-byte length, low byte first, and the eight bytes "zcmark01", so size -
  // 10 is the low length byte. The mark's text is 32 + 1 + 4 + 1 + 20 = 58 bytes, and this makes
  // it claim 255.
  long_length[long_length.size() - 10] = static_cast<char>(0xff);
  // The hand-made endings carry correct lengths, so their text alone is at fault: "h 12" (4 bytes)
  // has two fields instead of three, "h x 3" (5) has a word for a number, and 4294967296 (text of
  // 14, 0x0e) is 2^32, one more than 32 bits hold.
  const std::string unmarked[] = {
      plain,
      cut,
      long_length,
      marked_snapshot(plain, ScreenMark{"", 1, 2}),
      plain + "h 12" + std::string("\x04\x00", 2) + "zcmark01",
      plain + "h x 3" + std::string("\x05\x00", 2) + "zcmark01",
      plain + "h 4294967296 3" + std::string("\x0e\x00", 2) + "zcmark01",
  };
  for (const std::string& f : unmarked) {
    EXPECT_FALSE(screen_mark(f)) << f.size();
    EXPECT_EQ(snapshot_part(f), f);
  }
}

}  // namespace
}  // namespace zc::runtime
