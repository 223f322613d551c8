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
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((st.path() + "/screens").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(saved_screen_text(st.path(), st.config(), 7), e.plain_text());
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
  std::ofstream(st.config()) << "history_mb = 0.01\n";
  const auto small = saved_screen_text(st.path(), st.config(), 5);
  ASSERT_TRUE(small);
  EXPECT_LT(small->size(), full->size());
  EXPECT_TRUE(full->ends_with(*small));
}

}  // namespace
}  // namespace zc::runtime
