// file.write and the write-back both methods share: the data's checks before the file system is
// touched, links followed with the target reported, modes and owners kept, new files 0666 and
// folders 0777 less the umask, and nothing left behind by a failed replacement.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/file_ops.hpp"
#include "unit/tools/files_fixture.hpp"

namespace zc::tools::files::test {
namespace {

using Write = FilesTest;

// The process's umask for one test, put back after it.
struct UmaskFor {
  mode_t old;
  explicit UmaskFor(mode_t mask) : old(::umask(mask)) {}
  ~UmaskFor() { ::umask(old); }
  UmaskFor(const UmaskFor&) = delete;
  UmaskFor& operator=(const UmaskFor&) = delete;
};

TEST_F(Write, ANewFileAndItsMissingFoldersTakeTheUmaskAsAnEditorsWould) {
  struct Case {
    mode_t mask;
    unsigned file, folder;
  } cases[] = {{022, 0644, 0755}, {027, 0640, 0750}, {077, 0600, 0700}, {0, 0666, 0777}, {0237, 0440, 0540}};
  for (const auto& c : cases) {
    const std::string top = "m" + std::to_string(c.mask);
    UmaskFor mask(c.mask);
    auto r = write_at(at(top + "/b/new.txt"), "hello\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->path, at(top + "/b/new.txt"));
    EXPECT_EQ(r->bytes.value, 6u);
    EXPECT_EQ(dir.read(top + "/b/new.txt"), "hello\n");
    EXPECT_EQ(dir.mode(top + "/b/new.txt"), c.file) << std::oct << c.mask;
    EXPECT_EQ(dir.mode(top), c.folder) << std::oct << c.mask;
    EXPECT_EQ(dir.mode(top + "/b"), c.folder) << std::oct << c.mask;
    EXPECT_EQ(dir.listing(top + "/b"), "new.txt");
  }
}

TEST_F(Write, AnExistingFileKeepsItsModeWhateverTheUmask) {
  UmaskFor mask(0);
  struct Case {
    std::string name;
    unsigned mode;
  } cases[] = {{"private", 0600}, {"shared", 0644}, {"script", 0750}};
  for (const auto& c : cases) {
    dir.write(c.name, "old");
    ASSERT_EQ(::chmod(at(c.name).c_str(), c.mode), 0);
    auto r = write_at(at(c.name), "new");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(dir.mode(c.name), c.mode) << c.name;
    auto e = edit_at(at(c.name), {api::Edit{"new", "newer"}});
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(dir.read(c.name), "newer");
    EXPECT_EQ(dir.mode(c.name), c.mode) << c.name;
  }
}

TEST_F(Write, AnExistingFileKeepsItsModeAndOwner) {
  dir.write("run.sh", "old");
  ASSERT_EQ(::chmod(at("run.sh").c_str(), 0755), 0);
  // Only a privileged test run can give the file away; as root the owner must survive the swap.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(at("run.sh").c_str(), 12345, 23456), 0);
  }
  auto r = write_at(at("run.sh"), "#!/bin/sh\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(dir.read("run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(dir.mode("run.sh"), 0755u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(at("run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }
  EXPECT_EQ(dir.listing(), "run.sh");
}

TEST_F(Write, LinksAreFollowedAndTheTargetReported) {
  std::filesystem::create_directory(at("real"));
  dir.write("real/target.txt", "old");
  ASSERT_EQ(::chmod(at("real/target.txt").c_str(), 0644), 0);
  link("real/target.txt", "relative");         // taken from the link's folder
  link(at("relative"), "absolute");            // a chain: absolute -> relative -> real/target.txt
  link("missing/new.txt", "dangling");         // its target does not exist yet
  struct Case {
    std::string path;
    std::string written;
  } cases[] = {
      {at("relative"), at("real/target.txt")},
      {at("absolute"), at("real/target.txt")},
      {at("dangling"), at("missing/new.txt")},
  };
  for (const auto& c : cases) {
    auto r = write_at(c.path, "new " + c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message;
    EXPECT_EQ(r->path, c.written);
    EXPECT_EQ(zc::test::read_file(c.written), "new " + c.path);
  }
  EXPECT_TRUE(is_link("relative"));
  EXPECT_TRUE(is_link("absolute"));
  EXPECT_TRUE(is_link("dangling"));
  EXPECT_EQ(dir.mode("real/target.txt"), 0644u);
  EXPECT_EQ(dir.listing("real"), "target.txt");
}

TEST_F(Write, AChainLongerThanFortyLinksStopsAtTheFortiethTarget) {
  // l0 -> l1 -> ... -> l41: the write lands on l40, which is replaced by a file.
  for (int i = 0; i <= 40; ++i) link("l" + std::to_string(i + 1), "l" + std::to_string(i));
  auto r = write_at(at("l0"), "x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, at("l40"));
  EXPECT_FALSE(is_link("l40"));
  EXPECT_TRUE(is_link("l39"));
  EXPECT_FALSE(dir.exists("l41"));
}

TEST_F(Write, TheDataIsCheckedBeforeTheFileSystem) {
  struct Case {
    std::string data;
    std::optional<std::string> written;  // none: refused with "data is not base64"
  } cases[] = {
      {"aGk=", "hi"}, {"aGk", "hi"}, {"aGk==", "hi"}, {"", ""},
      {"aG k=", std::nullopt}, {"aGk\n", std::nullopt}, {"a-k_", std::nullopt}, {"aG=k", std::nullopt},
  };
  for (const auto& c : cases) {
    WriteJob job;
    job.params.at.path = at(c.written ? "new/f.bin" : "refused/f.bin");
    job.params.data = c.data;
    auto r = write(job);
    if (!c.written) {
      ASSERT_FALSE(r) << c.data;
      EXPECT_EQ(r.error(), bad("data is not base64")) << c.data;
      EXPECT_FALSE(dir.exists("refused")) << c.data;
      continue;
    }
    ASSERT_TRUE(r) << c.data << ": " << r.error().message;
    EXPECT_EQ(dir.read("new/f.bin"), *c.written);
    EXPECT_EQ(r->bytes.value, c.written->size());
  }
}

TEST_F(Write, EightMiBIsTheMost) {
  auto r = write_at(at("exact"), std::string(kWriteLimit, 'z'));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->bytes.value, kWriteLimit);
  auto over = write_at(at("over"), std::string(kWriteLimit + 1, 'z'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), bad("at most 8 MB per write"));
  EXPECT_FALSE(dir.exists("over"));
}

TEST_F(Write, FailuresNameTheFailingPathAndLeaveNothingBehind) {
  dir.write("file", "f");
  std::filesystem::create_directories(at("folder/inner"));
  struct Case {
    std::string path;
    RpcError error;
    std::string listing;  // of the test folder afterwards
  } cases[] = {
      {"/", bad("a file, not a folder"), "file folder"},
      {"//", bad("a file, not a folder"), "file folder"},
      {at("file/sub/x"), app("io", at("file/sub") + ": Not a directory (os error 20)", ""), "file folder"},
      {at("folder"), bad(at("folder") + " is not a regular file"), "file folder"},
  };
  for (const auto& c : cases) {
    auto r = write_at(c.path, "data");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
    EXPECT_EQ(dir.listing(), c.listing) << c.path;
    EXPECT_EQ(dir.listing("folder"), "inner") << c.path;
  }
  EXPECT_EQ(dir.read("file"), "f");
}

// A target that is there and is not a regular file (links followed) is refused as reads refuse
// it, before anything is made: a FIFO, a device or a folder is never replaced by a file.
TEST_F(Write, AnExistingTargetThatIsNoRegularFileIsRefusedBeforeAnythingIsMade) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(at("folder"));
  // A device of the test's own (the null device's numbers) where one may be made, so a fault here
  // cannot cost the machine its /dev/null; elsewhere the real one, which this user cannot replace.
  const bool own_device = ::mknod(at("device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const std::string device = own_device ? at("device") : "/dev/null";
  link(device, "to-device");
  link("fifo", "to-fifo");
  link(at("to-fifo"), "chain");
  dir.write("plain", "old");
  link("plain", "to-plain");
  const std::string before = dir.listing();
  struct Case {
    std::string path;
    std::string refused;
  } cases[] = {
      {at("fifo"), at("fifo")},     {at("to-fifo"), at("fifo")}, {at("chain"), at("fifo")},
      {at("folder"), at("folder")}, {at("to-device"), device},   {at("folder/"), at("folder/")},
  };
  for (const auto& c : cases) {
    auto r = write_at(c.path, "data");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), bad(c.refused + " is not a regular file")) << c.path;
    EXPECT_EQ(dir.listing(), before) << c.path;
    EXPECT_EQ(dir.listing("folder"), "") << c.path;
  }
  // Edits read first, and refuse the same.
  auto edited = edit_at(at("to-device"), {{"a", "b"}});
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), bad(at("to-device") + " is not a regular file"));
  // The replacement itself refuses them too, whoever calls it, and leaves no temporary file.
  for (const std::string& target : {at("fifo"), device, at("to-device"), at("folder")}) {
    auto direct = platform::replace_file(target, at(".direct.zc"), "x");
    ASSERT_FALSE(direct) << target;
    EXPECT_EQ(direct.error().err, target == at("folder") ? EISDIR : EINVAL) << target;
    EXPECT_EQ(dir.listing(), before) << target;
  }

  struct stat st;
  ASSERT_EQ(::stat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(::lstat(at("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(is_link("to-device"));
  EXPECT_TRUE(is_link("to-fifo"));

  // A link to a regular file still writes through it.
  auto through = write_at(at("to-plain"), "new");
  ASSERT_TRUE(through) << through.error().message;
  EXPECT_EQ(through->path, at("plain"));
  EXPECT_EQ(dir.read("plain"), "new");
  EXPECT_TRUE(is_link("to-plain"));
}

// A write the file system cuts short: the file-size limit makes it fail part way, as a full disk
// would.
struct ShortWrites : FilesTest {
  struct rlimit saved {};
  void SetUp() override {
    ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_DFL);
  }
};

TEST_F(ShortWrites, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
  dir.write("keep.txt", "old");
  auto r = write_at(at("keep.txt"), std::string(5000, 'n'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), app("io", at("keep.txt") + ": File too large (os error 27)", ""));
  EXPECT_EQ(dir.read("keep.txt"), "old");
  EXPECT_EQ(dir.listing(), "keep.txt");
}

TEST_F(ShortWrites, AFailedNewFileIsRemoved) {
  auto r = platform::write_new_file(at("partial"), std::string(5000, 'n'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == std::errc::file_too_large);
  EXPECT_FALSE(dir.exists("partial"));
}

TEST_F(Write, ATemporaryFileIsNeverWrittenThroughALink) {
  // Whoever plants a link at the temporary path gets a refusal, not a write through it.
  dir.write("victim", "safe");
  link(at("victim"), ".f.0123.zc");
  auto r = platform::replace_file(at("f"), at(".f.0123.zc"), "evil");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == std::errc::file_exists);
  EXPECT_EQ(dir.read("victim"), "safe");
  EXPECT_TRUE(is_link(".f.0123.zc"));
  EXPECT_FALSE(dir.exists("f"));
}

}  // namespace
}  // namespace zc::tools::files::test
