/*
 * Runs path helpers, whole-file writes, folder creation, locks, bounded reads and error texts
 * against real files, mostly in a fresh temporary folder for each case. The two atomic writers go
 * through shared cases by way of a table of function pointers; the unflushed one is wrapped so
 * that its finishing step follows at once. A separate test looks at the state between those two
 * steps. Failures are mostly compared by errno, and the folder listing shows whether a temporary
 * file was left behind.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <sys/wait.h>

#include "support/temp_dir.hpp"

namespace zc::platform {
namespace {

// Just the part after the last dot of the last component is replaced: x.tar.gz loses .gz but keeps
// .tar. A dot in a folder name, as in /a.d/noext, or at the start of the file name, as in .hidden,
// does not begin an extension, so the new one is appended.
TEST(Files, ReplaceExtension) {
  struct Case {
    const char* path;
    const char* ext;
    const char* want;
  };
  const Case cases[] = {
      {"/s/terminals.json", "tmp", "/s/terminals.tmp"},
      {"core.json", "tmp", "core.tmp"},
      {"/s/.hidden", "tmp", "/s/.hidden.tmp"},
      {"/a.d/noext", "tmp", "/a.d/noext.tmp"},
      {"/s/x.tar.gz", "tmp", "/s/x.tar.tmp"},
      {"/s/trailing.", "tmp", "/s/trailing.tmp"},
      {"/p/work.sock", "holder.sock", "/p/work.holder.sock"},
      {"/p/mine", "holder.sock", "/p/mine.holder.sock"},
      {"rel", "tmp", "rel.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_extension(c.path, c.ext), c.want) << c.path;
}

// A name directly under the root gives "/", a bare name gives the empty string, and a doubled
// slash goes away as a whole: /a//b gives /a, not /a/.
TEST(Files, ParentDir) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {{"/a/b/c", "/a/b"}, {"/a", "/"}, {"a", ""}, {"a/b", "a"}, {"/a//b", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(parent_dir(c.path), c.want) << c.path;
}

// Both atomic writers keep the same promises; only how the rename meets the disk differs.
struct AtomicWriter {
  const char* name;
  SysResult<void> (*write)(const std::string&, std::string_view);
};
// The unflushed write with what follows it once nobody waits.
SysResult<void> write_unflushed_and_finish(const std::string& path, std::string_view bytes) {
  // The write's own result is handed back, since finishing gives none; that makes the wrapper fit
  // the same signature as write_atomic.
  auto r = write_atomic_unflushed(path, bytes);
  if (r) finish_unflushed(path);
  return r;
}
// A writer added here goes through each test that loops over the table, and its name marks the
// failing one in the messages.
const AtomicWriter kAtomicWriters[] = {{"write_atomic", write_atomic},
                                       {"write_atomic_unflushed", write_unflushed_and_finish}};

TEST(Files, WriteAtomicCreatesAndReplacesWhole) {
  for (const AtomicWriter& w : kAtomicWriters) {
    zc::test::TempDir dir;
    const std::string target = dir / "terminals.json";
    ASSERT_TRUE(w.write(target, "a fairly long first content\n").has_value()) << w.name;
    EXPECT_EQ(dir.read("terminals.json"), "a fairly long first content\n") << w.name;
    EXPECT_EQ(dir.mode("terminals.json"), 0600u) << w.name;
    // Shorter than the first content on purpose: a write in place without truncation would leave
    // the old tail visible.
    ASSERT_TRUE(w.write(target, "short").has_value()) << w.name;
    EXPECT_EQ(dir.read("terminals.json"), "short") << w.name;
    // Empty content is a valid replacement; the file stays, with no bytes in it.
    ASSERT_TRUE(w.write(target, "").has_value()) << w.name;
    EXPECT_EQ(dir.read("terminals.json"), "") << w.name;
    // The listing has one name, so terminals.tmp must be gone after the last write.
    EXPECT_EQ(dir.listing(), "terminals.json") << w.name;
  }
}

TEST(Files, WriteAtomicReplacesALeftoverTemporaryFile) {
  for (const AtomicWriter& w : kAtomicWriters) {
    zc::test::TempDir dir;
    dir.write("docs.json", "old");
    // This is the name replace_extension gives for docs.json, so the writer meets the leftover at
    // its own temporary path. Its greater length would show if it were reused without truncation.
    dir.write("docs.tmp", "leftover from a failed write, longer than the new content");
    ::chmod((dir / "docs.tmp").c_str(), 0644);
    ASSERT_TRUE(w.write(dir / "docs.json", "{}").has_value()) << w.name;
    EXPECT_EQ(dir.read("docs.json"), "{}") << w.name;
    // The leftover had mode 0644; neither its mode nor its content may reach the target.
    EXPECT_EQ(dir.mode("docs.json"), 0600u) << w.name;
    EXPECT_EQ(dir.listing(), "docs.json") << w.name;
  }
}

// A rename replaces a name, not the file behind it. Writing through linked.json would change
// elsewhere, and writing in place into shared.json would change other-name, because those two
// names share one inode.
TEST(Files, WriteAtomicUnflushedReplacesALinkOrAFileOfOtherLinksLikeARename) {
  zc::test::TempDir dir;
  dir.write("elsewhere", "untouched");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "linked.json").c_str()), 0);
  dir.write("shared.json", "old");
  ASSERT_EQ(::link((dir / "shared.json").c_str(), (dir / "other-name").c_str()), 0);
  for (const char* name : {"linked.json", "shared.json"}) {
    ASSERT_TRUE(write_unflushed_and_finish(dir / name, "new").has_value()) << name;
    EXPECT_EQ(dir.read(name), "new") << name;
    struct stat st {};
    // lstat looks at the name itself; stat would follow a surviving link and report a regular file
    // in both cases.
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  EXPECT_EQ(dir.read("elsewhere"), "untouched");
  EXPECT_EQ(dir.read("other-name"), "old");
  EXPECT_EQ(dir.listing(), "elsewhere linked.json other-name shared.json");
}

TEST(Files, WriteAtomicFailuresLeaveTheTargetAlone) {
  struct Case {
    const char* what;
    // Puts the obstacle in place after core.json has been written, so it can count on that file
    // being there.
    std::function<void(const zc::test::TempDir&)> make;
    std::string target;
    int err;
  };
  const Case cases[] = {
      {"folder where the temporary file goes",
       [](const zc::test::TempDir& d) { std::filesystem::create_directories(d / "core.tmp"); },
       "core.json", EISDIR},
      {"symbolic link where the temporary file goes",
       [](const zc::test::TempDir& d) {
         // The link's target holds known text, so a writer that followed the link at the temporary
         // path would be seen to change it.
         d.write("elsewhere", "untouched");
         ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "core.tmp").c_str()), 0);
       },
       "core.json", ELOOP},
      {"missing folder", [](const zc::test::TempDir&) {}, "nowhere/core.json", ENOENT},
      {"folder as the target",
       [](const zc::test::TempDir& d) { d.write("target.json/inner", "x"); }, "target.json", EISDIR},
  };
  for (const AtomicWriter& w : kAtomicWriters) {
    for (const auto& c : cases) {
      zc::test::TempDir dir;
      dir.write("core.json", "before");
      c.make(dir);
      auto r = w.write(dir / c.target, "after");
      ASSERT_FALSE(r.has_value()) << w.name << ": " << c.what;
      EXPECT_EQ(r.error().err, c.err) << w.name << ": " << c.what << ": " << r.error().message();
      // core.json exists in each case, also where the target is another path, so it must keep its
      // content throughout.
      EXPECT_EQ(dir.read("core.json"), "before") << w.name << ": " << c.what;
      // Not each case makes these extra files, so they are compared just where they exist.
      if (dir.exists("elsewhere")) {
        EXPECT_EQ(dir.read("elsewhere"), "untouched") << w.name << ": " << c.what;
      }
      if (dir.exists("target.json")) {
        EXPECT_EQ(dir.read("target.json/inner"), "x") << w.name << ": " << c.what;
      }
    }
  }
}

// Replacing the extension of scratch.tmp with tmp gives scratch.tmp again, so the usual temporary
// path would be the target itself. The write must still succeed, both for a new file and over an
// existing one, and leave no second file.
TEST(Files, WriteAtomicOfATmpTargetStaysAtomic) {
  for (const AtomicWriter& w : kAtomicWriters) {
    zc::test::TempDir dir;
    ASSERT_TRUE(w.write(dir / "scratch.tmp", "data").has_value()) << w.name;
    EXPECT_EQ(dir.read("scratch.tmp"), "data") << w.name;
    EXPECT_EQ(dir.listing(), "scratch.tmp") << w.name;
    // Once more over itself.
    ASSERT_TRUE(w.write(dir / "scratch.tmp", "again").has_value()) << w.name;
    EXPECT_EQ(dir.read("scratch.tmp"), "again") << w.name;
  }
}

TEST(Files, AnUnflushedWriteLeavesTheOldContentUntilItIsFinished) {
  zc::test::TempDir dir;
  dir.write("state.json", "old");
  ASSERT_TRUE(write_atomic_unflushed(dir / "state.json", "new").has_value());
  // The new content is already visible under the target while the old content sits under the
  // temporary name. Finishing removes that second file and leaves the target as it is.
  EXPECT_EQ(dir.read("state.json"), "new");
  EXPECT_EQ(dir.read("state.tmp"), "old");
  finish_unflushed(dir / "state.json");
  EXPECT_EQ(dir.read("state.json"), "new");
  EXPECT_EQ(dir.listing(), "state.json");
  // A write left unfinished is no hindrance to the next one.
  ASSERT_TRUE(write_atomic_unflushed(dir / "state.json", "newer").has_value());
  // At this point state.tmp still holds "new", put there by the write of "newer"; this write has
  // to get past it without a finish in between.
  ASSERT_TRUE(write_atomic_unflushed(dir / "state.json", "newest").has_value());
  EXPECT_EQ(dir.read("state.json"), "newest");
  finish_unflushed(dir / "state.json");
  finish_unflushed(dir / "missing.json");  // nothing to do, and no error to give
  EXPECT_EQ(dir.listing(), "state.json");
}

TEST(Files, CreateDirAll) {
  zc::test::TempDir dir;
  ASSERT_TRUE(create_dir_all(dir / "a/b/c").has_value());
  // Parents made on the way get the private mode too, not just the last folder.
  EXPECT_EQ(dir.mode("a"), 0700u);
  EXPECT_EQ(dir.mode("a/b/c"), 0700u);
  // A folder that is already there counts as success, so callers may repeat the call.
  EXPECT_TRUE(create_dir_all(dir / "a/b/c").has_value());
  dir.write("file", "x");
  auto r = create_dir_all(dir / "file/sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().err, ENOTDIR);
  // An existing file is not taken for an existing folder, though the name is there.
  EXPECT_FALSE(create_dir_all(dir / "file").has_value());
}

TEST(Files, LockIsExclusiveAcrossOpenFileDescriptions) {
  zc::test::TempDir dir;
  const std::string path = dir / "core.lock";
  // The result has two layers: the outer one tells whether the lock could be tried at all, the
  // inner one whether it was obtained. A lock held elsewhere is therefore a success with an empty
  // inner value, not an error.
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(dir.mode("core.lock"), 0600u);

  // Same thread and another thread: both are other open file descriptions, both refused.
  auto second = FileLock::try_acquire(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  bool other_thread_got_it = true;
  std::thread([&] {
    auto r = FileLock::try_acquire(path);
    // An error counts as having got the lock, and the flag starts true, so nothing but a proper
    // refusal turns it false.
    other_thread_got_it = !r || r->has_value();
  }).join();
  EXPECT_FALSE(other_thread_got_it);

  // Another process is refused too.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child answers through its exit code, as a failed expectation there would not reach the
  // parent. _exit also skips destructors, so the child's copy of dir does not delete the folder
  // the parent still uses.
  if (pid == 0) {
    auto r = FileLock::try_acquire(path);
    ::_exit(r && !r->has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The content stays readable while the lock is held, and is replaced whole.
  ASSERT_TRUE((*first)->write_content("/run/user/1000/zorvan-core/a-long-name.sock").has_value());
  // The second content is shorter, so a tail of the first would show in the read below.
  ASSERT_TRUE((*first)->write_content("/x.sock").has_value());
  auto content = read_file(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "/x.sock");

  // Moving keeps the lock; dropping the holder releases it.
  std::optional<FileLock> moved = std::move(*first);
  // Destroys the moved-from lock; the next attempt must still be refused, because ownership now
  // lies with moved.
  first->reset();
  EXPECT_FALSE(FileLock::try_acquire(path)->has_value());
  moved.reset();
  auto again = FileLock::try_acquire(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

TEST(Files, LockOnAMissingFolderIsAnError) {
  zc::test::TempDir dir;
  // Taking a lock does not create the folder for it; that has to exist beforehand.
  auto r = FileLock::try_acquire(dir / "no/core.lock");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().err, ENOENT);
}

TEST(Files, ReadFile) {
  zc::test::TempDir dir;
  // The explicit length keeps the zero byte and what follows it; a plain literal would end at "a".
  dir.write("f", std::string("a\0b", 3));
  EXPECT_EQ(read_file(dir / "f").value(), std::string("a\0b", 3));
  // Three bytes against a limit of two: the read fails instead of returning a shortened content.
  EXPECT_EQ(read_file(dir / "f", 2).error().err, EFBIG);
  EXPECT_EQ(read_file(dir / "missing").error().err, ENOENT);
  EXPECT_EQ(read_file(dir.path()).error().err, EISDIR);
  // A FIFO in a file's place gives its data so far (here none) instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = read_file(dir / "fifo");
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(*fifo, "");
}

// Stricter than read_file: what is not a regular file is refused even where reading it would work.
// The limit is inclusive, so three bytes pass with 3 and fail with 2.
TEST(Files, ReadRegularFile) {
  zc::test::TempDir dir;
  dir.write("f", "abc");
  EXPECT_EQ(read_regular_file(dir / "f", 3).value(), "abc") << "exactly the limit";
  EXPECT_EQ(read_regular_file(dir / "f", 2).error().err, EFBIG);
  EXPECT_EQ(read_regular_file(dir / "missing", 9).error().err, ENOENT);
  EXPECT_EQ(read_regular_file(dir.path(), 9).error().err, EISDIR);
  // An ordinary blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(dir / "fifo", 9).error().err, EINVAL) << "refused without waiting for a writer";
  // A read of /dev/null would simply give no bytes, so this shows that the kind of file decides.
  EXPECT_EQ(read_regular_file("/dev/null", 9).error().err, EINVAL);
}

TEST(Files, ErrorTexts) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EISDIR, std::generic_category())), "Is a directory (os error 21)");
  // The order in which a text is chosen: one given explicitly wins, even over the fixed text of
  // timed_out. Without it timed_out and truncated have fixed texts, and the os and broken_pipe
  // cases use the errno text with its number.
  struct Case {
    SysError e;
    const char* text;
  } cases[] = {
      {SysError(SysErrc::os, EACCES), "Permission denied (os error 13)"},
      {SysError(SysErrc::broken_pipe, EPIPE), "Broken pipe (os error 32)"},
      {SysError(SysErrc::timed_out, ETIMEDOUT), "timed out"},
      {SysError(SysErrc::truncated, 0), "unexpected end of data"},
      {SysError(SysErrc::os, ENOENT, "sh: not found on PATH"), "sh: not found on PATH"},
      {SysError(SysErrc::timed_out, ETIMEDOUT, "gave up"), "gave up"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
  // What callers above compare with.
  EXPECT_TRUE(read_file("/no/such/file").error() == std::errc::no_such_file_or_directory);
  // Reading a folder fails as well, but for another reason, so the comparison must tell errors
  // apart and not just report that there was one.
  EXPECT_FALSE(read_file("/").error() == std::errc::no_such_file_or_directory);
}

TEST(Files, PrivateDirIsMadeOrRefusedWithItsReason) {
  struct Case {
    const char* what;
    std::function<void(const zc::test::TempDir&)> make;
    std::string rel;
    // Compared just for refusals; a case with an empty text must succeed and its code is ignored.
    SysErrc code;
    std::string text;  // with {d} for the temporary folder
  };
  const Case cases[] = {
      {"missing, parents too", [](const zc::test::TempDir&) {}, "a/b/run", SysErrc::os, ""},
      {"ours and 0700", [](const zc::test::TempDir& d) { ::mkdir((d / "run").c_str(), 0700); }, "run", SysErrc::os, ""},
      {"a symbolic link",
       [](const zc::test::TempDir& d) {
         ::mkdir((d / "real").c_str(), 0700);
         // The link leads to a folder that would pass by itself with mode 0700, so the refusal is
         // for the link alone.
         ASSERT_EQ(::symlink((d / "real").c_str(), (d / "run").c_str()), 0);
       },
       "run", SysErrc::not_private, "it is a symbolic link"},
      {"a file", [](const zc::test::TempDir& d) { d.write("run", "x"); }, "run", SysErrc::not_private,
       "it is not a folder"},
      {"open to others",
       [](const zc::test::TempDir& d) {
         ::mkdir((d / "run").c_str(), 0700);
         ::chmod((d / "run").c_str(), 0755);
       },
       "run", SysErrc::not_private, "its mode is 0755, not 0700"},
      {"a file where a parent goes", [](const zc::test::TempDir& d) { d.write("f", "x"); }, "f/sub/run",
       SysErrc::not_private, "Not a directory (os error 20)"},
      {"a parent that cannot be made",
       [](const zc::test::TempDir& d) { ASSERT_EQ(::symlink("/nonexistent/x", (d / "link").c_str()), 0); },
       "link/run", SysErrc::os, "can't create folder \"{d}/link\": File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    zc::test::TempDir dir;
    c.make(dir);
    auto r = ensure_private_dir(dir / c.rel);
    if (c.text.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(dir.mode(c.rel), 0700u) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    std::string text = c.text;
    // The folder's path is known just at run time, so the three characters of {d} are swapped for
    // it here.
    if (auto at = text.find("{d}"); at != std::string::npos) text.replace(at, 3, dir.path());
    EXPECT_EQ(r.error().code, c.code) << c.what;
    // With the dangling link as a parent, the text names the link, which is where creation
    // stopped, and not the folder that was asked for.
    EXPECT_EQ(r.error().message(), text) << c.what;
  }
}

TEST(Files, StampOfAFile) {
  zc::test::TempDir dir;
  dir.write("f", "12345");
  // The first entry is the access time, left alone by UTIME_OMIT; the second sets a modification
  // time with a nanosecond part that must survive unrounded.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  auto st = file_stamp(dir / "f");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(st->modified.sec, 1700000000);
  EXPECT_EQ(st->modified.nsec, 123456789u);
  // Born (or changed) just now, long after the modification time set above.
  EXPECT_GT(st->birth.sec, 1700000000);
  auto missing = file_stamp(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
}

}  // namespace
}  // namespace zc::platform
