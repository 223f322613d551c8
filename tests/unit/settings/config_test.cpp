/*
 * Turns small TOML texts into Config values and checks what comes out, through load, the two
 * accessors and the Cache. Each test writes into a temporary folder of its own and loads by path,
 * so the user's real settings play no part. A missing file loads as all unset, a broken one gives
 * an error from load, and the accessors answer both with their defaults. The Cache tests pass in a
 * clock, because a file's stamp is relied on only once its last change is old enough, and they
 * tell a cached answer from a real read by reads().
 */
#include "settings/config.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>

#include "support/temp_dir.hpp"

namespace zc::settings::config {
namespace {

// Whole Config values are compared, so a key picked up by mistake fails as much as one that is
// lost. The upper-case WAIT_TIMEOUT and the notes inside [templates] hold strings: matching them
// to the known keys would give a type error.
TEST(Config, LoadsKnownKeys) {
  zc::test::TempDir dir;
  struct Case {
    const char* what;
    const char* text;
    Config want;
  };
  Config all;
  all.shell = std::vector<std::string>{"bash", "-l"};
  all.detach_key = "ctrl+]";
  all.wait_timeout = 30.0;
  all.notes = false;
  all.notes_quiet = 1.5;
  all.headless = "100x40";
  all.history_mb = 0.5;
  all.socket = "/s/x.sock";
  all.machine_timeout = 12.0;
  Config integer_timeout;
  integer_timeout.wait_timeout = 30.0;
  Config empty_shell;
  empty_shell.shell = std::vector<std::string>{};
  Config odd_values;  // values are checked by their users, not here
  odd_values.detach_key = "not a chord";
  odd_values.headless = "big";
  const Case cases[] = {
      {"empty file", "", Config{}},
      {"every key",
       "shell = [\"bash\", \"-l\"]\ndetach_key = \"ctrl+]\"\nwait_timeout = 30\nnotes = false\n"
       "notes_quiet = 1.5\nheadless = \"100x40\"\nhistory_mb = 0.5\nsocket = \"/s/x.sock\"\n"
       "machine_timeout = 12\n",
       all},
      {"integer seconds", "wait_timeout = 30\n", integer_timeout},
      {"float seconds", "wait_timeout = 30.0\n", integer_timeout},
      {"unknown keys and tables are ignored",
       "colour = 3\nwait_timeout = 30\nWAIT_TIMEOUT = \"x\"\n[templates]\nnotes = \"no\"\n"
       "[[machines]]\nname = 1\n",
       integer_timeout},
      {"empty shell loads", "shell = []\n", empty_shell},
      {"odd values load", "detach_key = \"not a chord\"\nheadless = \"big\"\n", odd_values},
  };
  for (const auto& c : cases) {
    dir.write("config.toml", c.text);
    auto got = load(dir / "config.toml");
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// NaN does not equal itself, so a comparison of whole Configs would fail here and the fields are
// tested one by one.
TEST(Config, NonFiniteNumbersLoadUnchanged) {
  zc::test::TempDir dir;
  dir.write("config.toml", "wait_timeout = inf\nnotes_quiet = nan\nmachine_timeout = -inf\n");
  auto got = load(dir / "config.toml");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::isinf(*got->wait_timeout) && *got->wait_timeout > 0);
  EXPECT_TRUE(std::isnan(*got->notes_quiet));
  EXPECT_TRUE(std::isinf(*got->machine_timeout) && *got->machine_timeout < 0);
}

TEST(Config, MissingFileOrFolderMeansUnset) {
  zc::test::TempDir dir;
  // The second path lacks its parent folders too, which must count as no file and not as a read
  // error. The default history is 5 * 1048576 = 5242880 bytes.
  for (std::string path : {dir / "config.toml", dir / "no/such/folder/config.toml"}) {
    auto got = load(path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, Config{});
    EXPECT_TRUE(notes_enabled(path));
    EXPECT_EQ(history_bytes(path), 5242880u);
  }
}

TEST(Config, BadFilesAreConfigErrors) {
  zc::test::TempDir dir;
  struct Case {
    const char* what;
    std::string text;
    std::string fault;  // expected to appear after "<path>: "
  };
  // With two wrongly typed keys the one first in the file is named, and for a key given twice it
  // is the second line. A headless size is checked at load, though a text that is no size at all
  // loads: 4096 * 1025 = 4198400 is over the bound of 4194304, and the far larger numbers must not
  // wrap round to a small product.
  const Case cases[] = {
      {"syntax fault", "wait_timeout = \n", "line 1"},
      {"string for a boolean", "notes = \"false\"\n", "invalid type for `notes`: found a string, expected a boolean at line 1"},
      {"boolean for a number", "history_mb = true\n", "invalid type for `history_mb`: found a boolean, expected a number"},
      {"number for a string", "socket = 3\n", "invalid type for `socket`: found an integer, expected a string"},
      {"string for the shell list", "shell = \"bash\"\n", "invalid type for `shell`: found a string, expected an array"},
      {"number inside the shell list", "shell = [\"bash\", 1]\n", "found an integer, expected a string in the array"},
      {"table for a known key", "[headless]\ncols = 1\n", "invalid type for `headless`: found a table"},
      {"key given twice", "notes = true\nnotes = false\n", "line 2"},
      {"first bad key in file order", "wait_timeout = \"x\"\nnotes = \"y\"\n", "`wait_timeout`"},
      {"not UTF-8", "detach_key = \"\xff\"\n", "stream did not contain valid UTF-8"},
      {"headless too large", "headless = \"4096x1025\"\n",
       "headless size 4096x1025 is too large: at most 4194304 cells"},
      {"headless far too large", "headless = \"99999999999999999999x99999999999999999999\"\n", "is too large"},
  };
  for (const auto& c : cases) {
    dir.write("config.toml", c.text);
    auto got = load(dir / "config.toml");
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind, "config") << c.what;
    EXPECT_EQ(got.error().code, -32000);
    EXPECT_EQ(got.error().hint, "fix ~/.config/zorvan-core/config.toml");
    const std::string prefix = dir / "config.toml" + ": ";
    EXPECT_EQ(got.error().message.rfind(prefix, 0), 0u) << got.error().message;
    // The search starts behind the prefix, so that a folder name in the path cannot match the
    // fault by chance.
    EXPECT_NE(got.error().message.find(c.fault, prefix.size()), std::string::npos)
        << c.what << ": " << got.error().message;
    // The accessors treat a broken file as unset.
    EXPECT_TRUE(notes_enabled(dir / "config.toml"));
    EXPECT_EQ(history_bytes(dir / "config.toml"), 5242880u);
  }
}

// 4096 * 1024 = 4194304 is exactly the bound, so the bound itself is allowed.
TEST(Config, HeadlessAtTheCellBoundLoads) {
  zc::test::TempDir dir;
  dir.write("config.toml", "headless = \"4096x1024\"\n");
  auto got = load(dir / "config.toml");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->headless, "4096x1024");
}

// The path exists, so this must not pass for a missing file; 21 is the number of EISDIR on Linux.
TEST(Config, FolderInPlaceOfTheFileIsAnError) {
  zc::test::TempDir dir;
  std::filesystem::create_directories(dir / "config.toml");
  auto got = load(dir / "config.toml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, "config");
  EXPECT_EQ(got.error().message, dir / "config.toml" + ": Is a directory (os error 21)");
}

// Megabytes become bytes by a factor of 1048576, with the fraction dropped and the result held
// within uint64_t: 0.5 gives 524288, 0.0000001 gives about 0.1 and so 0, -2 gives 0 and 1e30 the
// largest value. Casting an out-of-range double or a NaN to an integer is undefined in C++, so
// these cases need handling before any cast.
TEST(Config, Accessors) {
  zc::test::TempDir dir;
  struct Case {
    const char* text;
    bool notes;
    uint64_t history;
  };
  const Case cases[] = {
      {"notes = false\n", false, 5242880},
      {"notes = true\nhistory_mb = 1\n", true, 1048576},
      {"history_mb = 0.5\n", true, 524288},
      {"history_mb = -2\n", true, 0},
      {"history_mb = 1e30\n", true, 18446744073709551615u},
      {"history_mb = nan\n", true, 0},
      {"history_mb = inf\n", true, 18446744073709551615u},
      {"history_mb = 0.0000001\n", true, 0},
  };
  for (const auto& c : cases) {
    dir.write("config.toml", c.text);
    EXPECT_EQ(notes_enabled(dir / "config.toml"), c.notes) << c.text;
    EXPECT_EQ(history_bytes(dir / "config.toml"), c.history) << c.text;
  }
}

TEST(Config, EveryLoadReadsTheFileAnew) {
  zc::test::TempDir dir;
  dir.write("config.toml", "notes = true\n");
  EXPECT_TRUE(notes_enabled(dir / "config.toml"));
  dir.write("config.toml", "notes = false\n");
  EXPECT_FALSE(notes_enabled(dir / "config.toml"));
}

// A clock far past every file's change, so that every stamp counts as settled.
int64_t far_future() { return platform::wall_clock_ns() + INT64_C(3600) * 1000000000; }

TEST(ConfigCache, AnUnchangedFileIsReadOnce) {
  zc::test::TempDir dir;
  dir.write("config.toml", "wait_timeout = 30\nnotes = false\n");
  Cache cache(far_future);
  for (int i = 0; i < 3; ++i) {
    auto got = cache.load(dir / "config.toml");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->wait_timeout, 30.0);
    EXPECT_EQ(got->notes, false);
  }
  EXPECT_EQ(cache.reads(), 1u);
  // A broken file is kept as broken just the same.
  dir.write("config.toml", "notes = \"no\"\n");
  // The rewrite costs one more read, and its error is then kept for the second load, which brings
  // the count to 2.
  for (int i = 0; i < 2; ++i) {
    auto got = cache.load(dir / "config.toml");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, "config");
  }
  EXPECT_EQ(cache.reads(), 2u);
}

TEST(ConfigCache, EveryChangeOfTheFileIsSeen) {
  zc::test::TempDir dir;
  const std::string path = dir / "config.toml";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<double> want;  // wait_timeout; nullopt: unset
    bool loads = true;
  };
  // Sets the modification time to one fixed second and leaves the access time alone through
  // UTIME_OMIT. The inode's change time still moves, since utimensat cannot set it, and that is
  // what gives the rewrite away. A failed ASSERT here leaves the lambda, not the test.
  auto set_mtime_back = [&] {
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // The steps build on each other, so their order matters. The texts for 100, 200 and 300 are
  // equally long, and the last two also end with the same modification time: neither size nor that
  // time can tell them apart, just the inode or its change time.
  const Step steps[] = {
      {"first", [&] { dir.write("config.toml", "wait_timeout = 10\n"); }, 10.0},
      {"longer", [&] { dir.write("config.toml", "wait_timeout = 100\n"); }, 100.0},
      {"same size, modification time put back",
       [&] {
         dir.write("config.toml", "wait_timeout = 200\n");
         set_mtime_back();
       },
       200.0},
      {"replaced by a rename, same size",
       [&] {
         dir.write("next.toml", "wait_timeout = 300\n");
         std::filesystem::rename(dir / "next.toml", path);
         set_mtime_back();
       },
       300.0},
      {"removed", [&] { std::filesystem::remove(path); }, std::nullopt},
      {"back", [&] { dir.write("config.toml", "wait_timeout = 400\n"); }, 400.0},
      {"broken", [&] { dir.write("config.toml", "wait_timeout = \"x\"\n"); }, std::nullopt, false},
      {"mended", [&] { dir.write("config.toml", "wait_timeout = 500\n"); }, 500.0},
  };
  Cache cache(far_future);
  for (const Step& step : steps) {
    step.change();
    for (int i = 0; i < 2; ++i) {
      auto got = cache.load(path);
      ASSERT_EQ(got.has_value(), step.loads) << step.what;
      if (got) {
        EXPECT_EQ(got->wait_timeout, step.want) << step.what;
      }
    }
  }
}

TEST(ConfigCache, AFileChangedWithinTheClockTickIsReadAtEveryLoad) {
  zc::test::TempDir dir;
  dir.write("config.toml", "history_mb = 1\n");
  // The clock at the file's own change: a same-size rewrite in the same tick would keep every stamp.
  const auto changed = platform::file_version(dir / "config.toml");
  ASSERT_TRUE(changed.has_value());
  // The clock stands still at half of kFreshNs after the change, inside the span in which a stamp
  // is not yet relied on. None of the three loads may therefore be answered from the cache, and
  // reads() ends at 3.
  Cache cache([&] { return changed->changed_ns + Cache::kFreshNs / 2; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(history_bytes_of(*cache.load(dir / "config.toml")), 1048576u);
  EXPECT_EQ(cache.reads(), 3u);
}

}  // namespace
}  // namespace zc::settings::config
