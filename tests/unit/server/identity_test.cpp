/*
 * Checks how a core gets its identity at start: load_identity reads core.json from the state
 * folder, compares the machine id recorded there with the current one, and then keeps the
 * identity, completes it or makes a new one. A change of machine also moves the terminals' files
 * into a folder named after the time passed in. Each test works in a temporary folder of its own
 * and compares both the returned value and the bytes left on disk. Expected files are mostly built
 * with identity_text, whose exact output the first test pins with literals.
 */
#include "server/identity.hpp"

#include <gtest/gtest.h>

#include "settings/paths.hpp"
#include "support/temp_dir.hpp"

namespace zc::server {
namespace {

// A fixed time, so that the folder for files put aside has a known name, forgotten-1700000000123.
constexpr uint64_t kNow = 1700000000123;

// Checks the shape only: 32 lower-case hex digits. The short ids used in stored files, such as
// "aa", can't pass for new ones.
bool is_new_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string stored(const std::string& id, const std::string& name,
                   const std::optional<std::string>& machine) {
  return identity_text({id, name}, machine);
}

// The keys are not in byte order: `machine_id` comes after `name`. With no machine id the key is
// left out instead of written as null, and no newline ends the text.
TEST(CoreIdentity, TheFileIsOneKeyPerLineInItsOwnOrder) {
  EXPECT_EQ(identity_text({"ab", "desk"}, "m1"),
            "{\n  \"id\": \"ab\",\n  \"name\": \"desk\",\n  \"machine_id\": \"m1\"\n}");
  EXPECT_EQ(identity_text({"ab", "de\"sk"}, std::nullopt),
            "{\n  \"id\": \"ab\",\n  \"name\": \"de\\\"sk\"\n}");
}

TEST(CoreIdentity, WhatEachStoredFileGivesOnThisMachine) {
  const std::string name = settings::paths::default_core_name();
  // A new identity is made when the file is missing, holds only null or names another machine.
  // Otherwise the id stays, and the file is rewritten only to add a machine id that it lacks,
  // which is also when unknown keys are lost.
  struct Case {
    const char* what;
    std::optional<std::string> file;     // core.json before; none: missing
    std::optional<std::string> machine;  // the current machine id
    bool fresh;                          // a new id and the default name
    std::optional<std::string> after;    // core.json after, when not fresh
  } cases[] = {
      {"missing", std::nullopt, "m1", true, {}},
      {"missing, no machine id", std::nullopt, std::nullopt, true, {}},
      {"null", "null", "m1", true, {}},
      {"null among blanks", " \n null \t\n", "m1", true, {}},
      {"same machine", stored("aa", "box", "m1"), "m1", false, stored("aa", "box", "m1")},
      {"machine unreadable", stored("aa", "box", "m1"), std::nullopt, false, stored("aa", "box", "m1")},
      {"no machine recorded yet", stored("aa", "box", std::nullopt), "m1", false, stored("aa", "box", "m1")},
      {"none recorded, none now", stored("aa", "box", std::nullopt), std::nullopt, false,
       stored("aa", "box", std::nullopt)},
      {"recorded as null", R"({"id":"aa","name":"box","machine_id":null})", "m1", false,
       stored("aa", "box", "m1")},
      {"extra keys kept until written", R"({"zz":1,"id":"aa","name":"box","machine_id":"m1"})", "m1", false,
       R"({"zz":1,"id":"aa","name":"box","machine_id":"m1"})"},
      {"extra keys lost when written", R"({"zz":1,"id":"aa","name":"box"})", "m1", false,
       stored("aa", "box", "m1")},
      {"another machine", stored("aa", "box", "m0"), "m1", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zc::test::TempDir dir;
    if (c.file) dir.write("core.json", *c.file);
    testing::internal::CaptureStderr();
    auto r = load_identity(dir.path(), c.machine, kNow);
    // Ends the capture before any assertion can leave the loop body, since gtest allows one stderr
    // capture at a time. The text is dropped here; AnotherMachinesStateIsPutAsideNeverDeleted
    // checks it.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    if (c.fresh) {
      EXPECT_TRUE(is_new_id(r->id)) << r->id;
      EXPECT_NE(r->id, "aa");
      EXPECT_EQ(r->name, name);
      // What was returned must also be what was saved, or the next start would come up with a
      // different id.
      EXPECT_EQ(dir.read("core.json"), identity_text(*r, c.machine));
    } else {
      EXPECT_EQ(*r, (CoreInfo{"aa", "box"}));
      EXPECT_EQ(dir.read("core.json"), *c.after);
    }
  }
}

TEST(CoreIdentity, AFileThatIsNoIdentityStopsTheStartAndStays) {
  // The column counts bytes up to where the parser stopped. `{"name":"box"}` is 14 bytes long, so
  // the missing field is noticed at column 14, while the second `id` is refused where that key
  // ends, at column 28.
  struct Case {
    std::string file;
    std::string error;  // after "{path}: "
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"name":"box"})", "missing field `id` at line 1 column 14"},
      {R"({"id":"aa"})", "missing field `name` at line 1 column 11"},
      {R"({"id":"aa","name":"box","id":"bb"})", "duplicate field `id` at line 1 column 28"},
      {R"({"id":"aa","name":"box","machine_id":"m","machine_id":"m"})", "duplicate field `machine_id`"},
      {"[]", "invalid length 0"},
      {"7", "invalid type: integer `7`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    zc::test::TempDir dir;
    dir.write("core.json", c.file);
    auto r = load_identity(dir.path(), "m1", kNow);
    ASSERT_FALSE(r);
    const std::string prefix = dir / "core.json: ";
    EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix);
    // Searched for anywhere in the message, so a case may give just part of it, as the ones
    // without a position do.
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    // A refused file is left as it was, not replaced by a new identity.
    EXPECT_EQ(dir.read("core.json"), c.file);
  }
}

// The first start finds no file and makes an id; the second can only return the same one by
// reading what the first saved.
TEST(CoreIdentity, TwoStartsOnOneMachineKeepTheId) {
  zc::test::TempDir dir;
  auto first = load_identity(dir.path(), "m1", kNow);
  auto second = load_identity(dir.path(), "m1", kNow);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

TEST(CoreIdentity, AnotherMachinesStateIsPutAsideNeverDeleted) {
  zc::test::TempDir dir;
  dir.write("core.json", stored("aa", "box", "m0"));
  dir.write("terminals.json", "T");
  dir.write("screens/t1.snap", "S");
  dir.write("files/t1/a", "F");
  dir.write("docs.json", "D");
  dir.write("machines.json", "M");
  dir.write("core.lock", "L");
  // peers.json and execs are missing: that stops nothing.
  testing::internal::CaptureStderr();
  auto r = load_identity(dir.path(), "m1", kNow);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(err, "core: this disk came from another machine: a new identity, its terminals forgotten\n");
  EXPECT_TRUE(is_new_id(r->id));
  EXPECT_EQ(dir.read("core.json"), identity_text(*r, "m1"));

  const std::string aside = "forgotten-" + std::to_string(kNow);
  EXPECT_EQ(dir.listing(), "core.json core.lock docs.json " + aside + " machines.json");
  // Only the terminals' own state moves. Documents, machines and the lock file stay in place, and
  // core.json is rewritten, not moved.
  EXPECT_EQ(dir.listing(aside), "files screens terminals.json");
  EXPECT_EQ(dir.read(aside + "/terminals.json"), "T");
  EXPECT_EQ(dir.read(aside + "/screens/t1.snap"), "S");
  EXPECT_EQ(dir.read(aside + "/files/t1/a"), "F");
  EXPECT_EQ(dir.read("docs.json"), "D");

  // The next start finds the new machine recorded and keeps everything.
  auto again = load_identity(dir.path(), "m1", kNow + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

// The folder is made only when there is something to put in it, though the change of machine is
// still reported on stderr.
TEST(CoreIdentity, NothingToPutAsideMakesNoFolder) {
  zc::test::TempDir dir;
  dir.write("core.json", stored("aa", "box", "m0"));
  testing::internal::CaptureStderr();
  auto r = load_identity(dir.path(), "m1", kNow);
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  ASSERT_TRUE(r);
  EXPECT_EQ(dir.listing(), "core.json");
}

TEST(CoreIdentity, AFailedMoveStopsTheStartAndKeepsTheOldIdentity) {
  zc::test::TempDir dir;
  const std::string old = stored("aa", "box", "m0");
  dir.write("core.json", old);
  dir.write("terminals.json", "T");
  // A file where the forgotten folder must go.
  dir.write("forgotten-" + std::to_string(kNow), "in the way");
  testing::internal::CaptureStderr();
  auto r = load_identity(dir.path(), "m1", kNow);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(err, std::string(kAnotherMachineLine));
  EXPECT_EQ(r.error().message.rfind("forgetting the copied terminals.json: ", 0), 0u) << r.error().message;
  // The old identity must survive a failed move. As core.json still names m0, the next start on m1
  // sees another machine again and retries; had the new identity been saved first, the copied
  // terminals would pass as its own.
  EXPECT_EQ(dir.read("core.json"), old);
  EXPECT_EQ(dir.read("terminals.json"), "T");
}

// systemd puts the word "uninitialized" in the machine id file during early boot. Taken as a real
// id it would differ from the recorded m0, and the core would forget its terminals.
TEST(CoreIdentity, AnEarlyBootMachineIdCountsAsNone) {
  EXPECT_EQ(usable_machine_id("uninitialized"), std::nullopt);
  EXPECT_EQ(usable_machine_id(std::nullopt), std::nullopt);
  EXPECT_EQ(usable_machine_id("3d1219c7c4c5404aaa1f6d2a48adfda4"), "3d1219c7c4c5404aaa1f6d2a48adfda4");

  // So a start whose machine id is not known yet keeps the stored identity untouched.
  zc::test::TempDir dir;
  const std::string before = stored("aa", "box", "m0");
  dir.write("core.json", before);
  auto r = load_identity(dir.path(), usable_machine_id("uninitialized"), kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "aa");
  EXPECT_EQ(dir.read("core.json"), before);
}

}  // namespace
}  // namespace zc::server
