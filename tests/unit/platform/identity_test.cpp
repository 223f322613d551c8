/*
 * Checks random ids and bytes, the machine id taken from a list of files, SHA-256 digests, and the
 * host and user of the running process. Random output is judged by shape and by statistics with
 * wide margins, the rest by known values.
 */
#include "platform/identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "support/temp_dir.hpp"

namespace zc::platform {
namespace {

TEST(Identity, RandomHexShapeAndDistinctness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string h = random_hex();
    // Two hex digits a byte, so 32 digits stand for 16 bytes.
    ASSERT_EQ(h.size(), 32u);
    for (char c : h) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
    seen.insert(h);
  }
  // The set swallows duplicates, so a single repeat would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
  // Every hex digit turns up somewhere: the bytes are not stuck in one half of the range.
  std::set<char> digits;
  for (const auto& h : seen) digits.insert(h.begin(), h.end());
  // 200 ids of 32 digits give 6400 draws, so a digit missing by chance is practically impossible.
  EXPECT_EQ(digits.size(), 16u);
}

TEST(Identity, RandomBytesFillTheWholeBuffer) {
  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  // A buffer left mostly zero would show a short fill.
  size_t zeros = 0;
  for (uint8_t x : a) zeros += x == 0;
  // Random bytes give about 4096 / 256 = 16 zeros; 100 leaves ample room for chance.
  EXPECT_LT(zeros, 100u);
}

// The first file with something besides blanks wins, and with none the result is empty. An invalid
// byte such as 0xff becomes U+FFFD, the bytes EF BF BD.
TEST(Identity, MachineIdFromFiles) {
  struct Case {
    const char* what;
    const char* first;   // nullptr: missing
    const char* second;  // nullptr: missing
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"first file", "0123456789abcdef0123456789abcdef\n", "other\n",
       "0123456789abcdef0123456789abcdef"},
      {"blanks and CR trimmed", "  \tabc123\r\n", nullptr, "abc123"},
      {"first missing", nullptr, "dbus-id\n", "dbus-id"},
      {"first empty", "", "dbus-id", "dbus-id"},
      {"first only blanks", " \n\n", "dbus-id", "dbus-id"},
      {"both missing", nullptr, nullptr, std::nullopt},
      {"both empty", "\n", "", std::nullopt},
      {"not UTF-8", "ab\xff\n", nullptr, "ab\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    zc::test::TempDir dir;
    if (c.first) dir.write("machine-id", c.first);
    if (c.second) dir.write("dbus/machine-id", c.second);
    const std::string files[] = {dir / "machine-id", dir / "dbus/machine-id"};
    EXPECT_EQ(machine_id_from(files), c.want) << c.what;
  }
  zc::test::TempDir dir;
  // A folder in the first file's place cannot be read and is passed over like a missing file.
  std::filesystem::create_directories(dir / "machine-id");
  dir.write("second", "x");
  const std::string files[] = {dir / "machine-id", dir / "second"};
  EXPECT_EQ(machine_id_from(files), "x");
}

// A million bytes fill exactly 15625 blocks of 64, so the padding needs a block of its own.
TEST(Identity, Sha256KnownValues) {
  struct Case {
    std::string in;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.in), c.hex);
    EXPECT_EQ(to_hex(sha256(c.in)), c.hex);
  }
}

TEST(Identity, HostAndUser) {
  EXPECT_FALSE(host_name().empty());
  User u = current_user();
  EXPECT_EQ(u.uid, ::geteuid());
  EXPECT_FALSE(u.name.empty());
  // The home may be empty; the check avoids calling front() on an empty string, and otherwise
  // wants an absolute path.
  EXPECT_EQ(u.home.empty() ? '/' : u.home.front(), '/');
}

}  // namespace
}  // namespace zc::platform
